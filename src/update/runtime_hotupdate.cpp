/*
 * Replaces the engine's runtime packs on disk without touching the running ones.
 * apply_runtime_update asks the update check for a fresh decision, installs the packs beside the
 * current ones, and only then writes a pointer that names them as active and the former ones as
 * previous. The pointer lock is held for the two short steps that change the pointer, not during
 * the installs, so the pointer is read again at each step. HotUpdater wraps this in a flag that
 * lets one update run per object. The new generation stays unconfirmed until the activation
 * watchdog judges it after a launch.
 */
#include "update/runtime_hotupdate.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/shell_log.hpp"
#include "common/utf8.hpp"
#include "packs/runtime_dirs.hpp"
#include "packs/runtime_download.hpp"
#include "packs/runtime_fs.hpp"
#include "packs/runtime_manifest.hpp"
#include "packs/runtime_pointer.hpp"
#include "packs/runtime_prepare.hpp"
#include "update/update_check.hpp"

namespace dravik::update {

namespace {

// Used for the log text alone. The length of the real watch is WatchdogTimings::window (60000 ms),
// so change the two together.
constexpr int kWatchWindowSeconds = 60;

// The marker is the folder's own name: active_generation_complete expects that same text in
// .ready. dir is copied into s.dir before it is moved into s.marker, so these two lines can't be
// swapped.
packs::PackSpec spec_of(const ManifestPack& p, std::string dir, std::string kind) {
  packs::PackSpec s;
  s.file = p.name;
  s.dir = dir;
  s.marker = std::move(dir);
  s.sha256 = p.sha256;
  s.kind = std::move(kind);
  return s;
}

}  // namespace

// No pointer counts as complete, since there is no generation to find fault with. A pointer
// without a node entry passes as well; the node file is looked for only when the pointer names a
// node folder.
bool active_generation_complete(const fs::path& rd) {
  auto p = packs::read_pointer(rd);
  if (!p) return true;
  fs::path app = rd / p->active_app.dir;
  if (!packs::path_exists(packs::engine_entry_script(app)) ||
      !packs::path_exists(app / "electron-shim" / "register-hooks.mjs"))
    return false;
  // The UTF-8 test comes before the trim. White space around the folder name is tolerated, any
  // other difference makes the generation incomplete.
  auto ready = packs::read_file_bytes(app / ".ready");
  if (!ready || !rt::valid_utf8(*ready) || rt::trim_unicode_space(*ready) != p->active_app.dir) return false;
  if (p->active_node && !packs::path_exists(rd / p->active_node->dir / "node.exe")) return false;
  return true;
}

// The first failing step ends the update with its error. Until step 9 the only pointer change made
// here is the rollback of step 4, so a failed install leaves the active generation in place.
std::expected<UpdateApplied, std::string> apply_runtime_update(const fs::path& rd, const std::string& channel,
                                                               const std::string& shell_version,
                                                               const packs::ProgressSink& sink,
                                                               const packs::RuntimeTimings& timings) {
  // 1-3: the same check as the update check, never an earlier answer.
  std::string base_url = packs::package_base_url(rd);
  auto decision = check_update_in(rd, channel, shell_version, timings.http);
  if (!decision) return std::unexpected(decision.error());
  const UpdateManifest& m = decision->manifest;
  if (decision->track != UpdateTrack::Runtime)
    return std::unexpected(fmt::format("轨一执行条件不满足（track={}，version={}）——决策应先经 runtime.checkUpdate",
                                       track_text(decision->track), m.version));
  // decide_update_track gives Runtime only when both packs are there; these tests keep the
  // dereferences of m.app and m.node further down valid even if that rule changes.
  if (!m.app) return std::unexpected(std::string("清单缺 app 包"));
  if (!m.node) return std::unexpected(std::string("清单缺 node 包"));

  UpdateApplied out;
  out.buildId = m.buildId;
  out.version = m.version;

  // 4: an unconfirmed generation that could never launch is given up first.
  {
    // One lock spans the read, the file check and the rollback, so the generation judged is the
    // one rolled back. A complete unconfirmed generation is left for the watchdog.
    auto guard = packs::lock_pointer();
    auto p = packs::read_pointer(rd);
    if (p && !p->confirmed && !active_generation_complete(rd)) {
      auto r = packs::rollback_pointer(rd);
      if (!r) return std::unexpected(r.error());
      out.rolledBack = true;
    }
  }

  // 5-8: the packs, next to the running ones.
  std::optional<fs::path> offline = packs::local_pack_dir(rd);
  std::string app_dir = "app-" + m.buildId;
  if (auto r = packs::install_pack(rd, spec_of(*m.app, app_dir, "app"), base_url, offline, sink, timings); !r)
    return std::unexpected(r.error());

  // Finds the digest of the node in use: the pointer's node entry first, else the node in the
  // embedded build manifest.
  std::optional<std::string> current_node_digest;
  std::optional<packs::PointerEntry> active_node;
  {
    auto p = packs::read_pointer(rd);
    if (p && p->active_node) {
      current_node_digest = p->active_node->sha256;
    } else if (const auto& em = packs::embedded_build_manifest(); em && *em) {
      current_node_digest = (*em)->node.sha256;
    }
    if (p) active_node = p->active_node;
  }
  std::optional<packs::PointerEntry> new_node;
  // Same digest, no install. If it came from the embedded manifest, active_node is empty and the
  // new pointer names no node folder either.
  if (current_node_digest && *current_node_digest == m.node->sha256) {
    new_node = active_node;
  } else {
    std::string node_dir = "node-" + m.node->sha256;
    if (auto r = packs::install_pack(rd, spec_of(*m.node, node_dir, "node"), base_url, offline, sink, timings); !r)
      return std::unexpected(r.error());
    // The empty fields are build id and version, in the order of the app entry below; a node pack
    // is identified by its digest, which also names its folder.
    new_node = packs::PointerEntry{node_dir, "", "", m.node->name, m.node->sha256};
  }

  // 9: the switch, against the pointer as it is now.
  {
    auto guard = packs::lock_pointer();
    // Read again because the installs ran without the lock, and the pointer may have been
    // confirmed or rolled back meanwhile. What is active now becomes the previous generation, the
    // target of a later rollback.
    auto before = packs::read_pointer(rd);
    packs::RuntimePointer np;
    np.active_app = packs::PointerEntry{app_dir, m.buildId, m.version, m.app->name, m.app->sha256};
    np.active_node = new_node;
    if (before) {
      np.previous_app = before->active_app;
      np.previous_node = before->active_node;
    }
    np.activatedAt = packs::unix_millis_now();
    np.confirmed = false;
    if (auto w = packs::write_pointer(rd, np); !w) return std::unexpected(w.error());
  }

  // 10: prune what neither the pointer nor this build's own packs name.
  std::vector<std::string> keep = packs::pointer_dirs(rd);
  // The list was read after the switch and so follows the new pointer. The search keeps a folder
  // known to both sources from being listed twice.
  if (auto own = packs::expected_packs())
    for (const auto& s : *own)
      if (std::find(keep.begin(), keep.end(), s.dir) == keep.end()) keep.push_back(s.dir);
  if (size_t n = packs::prune_old_pack_dirs(rd, keep); n > 0) console_line("[hotupdate] 已清理 {} 个旧运行时目录", n);

  console_line("[hotupdate] 轨一热更新完成：version={} buildId={}（重启后生效，激活观察 {}s）", m.version, m.buildId,
               kWatchWindowSeconds);
  return out;
}

std::expected<UpdateApplied, std::string> HotUpdater::perform(const fs::path& rd, const std::string& channel,
                                                              const std::string& shell_version,
                                                              const packs::ProgressSink& sink,
                                                              const packs::RuntimeTimings& timings) {
  // exchange returns the old value, so of two simultaneous callers exactly one sees false. The
  // refused one leaves before Release exists and so can't clear the other's flag.
  if (running_.exchange(true)) return std::unexpected(std::string(kBusy));
  // Clears the flag on each way out, exceptions included.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{running_};
  return apply_runtime_update(rd, channel, shell_version, sink, timings);
}

std::expected<UpdateApplied, std::string> HotUpdater::perform(const std::string& channel,
                                                              const std::string& shell_version,
                                                              const packs::ProgressSink& sink) {
  auto rd = packs::runtime_dir();
  if (!rd) return std::unexpected(rd.error());
  return perform(*rd, channel, shell_version, sink);
}

}  // namespace dravik::update
