/*
 * Starts an installer that outlives this process and reports either its pid or the reason it did
 * not start. InstallerHandOff::launch is the outer step: it claims the pending flag, calls
 * spawn_installer, logs the outcome and runs the callback. spawn_installer opens the file, checks
 * and hashes it through one descriptor, forks twice and executes that same descriptor. A pipe
 * brings the pid and a possible errno back from the children.
 */
#include "update/update_install.hpp"

#include <fcntl.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "packs/runtime_digest.hpp"
#include "packs/runtime_fs.hpp"

extern char** environ;

namespace dravik::update {

// tm counts years from 1900 and months from 0, so tm_year 125 with tm_mon 0 prints 2025-01.
// Milliseconds are padded: 7 becomes .007.
std::string install_log_line(std::string_view message, const std::tm& t, int millis) {
  return fmt::format("[shell] [{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}] {}\n", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, millis, message);
}

void append_install_log(const fs::path& folder, std::string_view message) {
  auto now = std::chrono::system_clock::now();
  // Seconds and milliseconds come from one clock reading and so always belong together: 5250 ms
  // gives second 5 and remainder 250.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  if (!::localtime_r(&secs, &local)) return;
  std::error_code ec;
  // The error is dropped because the open below fails too when the folder could not be made.
  fs::create_directories(folder, ec);
  std::ofstream f(folder / "install.log", std::ios::app | std::ios::binary);
  if (!f) return;
  f << install_log_line(message, local, static_cast<int>(ms % 1000));
}

std::vector<std::string> installer_arguments(bool force_run_after) {
  std::vector<std::string> a{"/P", "/UPDATE"};
  if (force_run_after) a.emplace_back("/R");
  return a;
}

// stat follows symbolic links, so a link to an executable regular file passes. One execute bit of
// the three is enough.
bool is_executable_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

namespace {

std::string errno_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

std::expected<std::string, std::string> sha256_of_fd(int fd) {
  auto h = packs::Sha256::open();
  if (!h) return std::unexpected(std::move(h.error().text));
  std::vector<char> buf(1 << 16);
  off_t off = 0;
  for (;;) {
    // pread takes its own offset and leaves the descriptor's at the start, which is how the
    // installer inherits it. An interrupted call has read nothing and is repeated at the same
    // offset.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    if (n == 0) break;
    h->update(buf.data(), static_cast<size_t>(n));
    off += n;
  }
  return h->hex();
}

// Reads exactly n bytes unless the pipe ends first; the count read.
size_t read_full(int fd, void* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, static_cast<char*>(p) + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

std::expected<SpawnedInstaller, std::string> spawn_installer(const fs::path& path, bool force_run_after,
                                                             std::function<void(std::string_view)> log) {
  packs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  struct stat st;
  // The descriptor is examined, not the path, so type, mode, size and digest describe the file
  // that is executed even if the path is pointed at another one meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
    return std::unexpected(errno_text(EACCES));
  auto digest = sha256_of_fd(fd.get());
  if (!digest) return std::unexpected(digest.error());
  if (log) log(fmt::format("安装器 sha256={} size={}", *digest, static_cast<uint64_t>(st.st_size)));

  // Everything the children need is made before fork: after it only async-signal-safe calls.
  std::vector<std::string> args{path.string()};
  for (auto& a : installer_arguments(force_run_after)) args.push_back(std::move(a));
  // argv points into the strings of args, so args must not change or go away from here until exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int report[2];  // the installer's pid, then (only when it could not start) an errno
  // Close-on-exec is the success signal: a successful exec closes the last write end, and the
  // parent reads end of file where an errno would have been.
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  packs::UniqueFd rd(report[0]), wr(report[1]);
  int exe = fd.get();

  pid_t child = ::fork();
  if (child < 0) return std::unexpected(errno_text(errno));
  if (child == 0) {
    // First child: the installer runs in a grandchild, so that it is never this shell's
    // child and outlives it; the grandchild leads a session of its own.
    ::close(report[0]);
    // A blocked mask and ignored signals survive exec, so both are reset or the installer would
    // inherit them.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    pid_t gc = ::fork();
    // gc is -1 here and goes out in the pid's place, so the parent still finds the errno second.
    if (gc < 0) {
      int e = errno;
      (void)!::write(report[1], &gc, sizeof gc);
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    // _exit skips the exit handlers and buffered output copied from the shell. This exit orphans
    // the grandchild.
    if (gc > 0) ::_exit(0);
    // The grandchild reports its pid first, then (only when exec fails) the error.
    pid_t me = ::getpid();
    (void)!::write(report[1], &me, sizeof me);
    if (::setsid() < 0) {
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    // Nothing of the shell's stays open in the installer but the descriptor it runs from,
    // which stays open across exec so an interpreter can read a "#!" script through /dev/fd.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::fcntl(exe, F_SETFD, 0);
    ::syscall(SYS_execveat, exe, "", argv.data(), environ, AT_EMPTY_PATH);
    // Reached only when execveat failed, since on success it does not return.
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  // While the parent holds its own write end, the second read below would never see the end of the
  // pipe.
  wr.reset();
  int status = 0;
  // The first child exits right after its fork, so this wait is short. Its status is unused
  // because the pipe carries the result.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t gc = 0;
  if (read_full(rd.get(), &gc, sizeof gc) != sizeof gc) return std::unexpected(errno_text(ECHILD));
  int err = 0;
  // Blocks until the grandchild has executed the installer or exited. A whole errno means fork,
  // setsid or exec failed; no bytes mean the installer runs.
  if (read_full(rd.get(), &err, sizeof err) == sizeof err) return std::unexpected(errno_text(err));
  if (gc <= 0) return std::unexpected(errno_text(ECHILD));
  return SpawnedInstaller{gc, std::move(*digest)};
}

std::expected<void, std::string> InstallerHandOff::launch(const fs::path& path, bool force_run_after) {
  bool expected = false;
  // Of two simultaneous calls only one turns false into true; the other returns without touching
  // the flags. After a successful start pending stays true, so later calls are refused as well.
  if (!pending.compare_exchange_strong(expected, true)) return std::unexpected(std::string("更新安装已在进行中"));
  spawned.store(false);
  auto line = [this](std::string_view m) {
    if (log) log(m);
  };
  line(fmt::format("收到安装请求 path={} shell={}", path.string(), shell_version));
  auto r = spawn_installer(path, force_run_after, line);
  if (!r) {
    std::string err = fmt::format("无法启动更新安装器: {}", r.error());
    line(fmt::format("安装器启动失败，保留应用: {}", err));
    // Released only on failure, so that the user can try again.
    pending.store(false);
    return std::unexpected(err);
  }
  line(fmt::format("安装器已拉起 pid={} forceRunAfter={}", r->pid, force_run_after ? "true" : "false"));
  // Set before the callback, so whatever the callback triggers already sees both flags true.
  spawned.store(true);
  if (on_spawned) on_spawned();
  return {};
}

}  // namespace dravik::update
