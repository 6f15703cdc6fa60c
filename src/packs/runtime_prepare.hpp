// Getting the active runtime packs in place at start-up, and the cleaners of the
// runtime folder (also used after a hot update).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "packs/runtime_progress.hpp"
#include "packs/runtime_timings.hpp"

namespace dravik::packs {

namespace fs = std::filesystem;

struct PrepareOptions {
  ProgressSink sink;
  RuntimeTimings timings{};
  Sleeper sleep = real_sleep;
};

std::expected<void, std::string> prepare_runtime(const PrepareOptions& opts);
// The same on a given runtime folder.
std::expected<void, std::string> prepare_runtime_in(const fs::path& runtime_dir, const PrepareOptions& opts);

// The file that marks a runtime folder as the shell's own. The cleaners below touch only
// a marked folder, and there only the names the shell itself makes.
inline constexpr const char* kRuntimeOwnerMarker = ".dravik-runtime";
bool runtime_dir_owned(const fs::path& runtime_dir);
// Marks the folder when the shell made it just now (`created`), when it is empty, or when
// it is the default runtime folder under the local data folder. True when marked.
bool claim_runtime_dir(const fs::path& runtime_dir, bool created);

// Names the shell makes in its runtime folder: a pack folder (kind, "-", 64 hex digits,
// or any "app-"/"node-" folder that carries a ".ready" marker) and its staging names.
bool is_shell_pack_dir(const fs::path& runtime_dir, std::string_view name);
bool is_shell_leftover_name(std::string_view name);

size_t prune_old_pack_dirs(const fs::path& runtime_dir, const std::vector<std::string>& keep);
void clean_runtime_leftovers(const fs::path& runtime_dir);
size_t remove_leftover_dirs(const fs::path& dir, const std::vector<std::string>& prefixes);

}  // namespace dravik::packs
