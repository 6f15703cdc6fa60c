#include "packs/runtime_prepare.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <mirel/paths.hpp>

#include "common/utf8.hpp"
#include "core/product.hpp"
#include "core/shell_log.hpp"
#include "packs/runtime_digest.hpp"
#include "packs/runtime_dirs.hpp"
#include "packs/runtime_download.hpp"
#include "packs/runtime_fs.hpp"
#include "packs/runtime_lock.hpp"
#include "packs/runtime_manifest.hpp"
#include "packs/runtime_pointer.hpp"
#include "packs/runtime_progress.hpp"
#include "packs/runtime_timings.hpp"
#include "packs/runtime_version.hpp"

namespace dravik::packs {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Cleaners

namespace {

std::vector<std::string> list_names(const fs::path& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

std::optional<fs::path> parent_of(const fs::path& p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty() || s == "/") return std::nullopt;
  return fs::path(s).parent_path();
}

}  // namespace

namespace {

bool is_regular_no_follow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a folder's ".ready" (a plain file, not a link) holds this marker text.
bool carries_marker(const fs::path& dir, const std::string& marker) {
  if (!is_regular_no_follow(dir / ".ready")) return false;
  auto b = read_file_bytes(dir / ".ready");
  return b && rt::valid_utf8(*b) && rt::trim_unicode_space(*b) == marker;
}

// "app"/"node" (a build without a manifest) or "app-"/"node-" and a pointer-safe name.
bool pack_dir_shaped(std::string_view name) {
  if (name == "app" || name == "node") return true;
  return pointer_dir_valid(name) && name != "app-" && name != "node-";
}

template <class Pred>
size_t remove_matching(const fs::path& dir, Pred qualifies, const char* busy_line, const char* fail_line,
                       const char* done_line) {
  size_t removed = 0;
  for (const auto& raw : list_names(dir)) {
    std::string name = mirel::paths::lossy_utf8(raw);
    if (!qualifies(raw, name)) continue;
    fs::path p = dir / raw;
    if (dir_in_use(p)) {
      console_line(fmt::runtime(busy_line), p.string());
      continue;
    }
    if (auto r = remove_tree(p); !r) {
      console_line(fmt::runtime(fail_line), p.string(), r.error());
    } else {
      console_line(fmt::runtime(done_line), p.string());
      ++removed;
    }
  }
  return removed;
}

}  // namespace

bool runtime_dir_owned(const fs::path& rd) { return is_regular_no_follow(rd / kRuntimeOwnerMarker); }

bool claim_runtime_dir(const fs::path& rd, bool created) {
  if (runtime_dir_owned(rd)) return true;
  // The default place is the shell's own even when an earlier shell made it unmarked; a
  // folder named through DRAVIK_RUNTIME_DIR is ours only when we made it or found it empty.
  auto local = mirel::paths::local_data_dir(kIdentifier);
  bool default_place = local && (*local / "runtime").lexically_normal() == rd.lexically_normal();
  bool adopt = created || default_place || list_names(rd).empty();
  if (!adopt) return false;
  int e = write_new_file(rd / kRuntimeOwnerMarker, "Dravik runtime folder: its packs are managed by the shell.\n");
  return e == 0 || runtime_dir_owned(rd);
}

bool is_shell_pack_dir(const fs::path& rd, std::string_view name) {
  for (std::string_view kind : {"app-", "node-"}) {
    if (!name.starts_with(kind)) continue;
    // A pack folder is its kind and a build id: nothing after the dash names no pack.
    std::string_view id = name.substr(kind.size());
    if (id.empty()) return false;
    if (is_hex64(id)) return true;
    return pointer_dir_valid(name) && is_regular_no_follow(rd / std::string(name) / ".ready");
  }
  return false;
}

bool is_shell_leftover_name(std::string_view name) {
  if (name.starts_with(".deleting")) return true;
  if (name.starts_with(".backup-")) return pack_dir_shaped(name.substr(8));
  for (std::string_view kind : {".tmp-app", ".tmp-node"}) {
    if (!name.starts_with(kind)) continue;
    std::string_view rest = name.substr(kind.size());
    return rest.empty() || (rest.front() == '-' && all_digits(rest.substr(1)));
  }
  return false;
}

size_t prune_old_pack_dirs(const fs::path& rd, const std::vector<std::string>& keep) {
  if (!runtime_dir_owned(rd)) return 0;
  return remove_matching(
      rd,
      [&](const std::string& raw, const std::string& name) {
        if (!name.starts_with("app-") && !name.starts_with("node-")) return false;
        if (std::find(keep.begin(), keep.end(), name) != keep.end()) return false;
        return name == raw && is_shell_pack_dir(rd, name);
      },
      "[runtime] 旧目录仍被引用，本次跳过: {}", "[runtime] 清理旧目录失败（下次再试）{}: {}",
      "[runtime] 已清理旧目录: {}");
}

size_t remove_leftover_dirs(const fs::path& dir, const std::vector<std::string>& prefixes) {
  // In the parent of a runtime folder only a renamed runtime folder (it still carries the
  // owner marker) is the shell's; inside the runtime folder only the shell's own names.
  bool own_folder = runtime_dir_owned(dir);
  return remove_matching(
      dir,
      [&](const std::string& raw, const std::string& name) {
        auto it = std::find_if(prefixes.begin(), prefixes.end(),
                               [&](const std::string& pre) { return name.starts_with(pre); });
        if (it == prefixes.end() || name != raw) return false;
        if (it->starts_with("runtime.deleting")) return runtime_dir_owned(dir / raw);
        return own_folder && is_shell_leftover_name(name);
      },
      "[runtime] 待清目录仍被引用，本次跳过: {}", "[runtime] 清理遗留目录失败（下次再试）{}: {}",
      "[runtime] 已清理遗留目录: {}");
}

void clean_runtime_leftovers(const fs::path& rd) {
  if (!runtime_dir_owned(rd)) return;
  remove_leftover_dirs(rd, {".deleting", ".tmp-", ".backup-"});
  if (auto parent = parent_of(rd))
    remove_leftover_dirs(parent->empty() ? fs::path(".") : *parent, {"runtime.deleting"});
}

// ---------------------------------------------------------------------------------------
// Preparation at start-up

namespace {

// Puts the missing packs of these specs in place: false when none was missing, true when
// they were installed, else the error of the pack that could not be.
std::expected<bool, std::string> install_missing_packs(const fs::path& rd, const std::vector<PackSpec>& specs,
                                                       const PrepareOptions& opts,
                                                       const std::function<void(const RuntimeProgress&)>& report) {
  // Repair what an interrupted install or update left behind. In a folder that is not the
  // shell's, a staging or backup folder is taken as ours only when it carries this pack's
  // ready marker: a folder of the user's under one of those names is never moved or removed.
  pid_t pid = ::getpid();
  bool owned = runtime_dir_owned(rd);
  for (const auto& s : specs) {
    fs::path dir = rd / s.dir;
    fs::path backup = rd / fmt::format(".backup-{}", s.dir);
    auto ours = [&](const fs::path& p) { return path_exists(p) && (owned || carries_marker(p, s.marker)); };
    if (!path_exists(dir)) {
      fs::path own = rd / fmt::format(".tmp-{}-{}", s.kind, pid);
      fs::path plain = rd / fmt::format(".tmp-{}", s.kind);
      if (ours(own)) {
        rename_noreplace(own, dir);
      } else if (ours(plain) && !path_exists(dir)) {
        rename_noreplace(plain, dir);
      } else if (ours(backup)) {
        console_line("[runtime] {} 缺失,从备份回滚旧版", s.dir);
        rename_noreplace(backup, dir);
      }
    } else if (ours(backup) && pack_ready(rd, s)) {
      (void)remove_tree(backup);
    }
  }

  std::vector<PackSpec> missing;
  for (const auto& s : specs)
    if (!pack_ready(rd, s)) missing.push_back(s);
  if (missing.empty()) {
    clean_runtime_leftovers(rd);
    return false;
  }
  report(RuntimeProgress{"正在准备运行环境…", "", "prepare", "prepare", 0, 0});

  std::string base_url = package_base_url(rd);
  std::optional<fs::path> offline = local_pack_dir(rd);

  for (const auto& s : missing) {
    std::string last_error;
    bool ok = false;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      if (attempt > 1) {
        auto wait = opts.timings.retry_step * (attempt - 1);
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
        report(RuntimeProgress{fmt::format("下载失败，{} 秒后重试…", secs), last_error, "retry", "retry", 0, 0});
        if (opts.sleep) opts.sleep(wait);
      }
      auto r = install_pack(rd, s, base_url, offline, opts.sink, opts.timings);
      if (r) {
        ok = true;
        break;
      }
      console_line("[runtime] {} 安装失败(第 {} 次): {}", s.kind, attempt, r.error());
      last_error = r.error();
    }
    if (!ok) return std::unexpected(fmt::format("{} 运行时安装失败: {}", s.kind, last_error));
  }
  return true;
}

}  // namespace

