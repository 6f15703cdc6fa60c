// The engine's runtime packs: where they live, which ones the build expects, whether an
// installed pack is ready, progress records, and their preparation at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "packs/runtime_fs.hpp"
#include "packs/runtime_http.hpp"

namespace mirel {
class App;
}

namespace dravik {

namespace fs = std::filesystem;

// The shell version the packs and the build manifest belong to.
inline constexpr std::string_view kRuntimeShellVersion = DRAVIK_VERSION;

// ---- Folders and engine paths ----

// DRAVIK_RUNTIME_DIR, else "runtime" under the local data folder.
std::expected<fs::path, std::string> runtime_dir();
// The roaming data folder.
std::expected<fs::path, std::string> app_data_dir();
// The active app pack folder.
std::expected<fs::path, std::string> app_runtime_dir();
// <app pack>/electron-shim/register-hooks.mjs (not checked).
std::expected<fs::path, std::string> hooks_path();
// DRAVIK_NODE, else <node pack>/node.exe when it exists.
std::expected<fs::path, std::string> node_exe_path();
// The kind's entry files exist in the folder ("node": node.exe; any other kind: the app's).
bool pack_files_present(const fs::path& dir, std::string_view kind);

// The engine's entry script inside an app pack folder; the in-use probe locks it.
fs::path engine_entry_script(const fs::path& pack_dir);

// ---- Build manifest and pack specifications ----

using PackChecks = std::map<std::string, std::string>;

struct Pack {
  std::string name;
  std::string sha256;
  PackChecks checks;
  std::optional<std::string> buildId;
};

struct BuildManifest {
  uint32_t schema = 0;
  std::string version;
  std::string buildId;
  Pack app;
  Pack node;
};

struct PackSpec {
  std::string file;
  std::string dir;
  std::string marker;
  std::optional<std::string> sha256;
  std::string kind;  // "app" or "node"
  std::optional<PackChecks> checks;
  bool operator==(const PackSpec&) const = default;
};

// The manifest text compiled into this build; empty in a build without one.
std::string_view embedded_manifest_text();
// Reads and validates a manifest text.
std::expected<BuildManifest, std::string> parse_build_manifest(std::string_view text);
// The embedded manifest, validated afresh; nothing in a build without one.
std::expected<std::optional<BuildManifest>, std::string> embedded_build_manifest();
// node then app, from a manifest or (without one) the fixed pair.
std::vector<PackSpec> specs_from_manifest(const std::optional<BuildManifest>& m);
std::expected<std::vector<PackSpec>, std::string> expected_packs();
// expected_packs with the pointer's active entries applied.
std::expected<std::vector<PackSpec>, std::string> active_packs(const fs::path& runtime_dir);
bool pack_ready(const fs::path& runtime_dir, const PackSpec& spec);
bool verify_pack_checks(const fs::path& pack_dir, const std::optional<PackChecks>& checks);
// A checks path as its plain names joined by "/", or nothing when it breaks the rule.
std::optional<std::string> normalized_check_path(std::string_view p);
// expected: a ".sha256" companion's text or a bare digest.
std::expected<void, std::string> verify_sha256(const fs::path& file, std::string_view expected);
// SHA-256 of a file as 64 lower-case hex digits.
std::expected<std::string, std::string> file_sha256_hex(const fs::path& file);

// Unicode white space trimmed from both ends / the first white-space-separated token.
std::string_view trim_unicode_space(std::string_view s);
std::string_view first_token(std::string_view s);

// ---- Progress records ----

struct RuntimeProgress {
  std::string label;
  std::string hint;
  std::string_view phase;  // fixed texts only
  std::string_view stage;  // fixed texts only; may be empty
  uint64_t done = 0;
  uint64_t total = 0;
};

using ProgressSink = std::function<void(const RuntimeProgress&)>;

nlohmann::json progress_json(const RuntimeProgress& p);
RuntimeProgress ready_progress();

// ---- Timings ----

// Every wait of the pack installation; the defaults are the production values.
struct RuntimeTimings {
  std::chrono::milliseconds retry_step{5000};         // wait before attempt n: (n-1) steps
  std::chrono::milliseconds progress_interval{160};   // download progress spacing
  HttpTimeouts http{};
};

// Blocks the calling thread; tests pass a virtual one.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void real_sleep(std::chrono::milliseconds d);

struct PrepareOptions {
  ProgressSink sink;
  RuntimeTimings timings{};
  Sleeper sleep = real_sleep;
};

// ---- Preparation at start-up ----

std::expected<void, std::string> prepare_runtime(const PrepareOptions& opts);
// The same on a given runtime folder.
std::expected<void, std::string> prepare_runtime_in(const fs::path& runtime_dir, const PrepareOptions& opts);

size_t prune_old_pack_dirs(const fs::path& runtime_dir, const std::vector<std::string>& keep);
void clean_runtime_leftovers(const fs::path& runtime_dir);
size_t remove_leftover_dirs(const fs::path& dir, const std::vector<std::string>& prefixes);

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

// The system's folder picker for the offline pack folder; waits for the user on the
// calling (blocking) thread while the dialog runs on the main thread. Nothing when
// cancelled.
std::optional<fs::path> pick_offline_pack_dir(mirel::App& app);

// Sets "packDir" in runtime-source.json beside the runtime folder, keeping its other keys.
std::expected<void, std::string> write_runtime_source_pack_dir(const fs::path& runtime_dir,
                                                               const fs::path& pack_dir);

}  // namespace dravik
