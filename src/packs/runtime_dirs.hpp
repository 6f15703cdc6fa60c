// Where the runtime packs live: the runtime folder, the roaming data folder and the
// engine's entry files inside the active packs.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace dravik::packs {

namespace fs = std::filesystem;

// The shell version the packs and the build manifest belong to.
inline constexpr std::string_view kRuntimeShellVersion = DRAVIK_VERSION;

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

}  // namespace dravik::packs
