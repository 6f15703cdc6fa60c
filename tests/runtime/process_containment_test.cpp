// Containment: a contained program and everything it starts end together — on
// kill_and_wait, when the process object is dropped, and when the owning process is
// killed outright — and not when the thread that started it ends.
#include <signal.h>
#include "process/pidfd.hpp"

#include <atomic>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "process/async.hpp"
#include "../fixtures/process/support.hpp"

namespace {

using namespace proc_test;
namespace asio = boost::asio;

// The three processes of the tree fixture, held by pidfds so a reused id is never
// mistaken for one of them.
struct Tree {
  std::map<std::string, pid_t> pids;
  std::map<std::string, proc::unique_fd> fds;

  static Tree from_output(int out_fd) {
    Tree t;
    t.pids = roles(read_lines(out_fd, 3));
    for (auto& [role, pid] : t.pids) {
      auto fd = proc::open_pidfd(pid);
      if (fd) t.fds[role] = std::move(*fd);
    }
    return t;
  }
  bool complete() const {
    return fds.size() == 3 && fds.count("program") && fds.count("child") && fds.count("grandchild");
  }
  // True once every process of the tree has ended (within the bound).
  bool all_gone(std::chrono::milliseconds bound = kBound) const {
    for (auto& [role, fd] : fds)
      if (!proc::wait_exited(fd.get(), bound)) return false;
    return true;
  }
  bool any_gone() const {
    for (auto& [role, fd] : fds)
      if (*proc::has_exited(fd.get())) return true;
    return false;
  }
};

class Containment : public ::testing::Test {
 protected:
  void SetUp() override { use_test_keeper(); }
  proc::SpawnRequest tree_request() { return {"/bin/sh", {fixture("tree.sh")}, "", {}}; }
};

TEST_F(Containment, KillAndWaitEndsTheProgramItsChildAndASetsidGrandchild) {
  auto p = proc::spawn_contained(tree_request());
  ASSERT_TRUE(p) << p.error().display();
  auto out = p->take_stdout();
  auto tree = Tree::from_output(out.get());
  ASSERT_TRUE(tree.complete());
  EXPECT_EQ(tree.pids["program"], static_cast<pid_t>(p->pid()));
  EXPECT_FALSE(tree.any_gone());

  auto k = proc::kill_and_wait(*p, kBound);
  ASSERT_TRUE(k) << k.error().display();
  // kill_and_wait returns only once nothing of the tree is left.
  for (auto& [role, fd] : tree.fds) EXPECT_TRUE(*proc::has_exited(fd.get())) << role;
  EXPECT_EQ(p->exit_status()->signal, SIGKILL);
}

TEST_F(Containment, DroppingTheProcessEndsTheTree) {
  std::optional<proc::AgentProcess> p;
  {
    auto started = proc::spawn_contained(tree_request());
    ASSERT_TRUE(started) << started.error().display();
    p.emplace(std::move(*started));
  }
  auto out = p->take_stdout();
  auto tree = Tree::from_output(out.get());
  ASSERT_TRUE(tree.complete());
  p.reset();
  EXPECT_TRUE(tree.all_gone());
}

TEST_F(Containment, KillingTheOwnerWithSigkillEndsTheTree) {
  // The owner is a process of its own (the shell's role) holding the keeper's socket.
  auto owner = proc::spawn_raw({PROCESS_KEEPER_HOST, {"own", "/bin/sh", fixture("tree.sh")}, "", {}});
  ASSERT_TRUE(owner) << owner.error().display();
  auto out = owner->take_stdout();
  auto tree = Tree::from_output(out.get());
  ASSERT_TRUE(tree.complete()) << read_all(owner->take_stderr().get(), 1s);
  EXPECT_FALSE(tree.any_gone());

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::pidfd_send_signal(owner->pidfd(), SIGKILL, nullptr, 0), 0);
  EXPECT_TRUE(tree.all_gone());
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  RecordProperty("tree_gone_ms", static_cast<int>(took.count()));
  auto st = owner->wait(kBound);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
}

TEST_F(Containment, ProgramOutlivesTheThreadThatStartedIt) {
  std::optional<proc::AgentProcess> p;
  std::thread([&] {
    auto started = proc::spawn_contained({"/bin/cat", {}, "", {}});
    if (started) p.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(p);
  // A parent-death signal tied to that thread would have ended the keeper and the
  // program by now; the program must still answer.
  auto st = p->wait(300ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is_timeout());
  auto in = p->take_stdin();
  auto out = p->take_stdout();
  ASSERT_FALSE(proc::write_all(in.get(), "ping\n"));
  EXPECT_EQ(read_lines(out.get(), 1), "ping\n");
  in.reset();
  auto done = p->wait(kBound);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(done->code, 0);
}

TEST_F(Containment, CoroutinesWaitWithoutBlockingTheirThread) {
  asio::io_context io;  // one thread: a blocking wait would starve the other coroutine
  std::optional<proc::AgentProcess> cat, sleeper;
  auto a = proc::spawn_contained({"/bin/cat", {}, "", {}});
  auto b = proc::spawn_raw({"/bin/sleep", {"1000"}, "", {}});
  ASSERT_TRUE(a && b);
  cat.emplace(std::move(*a));
  sleeper.emplace(std::move(*b));
  auto cat_in = cat->take_stdin();

  std::optional<dravik::rt::ProcessResult<proc::ExitStatus>> cat_exit;
  std::optional<dravik::rt::ProcessResult<proc::ExitStatus>> sleeper_short_wait;
  std::optional<dravik::rt::ProcessResult<void>> sleeper_kill;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { cat_exit = co_await proc::async_wait(*cat, kBound); }, asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        sleeper_short_wait = co_await proc::async_wait(*sleeper, 50ms);
        sleeper_kill = co_await proc::async_kill_and_wait(*sleeper, kBound);
        cat_in.reset();  // ends cat, whose wait is pending on the same thread
      },
      asio::detached);
  io.run();

  ASSERT_TRUE(cat_exit && *cat_exit) << (cat_exit ? cat_exit->error().display() : "no result");
  EXPECT_EQ((*cat_exit)->code, 0);
  ASSERT_TRUE(sleeper_short_wait && !*sleeper_short_wait);
  EXPECT_TRUE(sleeper_short_wait->error().is_timeout());
  ASSERT_TRUE(sleeper_kill && *sleeper_kill);
  EXPECT_EQ(sleeper->exit_status()->signal, SIGKILL);
}

TEST_F(Containment, CoroutineKillEndsAContainedTree) {
  auto p = proc::spawn_contained(tree_request());
  ASSERT_TRUE(p) << p.error().display();
  auto out = p->take_stdout();
  auto tree = Tree::from_output(out.get());
  ASSERT_TRUE(tree.complete());
  asio::io_context io;
  std::optional<dravik::rt::ProcessResult<void>> r;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { r = co_await proc::async_kill_and_wait(*p, kBound); }, asio::detached);
  io.run();
  ASSERT_TRUE(r && *r) << (r ? r->error().display() : "no result");
  for (auto& [role, fd] : tree.fds) EXPECT_TRUE(*proc::has_exited(fd.get())) << role;
}

}  // namespace
