/*
 * Ties a recorded process to a live one by pid and kernel start time, so a reused pid isn't taken
 * for the old process. live_snapshot goes from the pidfd to the pid, reads /proc and then checks
 * the pidfd again; verify_identity compares the result with the record, and terminate_verified
 * signals only after a match. The /proc readers return bare errno values, which the ProcessResult
 * functions wrap as Io errors.
 */
#include "process/identity.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include "process/pidfd.hpp"
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string_view>

#include "common/io.hpp"
#include "common/timestamp.hpp"

namespace dravik::rt::process {

namespace {

std::expected<std::string, int> read_small_file(const std::string& path) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  auto text = read_to_end(fd.get());
  if (!text) return std::unexpected(text.error().value());
  return std::move(*text);
}

// The whole text must be the number: "12x" and an empty token both fail.
template <class T>
bool parse_number(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// "btime 1700000000" gives 1700000000000. The leading line feed in the search ties the match to a
// line start. Any failure gives 0, and times then count from the epoch instead of from boot.
int64_t boot_time_ms() {
  auto text = read_small_file("/proc/stat");
  if (!text) return 0;
  std::string_view v(*text);
  auto at = v.find("\nbtime ");
  if (at == std::string_view::npos) return 0;
  v.remove_prefix(at + 7);
  v = v.substr(0, v.find('\n'));
  int64_t secs = 0;
  if (!parse_number(v, secs)) return 0;
  return secs * 1000;
}

int poll_one(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  return retry_eintr([&] { return ::poll(&p, 1, timeout_ms); });
}

}  // namespace

// The executable is left out because exec changes it while pid and start time stay. Ticks count
// from boot, so two snapshots compare only within one boot.
bool same_identity(const ProcessSnapshot& a, const ProcessSnapshot& b) {
  return a.pid == b.pid && a.start_ticks == b.start_ticks;
}

std::expected<StatFields, int> read_proc_stat(pid_t pid) {
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::unexpected(text.error());
  // "pid (comm) state ppid …": comm may hold spaces and parentheses, so split after the
  // last ')'.
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::unexpected(EINVAL);
  std::string_view rest(*text);
  rest.remove_prefix(close + 1);
  // Fields after comm start with field 3 (state); ppid is field 4, starttime field 22.
  StatFields out;
  // Starts at 2 because comm was field 2: in "7 (a) b) S 1 ..." the first token after the last ')'
  // is S, field 3, and then 1, field 4, is the ppid.
  int field = 2;
  size_t i = 0;
  bool have_ppid = false, have_start = false;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j == i) break;
    ++field;
    std::string_view tok = rest.substr(i, j - i);
    if (field == 4) have_ppid = parse_number(tok, out.ppid);
    if (field == 22) {
      have_start = parse_number(tok, out.start_ticks);
      break;
    }
    i = j;
  }
  if (!have_ppid || !have_start) return std::unexpected(EINVAL);
  return out;
}

std::expected<std::string, int> read_executable(pid_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(errno);
    // readlink cuts a long target without an error, so a full buffer may hold only part of it. The
    // size doubles from 4096 up to 1 MiB before this gives up.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    if (buf.size() >= (1u << 20)) return std::unexpected(ENAMETOOLONG);
    buf.resize(buf.size() * 2);
  }
  // Linux adds this suffix to the link's text once the program's file was unlinked, as when an
  // update replaces it.
  constexpr std::string_view deleted = " (deleted)";
  if (buf.ends_with(deleted)) buf.resize(buf.size() - deleted.size());
  return buf;
}

int64_t start_ticks_to_epoch_ms(uint64_t ticks) {
  static const long hz = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? v : 100;
  }();
  // Multiplying first keeps the part below a second: at 100 ticks per second, 12345 ticks are
  // 123450 ms after boot.
  return boot_time_ms() + static_cast<int64_t>(ticks) * 1000 / hz;
}

ProcessSnapshot make_snapshot(uint32_t pid, uint64_t start_ticks, std::string executable) {
  return ProcessSnapshot{pid, format_timestamp_ms(start_ticks_to_epoch_ms(start_ticks)), start_ticks,
                         std::move(executable)};
}

std::expected<unique_fd, std::error_code> open_pidfd(pid_t pid) {
  int fd = ::pidfd_open(pid, 0);  // pidfds are close-on-exec
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return unique_fd(fd);
}

std::expected<pid_t, std::error_code> pid_of_pidfd(int pidfd) {
  auto text = read_small_file("/proc/self/fdinfo/" + std::to_string(pidfd));
  if (!text) return std::unexpected(std::error_code(text.error(), std::system_category()));
  std::string_view v(*text);
  auto at = v.find("Pid:");
  if (at == std::string_view::npos) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  v.remove_prefix(at + 4);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  v = v.substr(0, v.find('\n'));
  pid_t pid = 0;
  if (!parse_number(v, pid)) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  return pid;
}

// Signal 0 delivers nothing and only runs the checks. A process that has ended but is not yet
// reaped still passes.
bool pidfd_alive(int pidfd) { return ::pidfd_send_signal(pidfd, 0, nullptr, 0) == 0; }

ProcessResult<ProcessSnapshot> live_snapshot(int pidfd) {
  auto pid = pid_of_pidfd(pidfd);
  if (!pid) return io_error(pid.error());
  // The kernel shows -1 here once the process is reaped, and 0 if it has no pid in this pid
  // namespace.
  if (*pid <= 0) return io_errno(ESRCH);
  auto stat = read_proc_stat(*pid);
  if (!stat) return io_errno(stat.error());
  auto exe = read_executable(*pid);
  if (!exe) return io_errno(exe.error());
  // Must come after the reads: a process still there now held its pid all along, so both /proc
  // reads were about it and not a successor.
  if (!pidfd_alive(pidfd)) return io_errno(ESRCH);
  return make_snapshot(static_cast<uint32_t>(*pid), stat->start_ticks, std::move(*exe));
}

ProcessResult<ProcessSnapshot> verify_identity(const ProcessSnapshot& recorded, int pidfd) {
  auto live = live_snapshot(pidfd);
  if (!live) return live;
  if (!same_identity(*live, recorded)) {
    return std::unexpected(
        ProcessError(process_error::IdentityMismatch{live->pid, live->created_at, recorded.created_at}));
  }
  return live;
}

// A pidfd becomes readable when its process ends, reaped or not; the zero timeout makes this a
// look, not a wait.
ProcessResult<bool> has_exited(int pidfd) {
  int r = poll_one(pidfd, POLLIN, 0);
  if (r < 0) return io_errno(errno);
  return r > 0;
}

ProcessResult<void> wait_exited(int pidfd, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped because a negative timeout would make poll wait without end. Polling before the time
    // check gives a bound of 0 one look.
    int r = poll_one(pidfd, POLLIN, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r < 0) return io_errno(errno);
    if (r > 0) return {};
    if (left.count() <= 0) return timeout_error();
  }
}

ProcessResult<void> terminate_verified(const ProcessSnapshot& recorded, int pidfd, std::chrono::milliseconds bound) {
  auto live = verify_identity(recorded, pidfd);
  if (!live) return std::unexpected(live.error());
  // Sent through the pidfd, not the pid, so it can't reach another process that took the number
  // after the check.
  if (::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0) != 0) {
    int err = errno;
    // The process may end by itself between the check and the signal, which counts as success. err
    // is saved first because the poll may overwrite errno.
    auto gone = has_exited(pidfd);
    if (gone && *gone) return {};
    return io_errno(err);
  }
  return wait_exited(pidfd, bound);
}

}  // namespace dravik::rt::process
