/*
 * Keeps the record of which app and node folders are active and which came before them, as a JSON
 * file in the runtime folder. Reading is lenient about secondary fields but demands a valid active
 * app; otherwise callers get nothing and fall back to the embedded manifest. Writing goes through
 * a temporary file under a process-wide lock. A rollback reads, changes and writes the pointer
 * inside that same lock, then leaves a notice file that a later call claims and consumes.
 */
#include "packs/runtime_pointer.hpp"

#include "common/uuid.hpp"
#include "common/json_limits.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <mirel/paths.hpp>

#include "packs/runtime_manifest.hpp"
#include "packs/runtime_fs.hpp"
#include "core/shell_log.hpp"
#include "common/utf8.hpp"

namespace dravik::packs {

using nlohmann::json;

namespace {
constexpr const char* kPointerFile = "current.json";
constexpr const char* kNoticeFile = "rollback-notice.json";
}  // namespace

// Recursive because rollback_pointer holds the lock while write_pointer takes it again; a plain
// mutex would deadlock there. It orders threads of this process and does not reach other
// processes.
std::unique_lock<std::recursive_mutex> lock_pointer() {
  static std::recursive_mutex m;
  return std::unique_lock(m);
}

uint64_t unix_millis_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// The allowed characters leave out "/" and "\", so the value stays a single folder name:
// "app-1.2_a" passes, while "app-a/b" and a bare "node" fail.
bool pointer_dir_valid(std::string_view dir) {
  if (dir.empty()) return false;
  if (!dir.starts_with("app-") && !dir.starts_with("node-")) return false;
  for (char c : dir) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Only dir decides whether there is an entry. The other fields become empty strings when missing
// or of another type.
std::optional<PointerEntry> read_pointer_entry(const json& v, std::string_view key) {
  if (!v.is_object() || v.empty()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_object() || it->empty()) return std::nullopt;
  const json& o = *it;
  auto text = [&](const char* k) -> std::string {
    auto f = o.find(k);
    return (f != o.end() && f->is_string()) ? f->get<std::string>() : std::string();
  };
  auto d = o.find("dir");
  if (d == o.end() || !d->is_string()) return std::nullopt;
  PointerEntry e;
  e.dir = d->get<std::string>();
  if (!pointer_dir_valid(e.dir)) return std::nullopt;
  e.buildId = text("buildId");
  e.version = text("version");
  e.file = text("file");
  e.sha256 = text("sha256");
  return e;
}

json pointer_entry_json(const std::optional<PointerEntry>& e) {
  if (!e) return nullptr;
  return json{
      {"dir", e->dir}, {"buildId", e->buildId}, {"version", e->version}, {"file", e->file}, {"sha256", e->sha256}};
}

// A file that is missing, not UTF-8 or not JSON gives nothing without a log line; JSON of the
// wrong shape is logged as well.
std::optional<RuntimePointer> read_pointer(const fs::path& runtime_dir) {
  auto bytes = read_file_bytes(runtime_dir / kPointerFile);
  if (!bytes || !rt::valid_utf8(*bytes)) return std::nullopt;
  json v = rt::parse_json_bounded(*bytes).value_or(json(json::value_t::discarded));
  if (v.is_discarded()) return std::nullopt;
  auto bad = [] {
    console_line("[hotupdate] {} 损坏/不合法，忽略（回落嵌入清单）", kPointerFile);
    return std::nullopt;
  };
  if (!v.is_object() || v.empty()) return bad();
  auto act = v.find("active");
  if (act == v.end() || !act->is_object()) return bad();
  auto app = read_pointer_entry(*act, "app");
  if (!app) return bad();
  RuntimePointer p;
  p.active_app = std::move(*app);
  // An unusable node entry does not reject the pointer; it reads as no node, like a null one. The
  // previous entries are treated the same way.
  p.active_node = read_pointer_entry(*act, "node");
  if (auto prev = v.find("previous"); prev != v.end() && prev->is_object()) {
    p.previous_app = read_pointer_entry(*prev, "app");
    p.previous_node = read_pointer_entry(*prev, "node");
  }
  if (auto a = v.find("activatedAt"); a != v.end() && a->is_number_unsigned()) p.activatedAt = a->get<uint64_t>();
  if (auto c = v.find("confirmed"); c != v.end() && c->is_boolean()) p.confirmed = c->get<bool>();
  return p;
}

std::string pointer_file_text(const RuntimePointer& p) {
  json v = {
      {"schema", 1},
      {"active", {{"app", pointer_entry_json(p.active_app)}, {"node", pointer_entry_json(p.active_node)}}},
      {"previous", {{"app", pointer_entry_json(p.previous_app)}, {"node", pointer_entry_json(p.previous_node)}}},
      {"activatedAt", p.activatedAt},
      {"confirmed", p.confirmed},
  };
  // With the replace handler, invalid UTF-8 in a field is written as a replacement character; the
  // default handler would throw.
  return v.dump(2, ' ', false, json::error_handler_t::replace);
}

std::expected<void, std::string> write_pointer(const fs::path& runtime_dir, const RuntimePointer& p) {
  auto guard = lock_pointer();
  fs::path target = runtime_dir / kPointerFile;
  // The process id keeps two processes from sharing a temporary name, and the lock does the same
  // for threads of this one.
  fs::path tmp = runtime_dir / fmt::format(".{}.{}.tmp", kPointerFile, ::getpid());
  auto r = write_file_atomic(target, tmp, pointer_file_text(p));
  if (!r) {
    if (r.error().stage == 0)
      return std::unexpected(fmt::format("写指针临时文件失败: {}", io_error_text(r.error().err)));
    return std::unexpected(fmt::format("指针原子切换失败 {}: {}", target.string(), io_error_text(r.error().err)));
  }
  return {};
}

std::string current_build_id(const fs::path& runtime_dir) {
  if (auto p = read_pointer(runtime_dir)) return p->active_app.buildId;
  const auto& m = embedded_build_manifest();
  if (m && *m) return (*m)->buildId;
  return {};
}

// A name can appear twice, for instance when both generations use the same node folder.
std::vector<std::string> pointer_dirs(const fs::path& runtime_dir) {
  std::vector<std::string> out;
  auto p = read_pointer(runtime_dir);
  if (!p) return out;
  out.push_back(p->active_app.dir);
  if (p->active_node) out.push_back(p->active_node->dir);
  if (p->previous_app) out.push_back(p->previous_app->dir);
  if (p->previous_node) out.push_back(p->previous_node->dir);
  return out;
}

// The lock spans the read and the write, so another thread's write_pointer cannot land between
// them and be lost. Without a pointer there is nothing to roll back, and no notice is written.
std::expected<std::optional<std::string>, std::string> rollback_pointer(const fs::path& runtime_dir) {
  auto guard = lock_pointer();
  auto p = read_pointer(runtime_dir);
  if (!p) return std::optional<std::string>();
  std::string from = p->active_app.version;
  uint64_t now = unix_millis_now();
  // With no previous generation the pointer file is removed, so later reads find none and the
  // embedded manifest applies again.
  if (!p->previous_app) {
    ::unlink((runtime_dir / kPointerFile).c_str());
  } else {
    // previous is left empty on purpose of the next step down: from active 1.3 with previous 1.2,
    // one rollback makes 1.2 active with no previous, and a second removes the pointer.
    RuntimePointer np;
    np.active_app = *p->previous_app;
    np.active_node = p->previous_node;
    np.activatedAt = now;
    np.confirmed = true;
    if (auto w = write_pointer(runtime_dir, np); !w) return std::unexpected(w.error());
  }
  // Read back by take_rollback_notice. A failed write is ignored because the pointer has already
  // been switched.
  json notice = {{"rolledBack", true}, {"fromVersion", from}, {"at", now}};
  (void)write_file_plain(runtime_dir / kNoticeFile, notice.dump(-1, ' ', false, json::error_handler_t::replace));
  console_line("[hotupdate] 自动回退：指针已切回上一代（from 版本 {}）", from);
  shell_log(fmt::format("[hotupdate] 运行时热更新新一代启动失败，已自动回退上一代（from {}）", from));
  return std::optional<std::string>(from);
}

std::optional<json> take_rollback_notice(const fs::path& runtime_dir) {
  // The notice is claimed by renaming it to a name of our own: only one caller, in this
  // process or another, can win that rename.
  fs::path notice = runtime_dir / kNoticeFile;
  // The uuid separates calls within one process, which share the process id.
  fs::path claim = runtime_dir / fmt::format(".{}.{}.{}.claim", kNoticeFile, ::getpid(), rt::uuid_v4());
  if (::rename(notice.c_str(), claim.c_str()) != 0) return std::nullopt;
  auto bytes = read_file_bytes(claim);
  std::optional<json> v;
  if (bytes) {
    json j = rt::parse_json_bounded(*bytes).value_or(json(json::value_t::discarded));
    if (!j.is_discarded()) v = std::move(j);
  }
  if (v) {
    ::unlink(claim.c_str());
    return v;
  }
  // Not a notice we can report: put it back unless a new notice took its place.
  if (rename_noreplace(claim, notice) != 0) ::unlink(claim.c_str());
  return std::nullopt;
}

}  // namespace dravik::packs
