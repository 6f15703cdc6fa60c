/*
 * Keeps a record of the engine process on disk and ends a process only after its live identity has
 * matched such a record. A launch duplicates its pidfd, reads a snapshot through the copy and
 * writes it as JSON to sidecar.pid. A later run parses that file, opens a pidfd for the pid in it
 * and compares again before it kills. Failures travel as ready-made text in std::expected, which
 * the reaping step puts in sidecar-cleanup.log.
 */
#include "engine/sidecar_process_identity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <mirel/paths.hpp>
#include <nlohmann/json.hpp>

#include "core/shell_log.hpp"
#include "common/json_limits.hpp"
#include "process/errors.hpp"

namespace dravik {

namespace fs = std::filesystem;
namespace proc = rt::process;
using json = nlohmann::json;

// Call this straight after the failing call: errno is read only here, and any library call in
// between may have changed it.
std::string last_os_error_text(std::string_view context) {
  return fmt::format("{}: {}", context, proc::os_error_text(errno));
}

// The path goes through dump, so a quote or backslash in it is escaped and the line stays valid
// JSON. Pid 42, ticks 900 and /usr/bin/node give
// {"schema":1,"pid":42,"startTicks":900,"executable":"/usr/bin/node"}.
std::string serialize_identity(const proc::ProcessSnapshot& id) {
  // Written by hand so the keys keep their record order.
  // A path that is not UTF-8 is written lossily (U+FFFD): the record never fails.
  return fmt::format("{{\"schema\":1,\"pid\":{},\"startTicks\":{},\"executable\":{}}}", id.pid, id.start_ticks,
                     json(id.executable).dump(-1, ' ', false, json::error_handler_t::replace));
}

std::expected<void, std::string> write_identity_record(const fs::path& data_dir, const proc::ProcessSnapshot& id) {
  const fs::path file = data_dir / "sidecar.pid";
  mirel::paths::narrow_own_file(file);
  // Mode 0600 counts only when open creates the file; an existing one keeps the mode it has by
  // then. O_NOFOLLOW makes the open fail on a symbolic link, so the truncation can't hit a file
  // elsewhere. A write cut short leaves incomplete JSON, which parse_identity refuses.
  proc::unique_fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(fmt::format("记录sidecar身份失败: {}", proc::os_error_text(errno)));
  if (auto ec = proc::write_all(fd.get(), serialize_identity(id)); ec)
    return std::unexpected(fmt::format("记录sidecar身份失败: {}", proc::os_error_text(ec.value())));
  return {};
}

std::expected<IdentityRecord, std::string> parse_identity(std::string_view text) {
  auto parsed = rt::parse_json_bounded(text);
  if (!parsed) return std::unexpected(std::string("not JSON"));
  const json& j = *parsed;
  // Accepts integers from 0 to max and refuses the rest, floats such as 1.0 included, instead of
  // converting them. For the pid, 4294967295 passes and 4294967296 does not, so the casts to
  // uint32_t below lose nothing.
  auto as_u = [](const json& v, uint64_t max) -> std::optional<uint64_t> {
    if (!v.is_number_unsigned()) {
      if (v.is_number_integer() && v.get<int64_t>() >= 0)
        return v.get<uint64_t>() <= max ? std::optional(v.get<uint64_t>()) : std::nullopt;
      return std::nullopt;
    }
    uint64_t u = v.get<uint64_t>();
    if (u > max) return std::nullopt;
    return u;
  };
  // These point into `parsed` and are valid only while it lives. Both accepted shapes set all four
  // before they are read.
  const json *schema = nullptr, *pid = nullptr, *ticks = nullptr, *exe = nullptr;
  if (j.is_array()) {
    if (j.size() != 4) return std::unexpected(std::string("invalid length, expected struct Identity with 4 elements"));
    schema = &j[0], pid = &j[1], ticks = &j[2], exe = &j[3];
  } else if (j.is_object()) {
    // nlohmann keeps the last of repeated keys; look for repeats in the text itself.
    for (const char* k : {"\"schema\"", "\"pid\"", "\"startTicks\"", "\"executable\""}) {
      auto first = text.find(k);
      if (first != std::string_view::npos && text.find(k, first + 1) != std::string_view::npos)
        return std::unexpected(fmt::format("duplicate field {}", k));
    }
    for (auto& [k, p] : std::initializer_list<std::pair<const char*, const json**>>{
             {"schema", &schema}, {"pid", &pid}, {"startTicks", &ticks}, {"executable", &exe}}) {
      auto it = j.find(k);
      if (it == j.end()) return std::unexpected(fmt::format("missing field `{}`", k));
      *p = &*it;
    }
  } else {
    return std::unexpected(std::string("invalid type, expected struct Identity"));
  }
  auto s = as_u(*schema, UINT32_MAX);
  auto p = as_u(*pid, UINT32_MAX);
  auto t = as_u(*ticks, UINT64_MAX);
  // Only types and ranges are checked here. A schema of 2 still parses; reap_previous_sidecar is
  // what turns it down.
  if (!s || !p || !t || !exe->is_string())
    return std::unexpected(std::string("invalid type, expected struct Identity"));
  return IdentityRecord{static_cast<uint32_t>(*s),
                        proc::make_snapshot(static_cast<uint32_t>(*p), *t, exe->get<std::string>())};
}

namespace {

std::string layer_error_text(const rt::ProcessError& e) {
  if (e.is<rt::process_error::IdentityMismatch>()) return std::string(kIdentityMismatchText);
  return e.display();
}

}  // namespace

std::expected<proc::ProcessSnapshot, std::string> read_process_identity(int pidfd) {
  auto s = proc::live_snapshot(pidfd);
  if (!s) return std::unexpected(fmt::format("读取进程身份失败，跳过终止: {}", s.error().display()));
  return *s;
}

// The snapshot is read through the duplicate, so the identity and the handle returned belong to
// one process. The caller's pidfd is only borrowed.
std::expected<SpawnedSidecar, std::string> identity_of_spawned(int pidfd, uint32_t pid) {
  auto dup = proc::dup_cloexec(pidfd);
  if (!dup) return std::unexpected(fmt::format("复制本次spawn句柄失败: {}", proc::os_error_text(dup.error().value())));
  auto id = read_process_identity(dup->get());
  if (!id) return std::unexpected(id.error());
  if (id->pid != pid) return std::unexpected(std::string("本次spawn句柄PID不一致，拒绝记录身份"));
  return SpawnedSidecar{std::move(*id), std::move(*dup)};
}

// An exited process counts as success. The process layer gets the recorded identity as well and
// can still report a mismatch after the check here has passed. A timeout is an error, because the
// kill was requested but the end was not seen.
std::expected<void, std::string> terminate_verified(const proc::ProcessSnapshot& recorded, int pidfd,
                                                    std::chrono::milliseconds bound) {
  auto live = proc::live_snapshot(pidfd);
  if (!live) {
    // Gone already (reaped, or reaped while being read): nothing left to kill.
    if (auto ex = proc::has_exited(pidfd); ex && *ex) return {};
    return std::unexpected(fmt::format("读取进程身份失败，跳过终止: {}", live.error().display()));
  }
  if (!proc::same_identity(*live, recorded)) return std::unexpected(std::string(kIdentityMismatchText));
  auto r = proc::terminate_verified(recorded, pidfd, bound);
  if (r) return {};
  if (r.error().is_timeout()) return std::unexpected(std::string(kTerminateUnconfirmedText));
  if (r.error().is<rt::process_error::IdentityMismatch>()) return std::unexpected(std::string(kIdentityMismatchText));
  return std::unexpected(fmt::format("终止已验证sidecar失败: {}", layer_error_text(r.error())));
}

std::expected<bool, std::string> process_has_exited(int pidfd) {
  auto r = proc::has_exited(pidfd);
  if (!r) return std::unexpected(fmt::format("查询进程退出状态失败: {}", r.error().display()));
  return *r;
}

std::expected<void, std::string> terminate_spawn(const SpawnedSidecar& s, std::chrono::milliseconds bound) {
  auto r = proc::has_exited(s.pidfd.get());
  if (!r) return std::unexpected(fmt::format("查询本次spawn退出状态失败，跳过终止: {}", r.error().display()));
  if (*r) return {};
  // The qualifier matters: ProcessSnapshot lives in rt::process, so an unqualified call would also
  // find that namespace's terminate_verified.
  return dravik::terminate_verified(s.identity, s.pidfd.get(), bound);
}

void append_cleanup_log(const fs::path& dir, std::string_view text) {
  console_err_line("[sidecar-cleanup] {}", text);
  proc::unique_fd fd(::open((dir / "sidecar-cleanup.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return;
  // Text and newline are joined first and go out as one buffer; O_APPEND puts it at the end of the
  // file even when another thread has logged meanwhile.
  std::string line(text);
  line += '\n';
  (void)proc::write_all(fd.get(), line);
}

void reap_previous_sidecar(const fs::path& data_dir, std::chrono::milliseconds bound) {
  std::ifstream in(data_dir / "sidecar.pid", std::ios::binary);
  // Without a record there is nothing to reap, and no log line is written.
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return;
  std::string text = ss.str();
  auto rec = parse_identity(text);
  // A bare pid such as 4242 is valid JSON but neither array nor object, so it ends here too. A pid
  // alone can't tell the old engine from a later process with the same number.
  if (!rec) {
    append_cleanup_log(data_dir, "上一代 sidecar 仅有PID或身份记录损坏，未自动终止任何进程");
    return;
  }
  const proc::ProcessSnapshot* id = &rec->id;
  if (rec->schema != 1 || id->pid == 0 || id->start_ticks == 0 || !id->executable.starts_with("/")) {
    append_cleanup_log(data_dir, "上一代 sidecar 身份字段不完整，未自动终止任何进程");
    return;
  }
  // Opened before the identity is compared: a pidfd stays with its process, so a pid reused from
  // here on can't redirect the kill. Reuse before this point is what the comparison catches.
  auto pidfd = proc::open_pidfd(static_cast<pid_t>(id->pid));
  if (!pidfd) {
    append_cleanup_log(data_dir, fmt::format("无法查询上一代sidecar（已退出或权限不足），跳过终止: {}",
                                             proc::os_error_text(pidfd.error().value())));
    return;
  }
  if (auto live = read_process_identity(pidfd->get()); !live) {
    append_cleanup_log(data_dir, live.error());
    return;
  }
  if (auto r = dravik::terminate_verified(*id, pidfd->get(), bound); r)
    append_cleanup_log(data_dir, "上一代sidecar身份核对成功，已终止同一句柄指向的进程");
  else append_cleanup_log(data_dir, r.error());
}

}  // namespace dravik
