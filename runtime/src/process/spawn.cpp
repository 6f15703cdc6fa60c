/*
 * Starts programs with piped standard streams, then waits for them, kills them or lets go of them.
 * In contained mode the request goes through a memfd to a keeper process, whose socket brings back
 * the start, exit and kill reports; in raw mode the program is a direct child watched through its
 * pidfd. Both ways yield an AgentProcess whose step methods do not block: wait and kill_and_wait
 * alternate them with a poll on wait_fd. A kill starts with begin_kill and is followed with
 * step_kill. Destroying a contained AgentProcess ends its tree, while a raw program runs on.
 */
#include "process/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include "process/pidfd.hpp"
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/io.hpp"
#include "process/keeper.hpp"
#include "process/keeper_protocol.hpp"
#include "process/launcher.hpp"

extern char** environ;

namespace dravik::rt::process {

namespace {

using Clock = std::chrono::steady_clock;

// Guards g_keeper_exe, which may be set while another thread is spawning. The default path makes
// the shell's own executable run again as the keeper.
std::mutex g_keeper_mu;
std::string g_keeper_exe = "/proc/self/exe";

std::unexpected<ProcessError> spawn_error(std::string text) {
  return std::unexpected(ProcessError(process_error::Spawn{std::move(text)}));
}
std::unexpected<ProcessError> job_error(std::string_view step, std::string description) {
  return std::unexpected(ProcessError(process_error::JobObject{fmt::format("{}{}", step, description)}));
}

// These are only text prefixes for job_error; no calls of these names are made. Create covers the
// set-up up to the keeper's first message, Limit the keeper's own containment, Assign placing the
// program, and Terminate a failed kill.
constexpr std::string_view kStepCreate = "CreateJobObjectW: ";
constexpr std::string_view kStepLimit = "SetInformationJobObject: ";
constexpr std::string_view kStepAssign = "AssignProcessToJobObject(child): ";
constexpr std::string_view kStepTerminate = "TerminateJobObject: ";

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The shell's environment with the request's pairs set on top, in order.
std::expected<std::vector<std::string>, int> merged_env(const SpawnRequest& req) {
  // Removal touches inherited entries only and runs first, so a name that is both removed and set
  // ends up set. The '=' test keeps whole names apart: removing PATH drops PATH=/bin but leaves
  // PATHX=1.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool removed = false;
    for (auto& name : req.env_remove)
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') removed = true;
    if (!removed) env.emplace_back(entry);
  }
  for (auto& [name, value] : req.env) {
    // A '=' in the name would move the split: name A=B with value c gives A=B=c, which a program
    // reads as A with the value B=c. A NUL would cut the entry short.
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
      return std::unexpected(EINVAL);
    std::string prefix = name + "=";
    std::string entry = prefix + value;
    bool replaced = false;
    for (auto& e : env) {
      // Only the first match is replaced, which is also the one env_value finds. When the request
      // repeats a name, its later pair overwrites the earlier one.
      if (e.starts_with(prefix)) {
        e = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(std::move(entry));
  }
  return env;
}

std::string env_value(const std::vector<std::string>& env, std::string_view name) {
  std::string prefix = std::string(name) + "=";
  for (auto& e : env)
    if (e.starts_with(prefix)) return e.substr(prefix.size());
  return {};
}

// A path as given, or a bare name found in the PATH of the child's environment.
std::expected<std::string, int> resolve_program(const std::string& exe, const std::vector<std::string>& env) {
  if (exe.empty()) return std::unexpected(ENOENT);
  if (has_nul(exe)) return std::unexpected(EINVAL);
  // A name with a slash skips the search and is not checked here; a bad path shows up as a failed
  // exec. A relative one is resolved after the child has changed to its working folder.
  if (exe.find('/') != std::string::npos) return exe;
  std::string path = env_value(env, "PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  // A regular file that may not be executed does not stop the search, but it turns the final error
  // from ENOENT into EACCES, so the caller learns that something was found.
  int err = ENOENT;
  size_t at = 0;
  for (;;) {
    size_t colon = path.find(':', at);
    // An empty element means the current folder: /a::/b is tried as /a, then ., then /b.
    std::string dir = path.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + exe;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return std::unexpected(err);
}

struct Pipes {
  unique_fd in_r, in_w, out_r, out_w, err_r, err_w;
};
// The in, out and err names are seen from the program: it reads in_r and writes out_w and err_w.
// If a later pipe fails, the ends already stored in p are closed on return. Close-on-exec keeps
// the ends out of unrelated children, where a stray copy would hold back end of file.
std::expected<Pipes, int> make_pipes() {
  Pipes p;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  p.in_r.reset(fds[0]);
  p.in_w.reset(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  p.out_r.reset(fds[0]);
  p.out_w.reset(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  p.err_r.reset(fds[0]);
  p.err_w.reset(fds[1]);
  return p;
}

// The time left is worked out again on each retry, so repeated signals cannot stretch the wait. A
// passed deadline gives 0, which makes poll return at once, and the upper clamp of 2^30 ms (about
// 12 days) keeps the value within an int. A result of 0 is no error; callers check the deadline
// themselves.
int poll_until(int fd, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  return retry_eintr([&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30)));
  });
}

struct Message {
  keeper::Header h{};
  std::string tail;
  unique_fd fd;
};
// One message from the keeper: the message, nothing yet (nullopt), or an errno (0 for
// end of file).
std::expected<std::optional<Message>, int> recv_message(int sock) {
  Message m;
  std::string buf(keeper::kMaxMessage, '\0');
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = retry_eintr([&] { return ::recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC); });
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
  if (n < 0) return std::unexpected(errno);
  // A received descriptor is taken into m before the length checks, so the error returns below
  // close it instead of leaking it.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      m.fd.reset(fd);
    }
  }
  // The keeper's messages each carry at least a header, so a zero-length read on this packet
  // socket means that the other end is closed.
  if (n == 0) return std::unexpected(0);
  if (static_cast<size_t>(n) < sizeof m.h) return std::unexpected(EPROTO);
  std::memcpy(&m.h, buf.data(), sizeof m.h);
  m.tail = buf.substr(sizeof m.h, static_cast<size_t>(n) - sizeof m.h);
  return std::optional<Message>(std::move(m));
}

std::string stage_failure_desc(int err) { return os_error_text(err); }

}  // namespace

