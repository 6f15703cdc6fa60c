// A whole pack install without the download (unpack, digest check of every listed file,
// ready marker, switch into place: extract_pack) against GNU tar unpacking the same
// archive alone (`tar --no-same-owner -xJf`, started directly, no shell). Rounds
// alternate which side goes first; before each timed step the disk is synced and the
// previous output removed (untimed).
//
// Usage: bench_packs_extract RUNTIME_DIR [rounds]
//   RUNTIME_DIR holds build-manifest.json and packs/ (bench/lib/make_runtime.py makes one).
// Prints one line per round on standard output: "project_seconds anchor_seconds".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "packs_common.hpp"
#include "packs/runtime_extract.hpp"
#include "packs/runtime_fs.hpp"
#include "packs/runtime_manifest.hpp"

using namespace packs_bench;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_packs_extract RUNTIME_DIR [rounds]\n");
    return 2;
  }
  fs::path runtime = argv[1];
  int rounds = rounds_arg(argc, argv, 2, 5);
  std::ifstream mf(runtime / "build-manifest.json");
  std::stringstream text;
  text << mf.rdbuf();
  auto manifest = dravik::packs::parse_build_manifest(text.str());
  if (!manifest) {
    std::fprintf(stderr, "bench_packs_extract: %s\n", manifest.error().c_str());
    return 1;
  }
  auto specs = dravik::packs::specs_from_manifest(*manifest);
  const dravik::packs::PackSpec& app = specs[1];
  fs::path archive = runtime / "packs" / app.file;
  if (!fs::exists(archive)) {
    std::fprintf(stderr, "bench_packs_extract: %s is missing\n", archive.c_str());
    return 1;
  }
  std::fprintf(stderr, "install of %s (%zu listed files, %.0f MiB archive)\n", app.file.c_str(),
               app.checks ? app.checks->size() : 0, fs::file_size(archive) / 1048576.0);

  Scratch s;
  fs::path rd = s.path() / "runtime", tar_out = s.path() / "tar-out";
  fs::create_directories(rd / ".downloads");
  fs::path staged = rd / ".downloads" / (app.file + ".part");
  auto clear = [&] {
    (void)dravik::packs::remove_tree(tar_out);
    (void)dravik::packs::remove_tree(rd / app.dir);
    (void)dravik::packs::remove_tree(rd / (".backup-" + app.dir));
    fs::create_directories(tar_out);
    ::sync();
  };
  auto anchor = [&] {
    clear();
    return seconds_of([&] {
      run_program({"tar", "--no-same-owner", "-xJf", archive.string(), "-C", tar_out.string()});
    });
  };
  auto project = [&] {
    clear();
    // extract_pack deletes its archive on success: it gets a link of its own.
    fs::remove(staged);
    fs::create_hard_link(archive, staged);
    auto start = Clock::now();
    auto r = dravik::packs::extract_pack(rd, app, staged, {});
    double sec = std::chrono::duration<double>(Clock::now() - start).count();
    if (!r) throw std::runtime_error(r.error());
    return sec;
  };
  // One untimed pass of each reads the archive into the page cache.
  anchor();
  project();
  interleave(rounds, project, anchor);
  clear();
  return 0;
}
