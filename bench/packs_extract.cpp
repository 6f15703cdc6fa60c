// Unpacking a pack archive against GNU tar's own `tar -xJf` on the same archive.
#include <fcntl.h>
#include <unistd.h>

#include "packs_common.hpp"
#include "packs/runtime_extract.hpp"

using namespace packs_bench;

int main() {
  Scratch s;
  fs::path tree = s.path() / "tree", archive = s.path() / "pack.tar.xz";
  fs::create_directories(tree);
  // A pack shaped like an engine: many small scripts in nested folders, some larger files.
  sh("cd " + quote(tree) +
     " && for d in $(seq 1 40); do mkdir -p m$d/lib/sub; for f in $(seq 1 60); do"
     " head -c $((RANDOM % 6000 + 200)) /dev/urandom | base64 > m$d/lib/sub/f$f.js; done; done"
     " && for b in 1 2 3 4; do head -c 6000000 /dev/urandom | base64 > big$b.bin; done");
  sh("tar -C " + quote(tree) + " -cf - . | xz -6 -T1 -c > " + quote(archive));
  fs::path out = s.path() / "out";
  auto fresh = [&] {
    fs::remove_all(out);
    fs::create_directories(out);
  };
  double anchor = median_seconds(5, fresh, [&] { sh("tar -xJf " + quote(archive) + " -C " + quote(out)); });
  double ours = median_seconds(5, fresh, [&] {
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    auto r = dravik::packs::unpack_tar_xz(fd, out);
    ::close(fd);
    if (!r) throw std::runtime_error(r.error());
  });
  report("extract vs tar -xJf", ours, anchor, "tar", "<= 1.15");
  return 0;
}
