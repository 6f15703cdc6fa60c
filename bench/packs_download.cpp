// Downloading an archive to a file over loopback against `curl -o` (started directly)
// from the same server. Usage: bench_packs_download [rounds]; prints
// "project_seconds anchor_seconds" per round.
#include <nlohmann/json.hpp>

#include "packs_common.hpp"
#include "packs/runtime_download.hpp"

using namespace packs_bench;

int main(int argc, char** argv) {
  Scratch s;
  fs::path root = s.path() / "root";
  fs::create_directories(root);
  sh("head -c 400000000 /dev/urandom > " + quote(root / "pack.tar.xz"));
  dravik::testsupport::Child server(
      {"python3", std::string(DRAVIK_SOURCE_DIR) + "/tests/peers/http_server.py", root.string()});
  auto line = server.read_line();
  if (!line) return 1;
  int port = nlohmann::json::parse(*line)["port"].get<int>();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/pack.tar.xz";
  fs::path dest = s.path() / "dest.part";
  auto anchor = [&] {
    fs::remove(dest);
    return seconds_of([&] { run_program({"curl", "-s", "-o", dest.string(), url}); });
  };
  auto project = [&] {
    fs::remove(dest);
    return seconds_of([&] {
      auto d = dravik::packs::download_archive(url, dest, "app", {});
      if (!d) throw std::runtime_error(d.error());
    });
  };
  interleave(rounds_arg(argc, argv, 1, 5), project, anchor);
  server.close_stdin();  // the server ends when its stdin closes
  (void)server.wait_for(std::chrono::seconds(30));
  return 0;
}
