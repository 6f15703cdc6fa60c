// The running instance's listener against peers of the same user that stall or give
// up: stalled connections hold only themselves, and a hand-off whose sender went away
// before its acknowledgement is not carried out.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <mirel/single_instance.hpp>

namespace {

namespace fs = std::filesystem;
namespace si = mirel::single_instance;
using namespace std::chrono_literals;

// Shared by the listener's message handler and the test body; mu guards msgs, and the handler
// notifies cv after each push.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<si::Message> msgs;
  // Returns true as soon as at least n messages are there, so extra ones need their own check.
  // After 30 seconds it gives up and returns false. The lock is released on return, so callers
  // lock mu again before reading msgs.
  bool wait_for_count(size_t n) {
    std::unique_lock g(mu);
    return cv.wait_for(g, 30s, [&] { return msgs.size() >= n; });
  }
};

struct SingleInstanceStall : ::testing::Test {
  fs::path dir;
  // The process id keeps test processes that run at the same time on separate names, here and in
  // the folder below.
  std::string id = "stall-test-" + std::to_string(::getpid());
  void SetUp() override {
    dir = fs::path(::testing::TempDir()) / ("si-stall-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Leaves mode 0700: group and others get no access to the runtime folder.
    fs::permissions(dir, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Returns a connected descriptor that the caller must close, or -1. The address starts zeroed
  // and the copy stops one byte short of sun_path, so the path stays terminated.
  int connect_raw(const fs::path& sock) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
};

TEST_F(SingleInstanceStall, StalledPeersDoNotHoldUpASecondStart) {
  si::Options o;
  o.log = [](std::string_view) {};
  auto primary = si::acquire_or_forward(id, {"/bin/dravik"}, "/", o);
  ASSERT_TRUE(primary && primary->role == si::Role::Primary);
  Received got;
  // The first callback runs each task on the spot, on whichever thread posts it, so the handler
  // locks got.mu itself.
  primary->listener->start([](std::function<void()> fn) { fn(); },
                           [&](si::Message m) {
                             std::lock_guard g(got.mu);
                             got.msgs.push_back(std::move(m));
                             got.cv.notify_all();
                           });

  // Same-user peers that connect and send nothing, or half a message, and wait.
  std::vector<int> stalled;
  for (int i = 0; i < 6; ++i) {
    int fd = connect_raw(primary->listener->socket_path());
    ASSERT_GE(fd, 0);
    // Odd rounds (1, 3, 5) send the first 9 bytes of a message, even ones nothing. The negation
    // quiets the unused-result warning; a failed write still leaves a stalled peer.
    if (i % 2) (void)!::write(fd, "{\"argv\":[", 9);
    stalled.push_back(fd);
  }
  // A normal second start is taken at once, within its own time limit.
  auto second = si::acquire_or_forward(id, {"/bin/dravik", "--flag"}, "/work", o);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->role, si::Role::Forwarded);
  ASSERT_TRUE(got.wait_for_count(1));
  {
    std::lock_guard g(got.mu);
    EXPECT_EQ(got.msgs[0].argv, (std::vector<std::string>{"/bin/dravik", "--flag"}));
    EXPECT_EQ(got.msgs[0].cwd, "/work");
  }
  // Closed only now, so all six were still stalled while the second start was served.
  for (int fd : stalled) ::close(fd);
}

TEST_F(SingleInstanceStall, HandOffWhoseSenderLeftBeforeTheAcknowledgementIsNotCarriedOut) {
  std::mutex log_mu;
  std::vector<std::string> log;
  si::Options o;
  // The same options go to both starts and the listener may log from another thread, hence the
  // mutex. It and log are declared before primary and so outlive it.
  o.log = [&](std::string_view l) {
    std::lock_guard g(log_mu);
    log.emplace_back(l);
  };
  auto primary = si::acquire_or_forward(id, {"/bin/dravik"}, "/", o);
  ASSERT_TRUE(primary && primary->role == si::Role::Primary);
  Received got;
  primary->listener->start([](std::function<void()> fn) { fn(); },
                           [&](si::Message m) {
                             std::lock_guard g(got.mu);
                             got.msgs.push_back(std::move(m));
                             got.cv.notify_all();
                           });

  // A whole message, then the sender is gone before any answer could reach it.
  int fd = connect_raw(primary->listener->socket_path());
  ASSERT_GE(fd, 0);
  // Complete and well formed, so the sender's absence is the only reason left to drop it.
  std::string msg = R"({"argv":["/bin/dravik","--quit"],"cwd":"/"})";
  ASSERT_EQ(::write(fd, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
  ::close(fd);
  // A later hand-off is delivered; messages are delivered in order, so the abandoned
  // one would have come first.
  auto second = si::acquire_or_forward(id, {"/bin/dravik", "later"}, "/", o);
  ASSERT_TRUE(second) << second.error().text;
  ASSERT_TRUE(got.wait_for_count(1));
  std::lock_guard g(got.mu);
  // The wait ends at one or more messages, so the exact count is checked separately. Had the
  // abandoned hand-off been delivered, its --quit arguments would sit in msgs[0].
  ASSERT_EQ(got.msgs.size(), 1u);
  EXPECT_EQ(got.msgs[0].argv, (std::vector<std::string>{"/bin/dravik", "later"}));
  std::lock_guard lg(log_mu);
  bool noted = false;
  // Searches every line, since other log lines may come before or after the expected one.
  for (auto& l : log) noted |= l.find("went away before the acknowledgement") != std::string::npos;
  EXPECT_TRUE(noted);
}

TEST_F(SingleInstanceStall, DeeplyNestedMessageIsDroppedAlone) {
  std::mutex log_mu;
  std::vector<std::string> log;
  si::Options o;
  o.log = [&](std::string_view l) {
    std::lock_guard g(log_mu);
    log.emplace_back(l);
  };
  auto primary = si::acquire_or_forward(id, {"/bin/dravik"}, "/", o);
  ASSERT_TRUE(primary && primary->role == si::Role::Primary);
  Received got;
  primary->listener->start([](std::function<void()> fn) { fn(); },
                           [&](si::Message m) {
                             std::lock_guard g(got.mu);
                             got.msgs.push_back(std::move(m));
                             got.cv.notify_all();
                           });
  int fd = connect_raw(primary->listener->socket_path());
  ASSERT_GE(fd, 0);
  // argv and cwd are valid, so only the extra key x can cause the refusal: the object plus 100000
  // arrays makes 100001 levels, far over the 256 named in the log line.
  std::string deep = R"({"argv":[],"cwd":"/","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  ASSERT_EQ(::write(fd, deep.data(), deep.size()), static_cast<ssize_t>(deep.size()));
  ::shutdown(fd, SHUT_WR);
  char buf[8];
  // Blocks until the listener closes its end. Zero means a plain end of stream; an answer would
  // give a positive count and a reset -1.
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0);  // no acknowledgement
  ::close(fd);
  auto second = si::acquire_or_forward(id, {"/bin/dravik", "ok"}, "/", o);
  ASSERT_TRUE(second) << second.error().text;
  // Delivery of this ordinary hand-off shows the listener still works after dropping the nested
  // one.
  ASSERT_TRUE(got.wait_for_count(1));
  std::lock_guard lg(log_mu);
  bool noted = false;
  for (auto& l : log) noted |= l.find("JSON 嵌套超过 256 层") != std::string::npos;
  EXPECT_TRUE(noted);
}

}  // namespace
