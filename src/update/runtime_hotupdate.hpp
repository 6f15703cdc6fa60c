// The track-one hot update: new runtime packs installed beside the running ones and the
// pointer switched to them, unconfirmed, for the next engine launch.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>

#include "packs/runtime_progress.hpp"
#include "packs/runtime_timings.hpp"

namespace dravik::update {

namespace fs = std::filesystem;

struct UpdateApplied {
  std::string buildId;
  std::string version;
  bool ok = true;
  bool rolledBack = false;
};

// Whether the pointer's active generation has every file an engine launch needs.
bool active_generation_complete(const fs::path& runtime_dir);

// The whole hot update on a runtime folder: re-check, refuse anything but track "runtime",
// roll back an incomplete unconfirmed generation, install the app pack (and the node pack
// when it changed), write the new unconfirmed pointer, prune.
std::expected<UpdateApplied, std::string> apply_runtime_update(const fs::path& runtime_dir, const std::string& channel,
                                                               const std::string& shell_version,
                                                               const packs::ProgressSink& sink,
                                                               const packs::RuntimeTimings& timings = {});

// One hot update at a time: a request that arrives while one runs is refused.
class HotUpdater {
 public:
  static constexpr std::string_view kBusy = "已有运行时热更新在进行中，请等待其完成";
  std::expected<UpdateApplied, std::string> perform(const fs::path& runtime_dir, const std::string& channel,
                                                    const std::string& shell_version, const packs::ProgressSink& sink,
                                                    const packs::RuntimeTimings& timings = {});
  // The same on the shell's runtime folder.
  std::expected<UpdateApplied, std::string> perform(const std::string& channel, const std::string& shell_version,
                                                    const packs::ProgressSink& sink);

 private:
  std::atomic<bool> running_{false};
};

}  // namespace dravik::update
