// The power monitor against python-dbusmock's logind on a private bus that stands in
// for the system bus, and without any bus at all.
#include "app/power_monitor.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/second_instance.hpp"

extern char** environ;

namespace dravik {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerIface = "org.freedesktop.login1.Manager";
// dbusmock's control interface, offered next to logind's own: AddSession and EmitSignal go through
// it.
constexpr const char* kMockIface = "org.freedesktop.DBus.Mock";

// Starts a program with the parent's environment plus extra_env and returns its pid, or -1 when
// fork fails. Standard output goes to out_fd, or to /dev/null when that is negative.
pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& extra_env, int out_fd) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (auto& e : extra_env) env.push_back(e);
  // Both pointer arrays are built before fork, so the child allocates nothing and goes straight to
  // execve. They point into args and env, which must not change from here on.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(out_fd >= 0 ? out_fd : devnull, 1);
    ::dup2(devnull, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// A message bus with logind's mock on it, for the whole suite.
class MockLogind : public ::testing::Test {
 protected:
  static inline pid_t bus_pid = -1, mock_pid = -1;
  static inline std::string address;
  static inline GDBusConnection* client = nullptr;

  // Returns a reference the caller must release, or null on failure, with the reason in err if one
  // was passed.
  static GVariant* call(const char* path, const char* iface, const char* method, GVariant* params,
                        GError** err = nullptr) {
    return g_dbus_connection_call_sync(client, kLogind, path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                       10000, nullptr, err);
  }
  // A fatal assertion here ends just this helper; its caller runs on with the failure recorded.
  static void call_ok(const char* path, const char* iface, const char* method, GVariant* params) {
    GError* err = nullptr;
    GVariant* v = call(path, iface, method, params, &err);
    ASSERT_NE(v, nullptr) << method << ": " << (err ? err->message : "");
    g_variant_unref(v);
  }

  // The order matters: the bus must print its address before the mock and the client can be
  // pointed at it, and logind's name needs an owner before the first AddSession call.
  static void SetUpTestSuite() {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    bus_pid = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, pipefd[1]);
    ::close(pipefd[1]);
    // Reads up to the newline, since the running daemon keeps its end of the pipe open and waiting
    // for end of file would block.
    std::string line;
    char c;
    while (::read(pipefd[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(pipefd[0]);
    ASSERT_FALSE(line.empty()) << "dbus-daemon gave no address";
    address = line;

    mock_pid = spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"},
                     {"DBUS_SYSTEM_BUS_ADDRESS=" + address}, -1);

    GError* err = nullptr;
    // The message-bus flag makes GLib register with the daemon, which gives this connection the
    // unique name that forge_sleep_signal compares with.
    client = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    ASSERT_NE(client, nullptr) << (err ? err->message : "");
    // Wait until the mock owns logind's name (python3-dbusmock must be installed).
    auto end = std::chrono::steady_clock::now() + 30s;
    // Asks about every 50 ms for some 30 s. A failed call leaves has at FALSE and counts as not
    // there yet.
    for (;;) {
      GVariant* v = g_dbus_connection_call_sync(client, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kLogind),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      gboolean has = FALSE;
      if (v) {
        g_variant_get(v, "(b)", &has);
        g_variant_unref(v);
      }
      if (has) break;
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "logind mock did not appear (python3-dbusmock installed?)";
      std::this_thread::sleep_for(50ms);
    }
    // Our session and another user's.
    call_ok(kManagerPath, kMockIface, "AddSession", g_variant_new("(ssusb)", "c1", "seat0", 1000u, "tester", TRUE));
    call_ok(kManagerPath, kMockIface, "AddSession", g_variant_new("(ssusb)", "c2", "seat0", 1001u, "other", TRUE));
  }

  static void TearDownTestSuite() {
    if (client) {
      g_dbus_connection_close_sync(client, nullptr, nullptr);
      g_object_unref(client);
      client = nullptr;
    }
    // The pid check matters: kill(-1, ...) would signal every process this user may signal. The
    // mock stops before the bus it is connected to, and waitpid reaps the child.
    for (pid_t p : {mock_pid, bus_pid})
      if (p > 0) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
  }

  // Frames the monitor sends towards the engine.
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu, as the hook from sender() may append from the monitor's thread while
  // wait_frames reads on the test's.
  std::vector<json> frames;

  void SetUp() override {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ::unsetenv("XDG_SESSION_ID");
  }

  // Returns a copy of the frames once n have arrived. After 20 s it returns what there is, so a
  // missing frame becomes a failed comparison and not a hang.
  std::vector<json> wait_frames(size_t n) {
    std::unique_lock g(mu);
    cv.wait_for(g, 20s, [&] { return frames.size() >= n; });
    return frames;
  }

  // Has the mock itself send PrepareForSleep: true before sleeping, false after waking. EmitSignal
  // takes an array of variants, so the boolean is wrapped in one and "@av" passes the ready-made
  // array.
  static void emit_sleep(bool start) {
    GVariant* args[] = {g_variant_new_variant(g_variant_new_boolean(start))};
    call_ok(kManagerPath, kMockIface, "EmitSignal",
            g_variant_new("(sss@av)", kManagerIface, "PrepareForSleep", "b",
                          g_variant_new_array(G_VARIANT_TYPE_VARIANT, args, 1)));
  }
  static void session_call(const char* id, const char* method) {
    std::string path = std::string("/org/freedesktop/login1/session/") + id;
    call_ok(path.c_str(), "org.freedesktop.login1.Session", method, nullptr);
  }

  // Someone else on the bus claims to be logind: broadcast, and addressed to every
  // other connection.
  static void forge_sleep_signal() {
    g_dbus_connection_emit_signal(client, nullptr, kManagerPath, kManagerIface, "PrepareForSleep",
                                  g_variant_new("(b)", TRUE), nullptr);
    GVariant* owner = g_dbus_connection_call_sync(
        client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", kLogind), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(owner, nullptr);
    const char* owner_name = nullptr;
    g_variant_get(owner, "(&s)", &owner_name);
    // Copied because "&s" points into owner, which is released next.
    std::string mock_name = owner_name;
    g_variant_unref(owner);
    GVariant* names = g_dbus_connection_call_sync(client, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(names, nullptr);
    GVariantIter* it = nullptr;
    const char* name = nullptr;
    g_variant_get(names, "(as)", &it);
    while (g_variant_iter_loop(it, "&s", &name)) {
      // Skips well-known names, the mock and this connection; the monitor's connection is among
      // those left.
      if (name[0] != ':' || mock_name == name || std::string(g_dbus_connection_get_unique_name(client)) == name)
        continue;
      // A signal addressed to a unique name is delivered without a match rule, so the receiving
      // side has to drop it by its sender.
      g_dbus_connection_emit_signal(client, name, kManagerPath, kManagerIface, "PrepareForSleep",
                                    g_variant_new("(b)", TRUE), nullptr);
      std::string path = "/org/freedesktop/login1/session/c1";
      g_dbus_connection_emit_signal(client, name, path.c_str(), "org.freedesktop.login1.Session", "Lock", nullptr,
                                    nullptr);
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
    g_dbus_connection_flush_sync(client, nullptr, nullptr);
  }

  // Sends a frame as the engine link would: recorded here.
  SendFrameHook sender() {
    // The hook keeps a pointer to the fixture, so a monitor using it must have ended before the
    // fixture goes.
    return [this](const json& f) -> std::expected<void, std::string> {
      std::lock_guard g(mu);
      frames.push_back(f);
      cv.notify_all();
      return {};
    };
  }

  // A monitor on a thread of its own. Its callback holds this object's address, so the object must
  // stay where it was built.
  struct Running {
    mirel::power::Monitor monitor;
    SendFrameHook send;
    std::promise<bool> ready;
    std::thread thread;
    explicit Running(SendFrameHook s)
        : monitor(mirel::power::Options{[this](bool found) { ready.set_value(found); }}), send(std::move(s)) {}
    // Returns whether a session was found. Call it once, as a promise hands out its future once.
    // Without an answer in 20 s it throws, and the destructor then ends the thread.
    bool start() {
      auto f = ready.get_future();
      thread = std::thread([this] { run_power_monitor(monitor, send); });
      if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("monitor not ready");
      return f.get();
    }
    // stop() comes first, as join() waits for run_power_monitor to return.
    ~Running() {
      monitor.stop();
      if (thread.joinable()) thread.join();
    }
  };
};

json frame(const char* event) {
  return {{"t", "cb"}, {"id", "powerMonitor"}, {"event", event}, {"args", json::array()}};
}

TEST_F(MockLogind, SleepAndOwnSessionLockBecomeFrames) {
  ::setenv("XDG_SESSION_ID", "c1", 1);
  Running r(sender());
  // Signals are sent after this point, because one sent before the monitor has subscribed would be
  // lost.
  ASSERT_TRUE(r.start());

  // Ignored: another session's lock and signals not sent by logind.
  session_call("c2", "Lock");
  forge_sleep_signal();

  emit_sleep(true);
  emit_sleep(false);
  session_call("c1", "Lock");
  session_call("c1", "Unlock");

  auto got = wait_frames(4);
  // The whole list is compared: had c2's Lock or a forged signal got through, an extra frame would
  // stand before "suspend".
  EXPECT_EQ(got, (std::vector<json>{frame("suspend"), frame("resume"), frame("lock-screen"), frame("unlock-screen")}));
  // nlohmann::json sorts object keys, hence args, event, id, t.
  EXPECT_EQ(got.at(0).dump(), R"({"args":[],"event":"suspend","id":"powerMonitor","t":"cb"})");
}

TEST_F(MockLogind, WithoutAKnownSessionOnlySleepIsReported) {
  // No XDG_SESSION_ID, and this logind cannot map the process to a session.
  Running r(sender());
  EXPECT_FALSE(r.start());
  session_call("c1", "Lock");
  // The sleep signal doubles as a marker: it follows the Lock, so a wrongly reported lock would be
  // the first frame.
  emit_sleep(true);
  EXPECT_EQ(wait_frames(1), std::vector<json>{frame("suspend")});
}

TEST(PowerMonitorNoBus, FailureLineAndTheThreadEnds) {
  // The first address is well formed but has no socket behind it; the second cannot be parsed as
  // an address.
  for (const char* addr : {"unix:path=/nonexistent/system_bus_socket", "not-a-bus-address"}) {
    SCOPED_TRACE(addr);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", addr, 1);
    std::vector<json> sent;
    SendFrameHook send = [&](const json& f) -> std::expected<void, std::string> {
      sent.push_back(f);
      return {};
    };
    ::testing::internal::CaptureStderr();
    power_monitor_thread(send);  // returns instead of running on
    std::string err = ::testing::internal::GetCapturedStderr();
    const std::string prefix = "[power] 消息窗创建失败(电源事件不可用): ";
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
    // The 1 stands for the closing newline, so at least one character of error text must be left.
    EXPECT_GT(err.size(), prefix.size() + 1) << "the error text follows";
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(sent.empty());
  }
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace dravik
