/*
 * Resolves the runtime folders and the engine's entry files, letting environment variables
 * override the runtime folder and the Node path. The pack-based paths go through active_pack_dir,
 * which asks for the runtime folder and its active packs on each call, so nothing is kept here
 * between calls. Failures travel up unchanged as text for the user.
 */
#include "packs/runtime_dirs.hpp"

#include <fmt/format.h>
#include <mirel/paths.hpp>

#include "core/product.hpp"
#include "packs/runtime_fs.hpp"
#include "packs/runtime_manifest.hpp"
#include "packs/runtime_pointer.hpp"

namespace dravik::packs {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Folders and engine paths

std::expected<fs::path, std::string> runtime_dir() {
  if (auto v = mirel::paths::env_text("DRAVIK_RUNTIME_DIR")) return fs::path(*v);
  auto local = mirel::paths::local_data_dir(kIdentifier);
  if (!local) return std::unexpected(fmt::format("解析本机数据目录失败: {}", local.error()));
  return *local / "runtime";
}

std::expected<fs::path, std::string> app_data_dir() {
  auto roaming = mirel::paths::roaming_data_dir(kIdentifier);
  if (!roaming) return std::unexpected(fmt::format("解析应用数据目录失败: {}", roaming.error()));
  return *roaming;
}

namespace {
// `kind` must match an active pack's kind exactly; the pack's folder is taken relative to the
// runtime folder.
std::expected<fs::path, std::string> active_pack_dir(std::string_view kind) {
  auto rd = runtime_dir();
  if (!rd) return rd;
  auto packs = active_pack_folders(*rd);
  if (!packs) return std::unexpected(packs.error());
  for (const auto& s : *packs)
    if (s.kind == kind) return *rd / s.dir;
  return std::unexpected(fmt::format("运行时缺少 {} 包", kind));  // unreachable: both kinds are always listed
}
}  // namespace

std::expected<fs::path, std::string> app_runtime_dir() { return active_pack_dir("app"); }

std::expected<fs::path, std::string> hooks_path() {
  auto d = app_runtime_dir();
  if (!d) return d;
  return *d / "electron-shim" / "register-hooks.mjs";
}

std::expected<fs::path, std::string> node_exe_path() {
  if (auto v = mirel::paths::env_text("DRAVIK_NODE")) return fs::path(*v);
  auto d = active_pack_dir("node");
  if (!d) return d;
  fs::path exe = *d / "node.exe";
  // Only the path built from the pack is checked for existence; one given by DRAVIK_NODE is
  // returned as it stands.
  if (!path_exists(exe)) return std::unexpected(fmt::format("运行时缺少 Node: {}", exe.string()));
  return exe;
}

fs::path engine_entry_script(const fs::path& pack_dir) { return pack_dir / "dravik" / "dist" / "main" / "index.js"; }

bool pack_files_present(const fs::path& dir, std::string_view kind) {
  // The app kind needs both the entry script and the hooks file, so a folder with just one of them
  // counts as incomplete.
  if (kind == "node") return path_exists(dir / "node.exe");
  return path_exists(engine_entry_script(dir)) && path_exists(dir / "electron-shim" / "register-hooks.mjs");
}

}  // namespace dravik::packs
