// Downloading an archive to a file over loopback against `curl -o` from the same server.
#include <nlohmann/json.hpp>

#include "packs_common.hpp"
#include "packs/runtime_download.hpp"

using namespace packs_bench;

int main() {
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
  auto fresh = [&] { fs::remove(dest); };
  double anchor = median_seconds(5, fresh, [&] { sh("curl -s -o " + quote(dest) + " " + url); });
  double ours = median_seconds(5, fresh, [&] {
    auto d = dravik::packs::download_archive(url, dest, "app", {});
    if (!d) throw std::runtime_error(d.error());
  });
  server.close_stdin();  // the server ends when its stdin closes
  (void)server.wait_for(std::chrono::seconds(30));
  std::printf("%-22s ours %.0f MB/s  curl %.0f MB/s  ratio %.3f (target >= 0.9)\n", "download to a file",
              400e6 / ours / 1e6, 400e6 / anchor / 1e6, anchor / ours);
  return 0;
}
