// Downloading an archive to a file over loopback against `curl -o` from the same server.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "packs_common.hpp"
#include "packs/runtime_download.hpp"

extern char** environ;
using namespace packs_bench;

int main() {
  Scratch s;
  fs::path root = s.path / "root";
  fs::create_directories(root);
  sh("head -c 400000000 /dev/urandom > " + quote(root / "pack.tar.xz"));
  int in[2], out[2];
  if (::pipe(in) || ::pipe(out)) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string script = std::string(DRAVIK_SOURCE_DIR) + "/tests/peers/http_server.py", r = root.string();
  const char* argv[] = {"python3", script.c_str(), r.c_str(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "python3", &fa, nullptr, const_cast<char**>(argv), environ) != 0) return 1;
  ::close(in[0]);
  ::close(out[1]);
  FILE* from = ::fdopen(out[0], "r");
  char line[256];
  if (!fgets(line, sizeof line, from)) return 1;
  int port = nlohmann::json::parse(line)["port"].get<int>();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/pack.tar.xz";
  fs::path dest = s.path / "dest.part";
  auto fresh = [&] { fs::remove(dest); };
  double anchor = median_seconds(5, fresh, [&] { sh("curl -s -o " + quote(dest) + " " + url); });
  double ours = median_seconds(5, fresh, [&] {
    auto d = dravik::packs::download_archive(url, dest, "app", {});
    if (!d) throw std::runtime_error(d.error());
  });
  ::close(in[1]);  // the server ends when its stdin closes
  int st;
  ::waitpid(pid, &st, 0);
  std::printf("%-22s ours %.0f MB/s  curl %.0f MB/s  ratio %.3f (target >= 0.9)\n", "download to a file",
              400e6 / ours / 1e6, 400e6 / anchor / 1e6, anchor / ours);
  return 0;
}