// A wait status of 0x0100 becomes code 1, and a status of 9 becomes signal 9. At most one of the
// two is set.
ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

// Closing the socket is the order to end the tree: the keeper reads end of file, kills everything
// below it and exits. The keeper is the launcher thread's child, so its pidfd goes there to be
// reaped; an empty pidfd is ignored.
void close_job_handle(JobHolder& job) {
  job.keeper.reset();
  launcher::adopt(std::move(job.keeper_pidfd));
  job.label.clear();
}

// Destroying first releases the old process just as the destructor would, so assigning over a
// contained process ends its tree. Without the self check the object would be rebuilt from its own
// destroyed members.
AgentProcess& AgentProcess::operator=(AgentProcess&& o) noexcept {
  if (this != &o) {
    this->~AgentProcess();
    new (this) AgentProcess(std::move(o));
  }
  return *this;
}

AgentProcess::~AgentProcess() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (job_.keeper || job_.keeper_pidfd) {
    close_job_handle(job_);
    // The exit status of a contained program belongs to the keeper, so handing this pidfd to the
    // launcher for waitid would be wrong; closing it is enough.
    pidfd_.reset();  // not our child: the keeper reaps it
  } else if (pidfd_ && !program_gone_) {
    launcher::adopt(std::move(pidfd_));  // a detached child runs on; reap it once it ends
  }
}

// Exit and kill reports arrive on the keeper's socket, so that is what to poll. Once the keeper is
// gone the socket stays readable at end of file and a poll loop would spin on it, so the program's
// pidfd takes over.
int AgentProcess::wait_fd() const {
  if (job_.keeper && !keeper_gone_) return job_.keeper.get();
  return pidfd_.get();
}

