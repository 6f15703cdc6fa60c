#include "process/keeper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include "process/pidfd.hpp"
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/close_range.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "process/fd.hpp"
#include "process/identity.hpp"
#include "process/keeper_protocol.hpp"

namespace dravik::rt::process {

bool is_job_keeper_invocation(int argc, char** argv) {
  return argc >= 2 && argv[1] != nullptr && std::string_view(argv[1]) == kJobKeeperArg;
}

namespace {

using keeper::Header;
using keeper::Kind;
using keeper::Stage;

bool send_msg(int sock, const Header& h, std::string_view tail = {}, int pass_fd = -1) {
  iovec iov[2] = {{const_cast<Header*>(&h), sizeof h}, {const_cast<char*>(tail.data()), tail.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = tail.empty() ? 1 : 2;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (pass_fd >= 0) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
  }
  return retry_eintr([&] { return ::sendmsg(sock, &msg, MSG_NOSIGNAL); }) >= 0;
}

// Signals reach the keeper through handlers, not through a blocked mask and a
// signalfd: libraries loaded with the executable may start threads before main, and a
// signal the main thread blocks would go to such a thread instead, where SIGTERM's
// default action ends the keeper without tearing the tree down and SIGCHLD is lost.
// A handler runs in whichever thread gets the signal; it only notes the request and
// wakes the keeper's loop.
int g_wake_fd = -1;
volatile sig_atomic_t g_end_requested = 0;

void on_keeper_signal(int sig) {
  const int saved = errno;
  if (sig == SIGTERM || sig == SIGHUP) g_end_requested = 1;
  uint64_t one = 1;
  (void)!::write(g_wake_fd, &one, sizeof one);
  errno = saved;
}

void send_failed(int sock, Stage stage, int err, uint64_t pid = 0) {
  Header h{static_cast<uint32_t>(Kind::Failed), static_cast<int32_t>(stage), err, 0, pid};
  send_msg(sock, h);
}

// Everything the keeper needs while the program runs.
struct Keeper {
  int sock = keeper::kSocketFd;
  unique_fd wakefd;  // written by the signal handler
  pid_t self = 0;
  pid_t program = 0;
  bool program_reaped = false;
  bool shell_gone = false;
  bool killing = false;
  bool reply_pending = false;
  int rescan_ms = 20;

  // Reaps every ended child; reports the program's status. Returns false once the keeper
  // has no child left.
  bool reap() {
    for (;;) {
      int status = 0;
      pid_t p = retry_eintr([&] { return ::waitpid(-1, &status, WNOHANG); });
      if (p > 0) {
        if (p == program) {
          program_reaped = true;
          if (!shell_gone) {
            Header h{static_cast<uint32_t>(Kind::Exited), status, 0, 0, 0};
            if (!send_msg(sock, h)) shell_gone = true;
          }
        }
        continue;
      }
      if (p == 0) return true;
      return errno != ECHILD;
    }
  }

  // One pass over the tree: the program's process group while its id is still reserved,
  // then every descendant found below the keeper. Returns 0 or the errno of a kill that
  // the system refused.
  int kill_round() {
    int refused = 0;
    if (!program_reaped && ::kill(-program, SIGKILL) != 0 && errno != ESRCH && errno != EPERM) refused = errno;
    std::set<pid_t> seen;
    kill_below(self, -1, seen, refused);
    return refused;
  }

  static std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(task_dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string path = task_dir + "/" + e->d_name + "/children";
      unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd) continue;
      auto text = read_to_end(fd.get());
      if (!text) continue;
      std::string_view v(*text);
      while (!v.empty()) {
        auto sp = v.find(' ');
        std::string_view tok = v.substr(0, sp);
        pid_t c = 0;
        auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), c);
        if (ec == std::errc() && c > 0) out.push_back(c);
        if (sp == std::string_view::npos) break;
        v.remove_prefix(sp + 1);
      }
    }
    ::closedir(d);
    return out;
  }

  // Kills every verified child of `parent` (held alive by parent_fd unless it is the
  // keeper itself), then their children. A child counts only when a pidfd opened for it
  // still reads `parent` as its parent, so a reused process id is never hit.
  void kill_below(pid_t parent, int parent_fd, std::set<pid_t>& seen, int& refused) {
    auto kids = children_of(parent);
    if (parent_fd >= 0 && !pidfd_alive(parent_fd)) return;  // the list may not be parent's
    for (pid_t c : kids) {
      if (!seen.insert(c).second) continue;
      auto fd = open_pidfd(c);
      if (!fd) continue;
      auto st = read_proc_stat(c);
      if (!st || st->ppid != parent || !pidfd_alive(fd->get())) continue;
      if (::pidfd_send_signal(fd->get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH && refused == 0) refused = errno;
      kill_below(c, fd->get(), seen, refused);
    }
  }

  void on_socket() {
    for (;;) {
      Header h{};
      ssize_t n = retry_eintr([&] { return ::recv(sock, &h, sizeof h, MSG_DONTWAIT); });
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {  // end of file or a broken socket: the shell is gone
        shell_gone = true;
        killing = true;
        return;
      }
      if (static_cast<size_t>(n) == sizeof h && h.kind == static_cast<uint32_t>(Kind::Kill)) {
        killing = true;
        reply_pending = true;
      }
    }
  }

  void on_signals() {
    uint64_t n = 0;
    (void)retry_eintr([&] { return ::read(wakefd.get(), &n, sizeof n); });
    if (g_end_requested) {
      shell_gone = true;
      killing = true;
    }
  }

  int run() {
    for (;;) {
      pollfd p[2] = {{wakefd.get(), POLLIN, 0}, {shell_gone ? -1 : sock, POLLIN, 0}};
      int r = ::poll(p, 2, killing ? rescan_ms : -1);
      if (r < 0 && errno != EINTR) return 3;
      if (r > 0 && (p[0].revents & POLLIN)) on_signals();
      if (r > 0 && p[1].revents) on_socket();
      bool children_left = reap();
      if (!killing) continue;
      int refused = children_left ? kill_round() : 0;
      children_left = reap();
      if (!children_left) {
        if (reply_pending && !shell_gone) {
          Header h{static_cast<uint32_t>(Kind::Killed), 0, 0, 0, 0};
          if (!send_msg(sock, h)) shell_gone = true;
        }
        reply_pending = false;
        killing = false;
        if (shell_gone) return 0;
      } else if (refused != 0 && reply_pending) {
        // Some process cannot be killed by us: say so now, and keep trying.
        Header h{static_cast<uint32_t>(Kind::Killed), 0, refused, 0, 0};
        if (!send_msg(sock, h)) shell_gone = true;
        reply_pending = false;
      }
    }
  }
};

