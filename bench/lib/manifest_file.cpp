// Benchmark-only stand-in for the build manifest the shell embeds: the same text, read
// at start from the file DRAVIK_BENCH_MANIFEST names, so one benchmark binary (the
// shell's own entry) can be measured against runtimes of different sizes. Linked only
// into bench_startup_shell; the shell itself always embeds its manifest.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace dravik {
namespace {

std::string_view load_manifest() {
  static std::string text;
  const char* path = std::getenv("DRAVIK_BENCH_MANIFEST");
  // The job keeper re-runs this executable with an environment of its own: no manifest.
  if (!path || !*path) return {};
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  if (!f || ss.str().empty()) {
    std::fprintf(stderr, "bench_startup_shell: cannot read the manifest %s\n", path);
    std::fflush(stderr);
    _exit(2);
  }
  text = ss.str();
  return text;
}

}  // namespace

extern const std::string_view kBuildManifestText;
const std::string_view kBuildManifestText = load_manifest();

}  // namespace dravik