// Reads messages until none is waiting and stores what they say in the exit and kill fields.
// Messages queued before the keeper ended are still handled, because end of file comes after them.
// A receive error also marks the keeper as gone, and that mark stays.
void AgentProcess::pump() {
  if (!job_.keeper || keeper_gone_) return;
  for (;;) {
    auto m = recv_message(job_.keeper.get());
    if (!m) {
      keeper_gone_ = true;
      return;
    }
    if (!*m) return;
    auto& msg = **m;
    switch (static_cast<keeper::Kind>(msg.h.kind)) {
      case keeper::Kind::Exited:
        exit_ = ExitStatus::from_wait_status(msg.h.a);
        break;
      case keeper::Kind::Killed:
        kill_done_ = true;
        kill_error_ = msg.h.b;
        break;
      default:
        break;
    }
  }
}

ProcessResult<bool> AgentProcess::step_wait() {
  if (exit_) return true;
  if (job_.keeper) {
    pump();
    if (exit_) return true;
    if (!keeper_gone_) return false;
    // The keeper ended without reporting (it was killed): its parent-death signal has
    // killed the program; the status itself is lost.
    auto gone = has_exited(pidfd_.get());
    if (!gone) return std::unexpected(gone.error());
    // An ExitStatus with neither code nor signal means ended, outcome unknown. It still counts as
    // an exit, so later calls return true at once.
    if (*gone) exit_ = ExitStatus{};
    return exit_.has_value();
  }
  if (!pidfd_) return io_errno(ECHILD);
  // With WNOHANG, waitid also returns 0 when the child is still running; the zeroed si_pid is what
  // tells the two apart. A successful call reaps the child, so program_gone_ must be set to keep
  // the destructor from passing it to the launcher.
  siginfo_t si{};
  int r = retry_eintr([&] {
    return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &si, WEXITED | WNOHANG);
  });
  if (r < 0) return io_errno(errno);
  if (si.si_pid == 0) return false;
  program_gone_ = true;
  ExitStatus s;
  // si_status holds the exit code for CLD_EXITED and the signal number for a child that was killed
  // or dumped core.
  if (si.si_code == CLD_EXITED) s.code = si.si_status;
  else s.signal = si.si_status;
  exit_ = s;
  return true;
}

