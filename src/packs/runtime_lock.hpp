// Whether an engine still runs from a pack folder, and the lock the engine supervisor
// holds on it while it does.
#pragma once

#include <filesystem>
#include <optional>

#include "packs/runtime_fs.hpp"

namespace dravik::packs {

namespace fs = std::filesystem;

// True while an engine holds the folder: some process keeps a lock on its entry script.
bool dir_in_use(const fs::path& pack_dir);

// The lock the engine supervisor holds on the entry script while the engine runs; the
// in-use probe sees it. Shared, so several holders may coexist.
class PackInUseLock {
 public:
  // Nothing when the folder has no entry script or it cannot be locked.
  static std::optional<PackInUseLock> acquire(const fs::path& pack_dir);

 private:
  explicit PackInUseLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace dravik::packs
