#include "process/launcher.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include "process/pidfd.hpp"
#include <sys/wait.h>
#include <unistd.h>
#include <linux/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/io.hpp"
#include "process/identity.hpp"

namespace dravik::rt::process::launcher {

namespace {

struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  std::expected<Launched, int> result = std::unexpected(EAGAIN);
};

class Thread {
 public:
  Thread() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { loop(); }) {}
  // The thread is woken through its eventfd, ends after the tasks in hand and is joined.
  ~Thread() {
    stop_.store(true);
    wake();
    thread_.join();
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  void post(std::function<void()> task) {
    {
      std::lock_guard lk(mu_);
      tasks_.push_back(std::move(task));
    }
    wake();
  }

  void adopt(unique_fd fd) {
    if (!fd) return;
    auto shared = std::make_shared<unique_fd>(std::move(fd));
    post([this, shared] { reaping_.push_back(std::move(*shared)); });
  }

 private:
  void wake() {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  void loop() {
    while (!stop_.load()) {
      std::vector<pollfd> p;
      p.push_back({wake_.get(), POLLIN, 0});
      for (auto& fd : reaping_) p.push_back({fd.get(), POLLIN, 0});
      if (::poll(p.data(), p.size(), -1) < 0 && errno != EINTR) continue;
      uint64_t n;
      while (::read(wake_.get(), &n, sizeof n) > 0) {
      }
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lk(mu_);
        tasks.swap(tasks_);
      }
      for (auto& t : tasks) t();
      for (size_t i = 1; i < p.size(); ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
        siginfo_t si{};
        int r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(p[i].fd), &si, WEXITED | WNOHANG);
        if ((r == 0 && si.si_pid != 0) || (r < 0 && errno != EINTR)) {
          std::erase_if(reaping_, [&](const unique_fd& f) { return f.get() == p[i].fd; });
        }
      }
    }
  }

  unique_fd wake_;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  std::vector<unique_fd> reaping_;  // touched by the launcher thread only
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: starts once everything it uses exists
};

// Made on first use. The shell ends with _exit, so there the thread lasts as long as the
// process; a program that returns from main stops and joins it among its static
// destructors.
Thread& thread() {
  static Thread t;
  return t;
}

std::expected<Launched, int> spawn_now(const Plan& plan) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t& fa;
    posix_spawnattr_t& attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(&fa);
      posix_spawnattr_destroy(&attr);
    }
  } cleanup{fa, attr};

  // Sources are first moved above every target number so no dup2 overwrites another's
  // source.
  int highest = plan.close_from;
  for (auto& [src, dst] : plan.fds) highest = std::max(highest, dst + 1);
  std::vector<unique_fd> high;
  for (auto& [src, dst] : plan.fds) {
    auto d = dup_cloexec(src, highest);
    if (!d) return std::unexpected(d.error().value());
    posix_spawn_file_actions_adddup2(&fa, d->get(), dst);
    high.push_back(std::move(*d));
  }
  if (!plan.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, plan.cwd.c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, plan.close_from);

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (plan.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv, envp;
  for (auto& a : plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, plan.path.c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(rc);
  // The child is ours and not yet reaped, so its id cannot have been reused.
  auto fd = open_pidfd(pid);
  if (!fd) {
    ::kill(pid, SIGKILL);
    int status;
    retry_eintr([&] { return ::waitpid(pid, &status, 0); });
    return std::unexpected(fd.error().value());
  }
  return Launched{pid, std::move(*fd)};
}

}  // namespace

std::expected<Launched, int> launch(const Plan& plan, std::chrono::milliseconds bound) {
  auto pending = std::make_shared<Pending>();
  auto copy = std::make_shared<Plan>(plan);
  thread().post([pending, copy] {
    auto r = spawn_now(*copy);
    std::lock_guard lk(pending->mu);
    if (pending->abandoned) {
      // The caller has reported a failure already: nothing it started may stay behind.
      if (r) {
        ::pidfd_send_signal(r->pidfd.get(), SIGKILL, nullptr, 0);
        thread().adopt(std::move(r->pidfd));
      }
      return;
    }
    pending->done = true;
    pending->result = std::move(r);
    pending->cv.notify_all();
  });
  std::unique_lock lk(pending->mu);
  if (!pending->cv.wait_for(lk, bound, [&] { return pending->done; })) {
    pending->abandoned = true;
    return std::unexpected(ETIME);
  }
  return std::move(pending->result);
}

void adopt(unique_fd pidfd) { thread().adopt(std::move(pidfd)); }

}  // namespace dravik::rt::process::launcher
