/*
 * Uses flock on a pack's entry script as the in-use mark: holders take it shared, and the probe
 * tries it exclusively without waiting, so a live holder makes the probe fail.
 */
#include "packs/runtime_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include "packs/runtime_dirs.hpp"
#include "packs/runtime_fs.hpp"

namespace dravik::packs {

// ---------------------------------------------------------------------------------------
// In-use probe

bool dir_in_use(const fs::path& pack_dir) {
  fs::path probe = engine_entry_script(pack_dir);
  if (!path_exists(probe)) return false;
  UniqueFd fd(::open(probe.c_str(), O_RDONLY | O_CLOEXEC));
  // A script that exists but cannot be opened counts as in use.
  if (!fd) return true;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return true;
  return false;  // closing the descriptor drops the probe's own lock
}

std::optional<PackInUseLock> PackInUseLock::acquire(const fs::path& pack_dir) {
  UniqueFd fd(::open(engine_entry_script(pack_dir).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  if (::flock(fd.get(), LOCK_SH) != 0) return std::nullopt;
  return PackInUseLock(std::move(fd));
}

}  // namespace dravik::packs
