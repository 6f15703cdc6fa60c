/*
 * Finds processes through a marker in their environment and kills them. The marker is made once
 * per launch and has to reach the engine as the value of kEngineTreeVariable; a sweep later builds
 * the same NAME=value text and walks /proc with it, pass after pass, until a pass kills nothing or
 * the time is up.
 */
#include "engine/tree_sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "common/io.hpp"
#include "process/fd.hpp"
#include "process/identity.hpp"
#include "process/pidfd.hpp"

namespace dravik {

namespace proc = rt::process;

std::string engine_tree_marker(uint64_t generation) {
  std::random_device rd;
  // The process id and generation can recur after a restart of the shell; the 16 random hex digits
  // keep an old marker from matching.
  return fmt::format("{}-{}-{:08x}{:08x}", ::getpid(), generation, rd(), rd());
}

namespace {

// Whether the process's environment holds the entry exactly.
bool carries(pid_t pid, std::string_view entry) {
  proc::unique_fd fd(::open(fmt::format("/proc/{}/environ", pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  auto text = rt::read_to_end(fd.get());
  if (!text) return false;
  std::string_view env(*text);
  while (!env.empty()) {
    auto end = env.find('\0');
    // Compares the whole entry, so a marker that merely begins with the wanted text does not
    // match.
    if (env.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    env.remove_prefix(end + 1);
  }
  return false;
}

// One look over /proc: kills every marked process; how many.
size_t kill_marked(std::string_view entry) {
  size_t killed = 0;
  const uid_t me = ::geteuid();
  const pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = 0;
    std::string_view name(e->d_name);
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Keeps purely numeric names: for "12ab" the parse stops at 'a', short of the end, and the
    // entry is skipped.
    if (ec != std::errc() || p != name.data() + name.size() || pid <= 0 || pid == self) continue;
    struct stat st {};
    if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0 || st.st_uid != me) continue;
    // The pidfd first, then the check: the signal can only reach the process checked.
    auto pidfd = proc::open_pidfd(pid);
    if (!pidfd || !carries(pid, entry)) continue;
    if (::pidfd_send_signal(pidfd->get(), SIGKILL, nullptr, 0) == 0) ++killed;
  }
  ::closedir(d);
  return killed;
}

}  // namespace

size_t sweep_engine_tree(std::string_view marker, std::chrono::milliseconds bound) {
  const std::string entry = fmt::format("{}={}", kEngineTreeVariable, marker);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  size_t total = 0;
  for (;;) {
    size_t n = kill_marked(entry);
    total += n;
    // A process may fork while the pass runs, and its child inherits the marker, so a pass that
    // killed something is followed by another. The deadline is tested after a pass, so even a zero
    // bound gets one.
    if (n == 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return total;
}

}  // namespace dravik