std::expected<void, std::string> prepare_runtime(const PrepareOptions& opts) {
  auto rd = runtime_dir();
  if (!rd) return std::unexpected(rd.error());
  return prepare_runtime_in(*rd, opts);
}

std::expected<void, std::string> prepare_runtime_in(const fs::path& rd, const PrepareOptions& opts) {
  auto report = [&](const RuntimeProgress& p) {
    if (opts.sink) opts.sink(p);
  };
  std::error_code ec;
  bool existed = path_exists(rd);
  fs::create_directories(rd, ec);
  if (ec || !fs::is_directory(rd)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return std::unexpected(fmt::format("创建运行时目录失败 {}: {}", rd.string(), io_error_text(ec)));
  }
  // A folder the user pointed us at that holds other things stays unmarked: nothing of it
  // is ever cleaned up.
  claim_runtime_dir(rd, !existed);

  // A pointer older than the shell gives way to the shell's own packs.
  {
    auto guard = lock_pointer();
    if (auto p = read_pointer(rd); p && compare_versions(p->active_app.version, kRuntimeShellVersion) < 0) {
      if (::unlink((rd / "current.json").c_str()) == 0) {
        console_line("[hotupdate] 忽略旧运行时 {}，改用壳 {} 配套运行时", p->active_app.version, kRuntimeShellVersion);
      } else if (errno != ENOENT) {
        return std::unexpected(fmt::format("清理旧运行时指针失败: {}", io_error_text(errno)));
      }
    }
  }

  // When the packs the pointer names can't be had (their folders gone and nothing to
  // download them from), the previous generation, then the build's own packs, take over.
  std::expected<std::vector<PackSpec>, std::string> specs;
  for (;;) {
    specs = active_packs(rd);
    if (!specs) return std::unexpected(specs.error());
    auto outcome = install_missing_packs(rd, *specs, opts, report);
    if (outcome && !*outcome) return {};  // nothing was missing
    if (outcome) break;
    auto guard = lock_pointer();
    if (!read_pointer(rd)) return std::unexpected(outcome.error());
    console_line("[runtime] 当前代运行时包不可用（{}），回退到上一代或内置运行时包", outcome.error());
    if (auto r = rollback_pointer(rd); !r) return std::unexpected(outcome.error());
  }

  RuntimeProgress ready = ready_progress();
  ready.stage = "launch";
  report(ready);

  auto own = expected_packs();
  if (!own) return std::unexpected(own.error());
  std::vector<std::string> keep;
  auto add = [&](const std::string& d) {
    if (std::find(keep.begin(), keep.end(), d) == keep.end()) keep.push_back(d);
  };
  for (const auto& s : *specs) add(s.dir);
  for (const auto& s : *own) add(s.dir);
  for (const auto& d : pointer_dirs(rd)) add(d);
  if (size_t n = prune_old_pack_dirs(rd, keep); n > 0) console_line("[runtime] 旧版运行时目录清理完成：{} 个", n);
  clean_runtime_leftovers(rd);
  return {};
}

}  // namespace dravik::packs