// Asks for the kill without waiting for it. In contained mode the request is sent even when the
// program has already exited, since its descendants may still run. In raw mode the signal goes to
// the program alone, and ESRCH counts as success because the target has ended.
ProcessResult<void> AgentProcess::begin_kill() {
  kill_done_ = false;
  kill_error_ = 0;
  if (job_.keeper) {
    pump();
    if (keeper_gone_) return job_error(kStepTerminate, os_error_text(EPIPE));
    keeper::Header h{static_cast<uint32_t>(keeper::Kind::Kill), 0, 0, 0, 0};
    ssize_t n = retry_eintr([&] { return ::send(job_.keeper.get(), &h, sizeof h, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (n < 0) return job_error(kStepTerminate, os_error_text(errno));
    return {};
  }
  if (exit_) return {};
  if (!pidfd_) return io_errno(ECHILD);
  if (::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) return io_errno(errno);
  return {};
}

ProcessResult<bool> AgentProcess::step_kill() {
  if (job_.keeper) {
    pump();
    // The keeper's answer is looked at before keeper_gone_, so a keeper that reported and then
    // ended still counts by its report, not as a broken pipe.
    if (kill_done_ && kill_error_ != 0) return job_error(kStepTerminate, os_error_text(kill_error_));
    if (kill_done_) return true;  // the keeper reports the program's exit before this
    if (keeper_gone_) return job_error(kStepTerminate, os_error_text(EPIPE));
    return false;
  }
  return step_wait();
}

// The state is checked before the deadline, so even a bound of 0 makes one real check, and an exit
// seen just after the deadline is still returned. A timeout changes nothing; the caller may wait
// again.
ProcessResult<ExitStatus> AgentProcess::wait(std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  for (;;) {
    auto done = step_wait();
    if (!done) return std::unexpected(done.error());
    if (*done) return *exit_;
    if (Clock::now() >= deadline) return timeout_error();
    if (poll_until(wait_fd(), deadline) < 0) return io_errno(errno);
  }
}

// One deadline covers the whole wait. A timeout does not take the kill back: a keeper that has
// received the request goes on killing.
ProcessResult<void> kill_and_wait(AgentProcess& p, std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  if (auto r = p.begin_kill(); !r) return r;
  for (;;) {
    auto done = p.step_kill();
    if (!done) return std::unexpected(done.error());
    if (*done) return {};
    if (Clock::now() >= deadline) return timeout_error();
    if (poll_until(p.wait_fd(), deadline) < 0) return io_errno(errno);
  }
}

// Only the exact text 1 selects the raw path; an unset variable, 0 or true does not.
bool raw_spawn_requested(std::optional<std::string_view> value) { return value && *value == "1"; }

void set_job_keeper_executable(std::string path) {
  std::lock_guard lk(g_keeper_mu);
  g_keeper_exe = std::move(path);
}

std::string job_keeper_executable() {
  std::lock_guard lk(g_keeper_mu);
  // A copy is returned under the lock, so the caller's string stays valid when the path is changed
  // later.
  return g_keeper_exe;
}

ProcessResult<AgentProcess> spawn_agent(const SpawnRequest& req, const ProcessTimings& timings) {
  const char* v = std::getenv(std::string(kRawSpawnVariable).c_str());
  if (raw_spawn_requested(v ? std::optional<std::string_view>(v) : std::nullopt)) return spawn_raw(req, timings);
  return spawn_contained(req, timings);
}

// Checks the request first, so a bad one fails before a descriptor or process is made. The
// keeper's decoder would refuse a NUL too, but that would come back as a job error; here it
// becomes a spawn error naming the program.
ProcessResult<AgentProcess> spawn_contained(const SpawnRequest& req, const ProcessTimings& timings) {
  auto env = merged_env(req);
  if (!env) return spawn_error(fmt::format("{}: {}", req.executable, os_error_text(env.error())));
  auto exe = resolve_program(req.executable, *env);
  if (!exe) return spawn_error(fmt::format("{}: {}", req.executable, os_error_text(exe.error())));
  for (auto& a : req.args)
    if (has_nul(a)) return spawn_error(fmt::format("{}: {}", req.executable, os_error_text(EINVAL)));
  if (has_nul(req.cwd)) return spawn_error(fmt::format("{}: {}", req.executable, os_error_text(EINVAL)));

  keeper::Request kr;
  kr.rescan_ms = static_cast<uint32_t>(std::max<int64_t>(1, timings.keeper_rescan.count()));
  kr.executable = *exe;
  kr.cwd = req.cwd;
  // argv[0] stays as the caller wrote it, while kr.executable holds the resolved path: for sh the
  // program sees sh even when /usr/bin/sh is run.
  kr.argv.push_back(req.executable);
  kr.argv.insert(kr.argv.end(), req.args.begin(), req.args.end());
  kr.env = std::move(*env);

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
    return job_error(kStepCreate, os_error_text(errno));
  unique_fd shell_end(sv[0]), keeper_end(sv[1]);
  ::fcntl(shell_end.get(), F_SETFL, ::fcntl(shell_end.get(), F_GETFL) | O_NONBLOCK);
  auto pipes = make_pipes();
  if (!pipes) return job_error(kStepCreate, os_error_text(pipes.error()));
  unique_fd request(::memfd_create("dravik-job-request", MFD_CLOEXEC));
  if (!request) return job_error(kStepCreate, os_error_text(errno));
  if (auto ec = write_all(request.get(), keeper::encode_request(kr)); ec)
    return job_error(kStepCreate, os_error_text(ec.value()));
  // The keeper's duplicate shares this file offset. Without the rewind it would start reading at
  // the end and get an empty request.
  if (::lseek(request.get(), 0, SEEK_SET) != 0) return job_error(kStepCreate, os_error_text(errno));

  launcher::Plan plan;
  plan.path = job_keeper_executable();
  // The pid lets the keeper check, after arming its parent-death signal, that its parent is still
  // this shell; if the shell ended earlier, that signal would never come.
  plan.argv = {plan.path, std::string(kJobKeeperArg), std::to_string(::getpid())};
  // The keeper runs with the shell's own environment; the merged one for the program travels
  // inside the request.
  for (char** e = environ; e && *e; ++e) plan.env.emplace_back(*e);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  unique_fd null_fd(devnull);
  if (!null_fd) return job_error(kStepCreate, os_error_text(errno));
  plan.fds = {{null_fd.get(), 0},
              {null_fd.get(), 1},
              {STDERR_FILENO, 2},
              {keeper_end.get(), keeper::kSocketFd},
              {request.get(), keeper::kRequestFd},
              {pipes->in_r.get(), keeper::kStdinFd},
              {pipes->out_w.get(), keeper::kStdoutFd},
              {pipes->err_w.get(), keeper::kStderrFd}};
  plan.close_from = keeper::kFirstFreeFd;
  plan.own_process_group = true;  // terminal signals meant for the shell do not reach it

  // Taken before the launch, so starting the keeper and hearing from it share one budget: if the
  // launch uses 300 ms of 1000, 700 ms are left for the first message.
  auto deadline = Clock::now() + timings.keeper_start;
  auto launched = launcher::launch(plan, timings.keeper_start);
  if (!launched) return job_error(kStepCreate, os_error_text(launched.error()));
  // These copies must go once the keeper has its own. A kept keeper_end would hide the keeper's
  // death, since end of file comes only after the last copy closes; out_w and err_w would do the
  // same to the program's output, and a kept in_r would hide that nobody reads its input.
  keeper_end.reset();
  request.reset();
  pipes->in_r.reset();
  pipes->out_w.reset();
  pipes->err_w.reset();

  // From here job owns the keeper, and failures leave through fail, which closes the socket and
  // hands over the pidfd for reaping.
  JobHolder job{"", std::move(shell_end), std::move(launched->pidfd)};
  auto fail = [&](std::unexpected<ProcessError> e) -> ProcessResult<AgentProcess> {
    close_job_handle(job);  // the keeper ends whatever it started
    return e;
  };
  std::optional<Message> first;
  while (!first) {
    auto m = recv_message(job.keeper.get());
    if (!m) {
      if (m.error() == 0) {
        ExitStatus ks{};
        siginfo_t si{};
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(job.keeper_pidfd.get()), &si,
                     WEXITED | WNOHANG) == 0 &&
            si.si_pid != 0) {
          // The keeper has just been reaped, so its pidfd is dropped before fail can pass it to
          // the launcher. If waitid finds no ended child yet, the pidfd stays in job and the text
          // says status unknown.
          job.keeper_pidfd.reset();
          if (si.si_code == CLD_EXITED) ks.code = si.si_status;
          else ks.signal = si.si_status;
        }
        std::string how = ks.code     ? fmt::format("exit code {}", *ks.code)
                          : ks.signal ? fmt::format("signal {}", *ks.signal)
                                      : std::string("status unknown");
        return fail(
            job_error(kStepCreate, fmt::format("job keeper {} ended before the program started ({})", plan.path, how)));
      }
      return fail(job_error(kStepCreate, os_error_text(m.error())));
    }
    if (*m) {
      first = std::move(**m);
      break;
    }
    if (Clock::now() >= deadline) return fail(job_error(kStepCreate, os_error_text(ETIME)));
    if (poll_until(job.keeper.get(), deadline) < 0) return fail(job_error(kStepCreate, os_error_text(errno)));
  }

  auto kind = static_cast<keeper::Kind>(first->h.kind);
  if (kind == keeper::Kind::Failed) {
    int err = first->h.b;
    // Exec and Chdir failures concern the request itself and become spawn errors with the program
    // or folder in the text. Contain and Place become job errors. Identity carries the program's
    // pid in c.
    switch (static_cast<keeper::Stage>(first->h.a)) {
      case keeper::Stage::Exec:
        return fail(spawn_error(fmt::format("{}: {}", req.executable, os_error_text(err))));
      case keeper::Stage::Chdir:
        return fail(spawn_error(fmt::format("工作目录 {}: {}", req.cwd, os_error_text(err))));
      case keeper::Stage::Contain:
        return fail(job_error(kStepLimit, stage_failure_desc(err)));
      case keeper::Stage::Place:
        return fail(job_error(kStepAssign, stage_failure_desc(err)));
      case keeper::Stage::Identity:
        return fail(spawn_error(fmt::format("pid {} 创建时间不可查", first->h.c)));
      default:
        return fail(job_error(kStepCreate, stage_failure_desc(err)));
    }
  }
  if (kind != keeper::Kind::Started || !first->fd || first->h.a <= 0)
    return fail(job_error(kStepAssign, os_error_text(EPROTO)));

  AgentProcess p;
  // The keeper sends an empty tail when the path is too long for one message; the resolved path
  // then stands in.
  p.snapshot_ = make_snapshot(static_cast<uint32_t>(first->h.a), first->h.c, first->tail.empty() ? *exe : first->tail);
  job.label = fmt::format("dravik-runtime-{}", first->h.a);
  p.job_ = std::move(job);
  p.pidfd_ = std::move(first->fd);
  p.stdin_ = std::move(pipes->in_w);
  p.stdout_ = std::move(pipes->out_r);
  p.stderr_ = std::move(pipes->err_r);
  return p;
}

// Starts the program as the launcher thread's direct child, with no keeper: nothing tracks its
// descendants, and a kill reaches only the program. The request checks match spawn_contained, and
// keeper_start serves as the bound for the launch.
ProcessResult<AgentProcess> spawn_raw(const SpawnRequest& req, const ProcessTimings& timings) {
  auto env = merged_env(req);
  if (!env) return spawn_error(fmt::format("{}: {}", req.executable, os_error_text(env.error())));
  auto exe = resolve_program(req.executable, *env);
  if (!exe) return spawn_error(fmt::format("{}: {}", req.executable, os_error_text(exe.error())));
  for (auto& a : req.args)
    if (has_nul(a)) return spawn_error(fmt::format("{}: {}", req.executable, os_error_text(EINVAL)));
  if (has_nul(req.cwd)) return spawn_error(fmt::format("{}: {}", req.executable, os_error_text(EINVAL)));
  auto pipes = make_pipes();
  if (!pipes) return io_errno(pipes.error());

  launcher::Plan plan;
  plan.path = *exe;
  plan.argv.push_back(req.executable);
  plan.argv.insert(plan.argv.end(), req.args.begin(), req.args.end());
  plan.env = std::move(*env);
  plan.cwd = req.cwd;
  plan.fds = {{pipes->in_r.get(), 0}, {pipes->out_w.get(), 1}, {pipes->err_w.get(), 2}};
  plan.close_from = 3;
  auto launched = launcher::launch(plan, timings.keeper_start);
  if (!launched) {
    // posix_spawn reports a working folder it could not enter like a failed exec: tell
    // them apart by the folder itself.
    if (!req.cwd.empty() && ::access(req.cwd.c_str(), X_OK) != 0)
      return spawn_error(fmt::format("工作目录 {}: {}", req.cwd, os_error_text(errno)));
    return spawn_error(fmt::format("{}: {}", req.executable, os_error_text(launched.error())));
  }
  pipes->in_r.reset();
  pipes->out_w.reset();
  pipes->err_w.reset();

  AgentProcess p;
  // Only the pidfd is moved out; launched->pid is a plain number and stays usable below.
  p.pidfd_ = std::move(launched->pidfd);
  p.stdin_ = std::move(pipes->in_w);
  p.stdout_ = std::move(pipes->out_r);
  p.stderr_ = std::move(pipes->err_r);
  p.job_.label = "detached";
  auto stat = read_proc_stat(launched->pid);  // our unreaped child: readable even once it ended
  if (!stat) return spawn_error(fmt::format("pid {} 创建时间不可查", launched->pid));
  auto path = read_executable(launched->pid);
  p.snapshot_ = make_snapshot(static_cast<uint32_t>(launched->pid), stat->start_ticks, path ? *path : *exe);
  return p;
}

}  // namespace dravik::rt::process