// The program's side of the fork: its own session, death with the keeper, its three
// pipes and nothing else, then exec. Reports the failing stage over err_fd.
[[noreturn]] void exec_program(const keeper::Request& req, char* const* argv, char* const* envp, pid_t keeper_pid,
                               int err_fd) {
  auto fail = [&](Stage stage, int err) {
    int32_t rec[2] = {static_cast<int32_t>(stage), err};
    (void)!::write(err_fd, rec, sizeof rec);
    ::_exit(127);
  };
  if (::setsid() < 0) fail(Stage::Place, errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(Stage::Place, errno);
  if (::getppid() != keeper_pid) ::_exit(127);  // the keeper ended before the line above
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(keeper::kStdinFd, 0) < 0 || ::dup2(keeper::kStdoutFd, 1) < 0 || ::dup2(keeper::kStderrFd, 2) < 0)
    fail(Stage::Place, errno);
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(Stage::Place, errno);
  if (!req.cwd.empty() && ::chdir(req.cwd.c_str()) != 0) fail(Stage::Chdir, errno);
  ::execve(req.executable.c_str(), argv, envp);
  fail(Stage::Exec, errno);
  ::_exit(127);
}

}  // namespace

int job_keeper_main(int argc, char** argv) {
  if (!is_job_keeper_invocation(argc, argv) || argc < 3) return 2;
  pid_t shell = 0;
  std::string_view shell_arg(argv[2]);
  if (std::from_chars(shell_arg.data(), shell_arg.data() + shell_arg.size(), shell).ec != std::errc()) return 2;

  Keeper k;
  k.self = ::getpid();
  const int sock = keeper::kSocketFd;

  // SIGCHLD for reaping, SIGTERM as the parent-death signal (and from anyone ending the
  // keeper politely), SIGHUP likewise: each wakes the loop through the eventfd.
  k.wakefd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!k.wakefd) {
    send_failed(sock, Stage::Contain, errno);
    return 1;
  }
  g_wake_fd = k.wakefd.get();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  struct sigaction sa {};
  sa.sa_handler = on_keeper_signal;
  sigfillset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  for (int sig : {SIGCHLD, SIGTERM, SIGHUP}) {
    if (::sigaction(sig, &sa, nullptr) != 0) {
      send_failed(sock, Stage::Contain, errno);
      return 1;
    }
  }
  // The mask came from the shell's launching thread; this thread takes them for sure.
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);
  // The parent-death signal goes off when the thread that started the keeper ends; the
  // shell starts keepers from one thread that lives as long as the shell.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
    send_failed(sock, Stage::Contain, errno);
    return 1;
  }
  if (::getppid() != shell) return 1;  // the shell is already gone
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    send_failed(sock, Stage::Contain, errno);
    return 1;
  }

  auto bytes = read_to_end(keeper::kRequestFd);
  ::close(keeper::kRequestFd);
  if (!bytes) {
    send_failed(sock, Stage::Request, bytes.error().value());
    return 1;
  }
  auto req = keeper::decode_request(*bytes);
  if (!req) {
    send_failed(sock, Stage::Request, req.error());
    return 1;
  }
  k.rescan_ms = static_cast<int>(std::max<uint32_t>(1, req->rescan_ms));

  std::vector<char*> cargv, cenvp;
  for (auto& a : req->argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : req->env) cenvp.push_back(e.data());
  cenvp.push_back(nullptr);

  int errp[2];
  if (::pipe2(errp, O_CLOEXEC) != 0) {
    send_failed(sock, Stage::Place, errno);
    return 1;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    send_failed(sock, Stage::Place, errno);
    return 1;
  }
  if (pid == 0) {
    ::close(errp[0]);
    exec_program(*req, cargv.data(), cenvp.data(), k.self, errp[1]);
  }
  k.program = pid;
  ::close(errp[1]);
  ::close(keeper::kStdinFd);
  ::close(keeper::kStdoutFd);
  ::close(keeper::kStderrFd);

  int32_t rec[2] = {0, 0};
  size_t got = 0;
  while (got < sizeof rec) {
    ssize_t n = retry_eintr([&] { return ::read(errp[0], reinterpret_cast<char*>(rec) + got, sizeof rec - got); });
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(errp[0]);
  if (got == sizeof rec) {  // the program never ran
    int status = 0;
    retry_eintr([&] { return ::waitpid(pid, &status, 0); });
    send_failed(sock, static_cast<Stage>(rec[0]), rec[1]);
    return 1;
  }

  // The program is our unreaped child: its id and start time cannot change under us.
  auto end_program = [&](Stage stage, int err) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    k.shell_gone = true;  // nothing more is reported; tear the tree down and leave
    k.killing = true;
    send_failed(sock, stage, err, static_cast<uint64_t>(pid));
    return k.run();
  };
  auto stat = read_proc_stat(pid);
  if (!stat) return end_program(Stage::Identity, stat.error());
  auto exe = read_executable(pid);
  std::string exe_path = exe ? *exe : req->executable;
  if (exe_path.size() > keeper::kMaxMessage - sizeof(Header)) exe_path.clear();
  auto pidfd = open_pidfd(pid);
  if (!pidfd) return end_program(Stage::Place, pidfd.error().value());

  Header h{static_cast<uint32_t>(Kind::Started), pid, 0, 0, stat->start_ticks};
  if (!send_msg(sock, h, exe_path, pidfd->get())) {
    k.shell_gone = true;
    k.killing = true;
  }
  pidfd->reset();
  return k.run();
}

}  // namespace dravik::rt::process
