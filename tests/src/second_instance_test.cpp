/*
 * Tests what the running app does when another start is handed to it: an ordinary start brings the
 * main window forward and sends a frame to the engine, a start with the quit switch issues a quit
 * command instead. The fixture puts recorders in place of the window operations and hooks, and the
 * tests read the outcome from those lists. The lists grow over calls, so a test that hands over
 * several starts clears what it counts in between.
 */
#include "app/second_instance.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace dravik {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A file that can't be opened reads as empty text, so a missing log shows up as a wrong line
// count.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Records what the hand-off does with the main window, the engine link and the
// dispatcher. Tasks are run at once so the quit path is observable.
class SecondInstanceTest : public ::testing::Test {
 protected:
  std::vector<std::string> calls;
  std::vector<json> sent;
  std::vector<std::pair<std::string, json>> commands;
  bool main_exists = true;
  bool window_calls_fail = false;
  fs::path log_file;
  MainWindowOps ops;
  SecondInstanceHooks hooks;

  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's log.
    log_file = fs::temp_directory_path() / ("second-instance-" + std::to_string(::getpid()) + ".log");
    // Logging appends, so a leftover file from an earlier process with the same id would upset the
    // line count in the quit test.
    fs::remove(log_file);
    ::setenv("DRAVIK_SHELL_LOG_FILE", log_file.c_str(), 1);
    // Builds one named window operation. The name is recorded before the failure is returned, so a
    // failing call still shows in calls.
    auto op = [this](const char* name) {
      return [this, name]() -> std::expected<void, std::string> {
        calls.push_back(name);
        if (window_calls_fail) return std::unexpected(std::string("window gone"));
        return {};
      };
    };
    // The first operation reads main_exists when it is called, so a test can remove the main
    // window after SetUp.
    ops = {[this] { return main_exists; }, op("unminimize"), op("show"), op("focus")};
    hooks.send_frame = [this](const json& f) -> std::expected<void, std::string> {
      sent.push_back(f);
      return {};
    };
    hooks.bridge_command = [this](const std::string& m, const json& p) -> std::expected<json, std::string> {
      commands.emplace_back(m, p);
      return json(nullptr);
    };
    hooks.spawn = [](std::function<void()> task) { task(); };
  }
  void TearDown() override {
    ::unsetenv("DRAVIK_SHELL_LOG_FILE");
    fs::remove(log_file);
  }
};

TEST_F(SecondInstanceTest, FrameHasTheWireForm) {
  // The JSON library keeps object keys sorted, which makes the dumped text stable enough to
  // compare whole.
  EXPECT_EQ(second_instance_frame({"/opt/dravik/dravik"}, "/home/u").dump(),
            R"({"args":[{},["/opt/dravik/dravik"],"/home/u"],"event":"second-instance","id":"app","t":"cb"})");
}

TEST_F(SecondInstanceTest, OtherStartsBringTheMainWindowForwardAndTellTheEngine) {
  // Near misses of the quit switch are ordinary starts.
  for (std::vector<std::string> argv :
       {std::vector<std::string>{"/bin/dravik"}, std::vector<std::string>{"/bin/dravik", "--QUIT"},
        std::vector<std::string>{"/bin/dravik", "--quit=1", "quit"}}) {
    SCOPED_TRACE(argv.back());
    // Without clearing, the second start would show six window calls instead of three.
    calls.clear();
    sent.clear();
    handle_second_instance(hooks, ops, argv, "/work");
    EXPECT_EQ(calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
    // Stops the test here if nothing was sent, because sent[0] on an empty vector is undefined.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], second_instance_frame(argv, "/work"));
    EXPECT_TRUE(commands.empty());
  }
}

TEST_F(SecondInstanceTest, WindowErrorsAndSendErrorsAreIgnored) {
  // Each window call is still tried after the one before failed.
  window_calls_fail = true;
  handle_second_instance(hooks, ops, {"/bin/dravik"}, "/");
  EXPECT_EQ(calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_EQ(sent.size(), 1u);

  // No main window: nothing to bring forward, the engine still hears of the start.
  calls.clear();
  sent.clear();
  main_exists = false;
  handle_second_instance(hooks, ops, {"/bin/dravik", "a"}, "/");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(sent.size(), 1u);

  // No engine connected: the event is dropped.
  hooks.send_frame = nullptr;
  // A hook that isn't set gives an error value instead of calling an empty function; the hand-off
  // below meets the same error and carries on.
  EXPECT_EQ(send_frame_through_hook(hooks, json::object()).error(), "sidecar 未连接");
  main_exists = true;
  handle_second_instance(hooks, ops, {"/bin/dravik"}, "/");
  // calls was emptied above and stayed empty while there was no main window, so the three entries
  // come from this start alone.
  EXPECT_EQ(calls.size(), 3u);
}

TEST_F(SecondInstanceTest, QuitAnywhereStartsTheExitAndTouchesNothingElse) {
  std::vector<std::vector<std::string>> cases = {
      {"--quit"},  // the program path counts too
      {"/bin/dravik", "--quit"},
      {"/bin/dravik", "a", "--quit", "b"},
  };
  for (auto& argv : cases) {
    SCOPED_TRACE(argv.size());
    // Only commands is cleared: calls and sent must stay empty across all the cases.
    commands.clear();
    ::testing::internal::CaptureStdout();
    handle_second_instance(hooks, ops, argv, "/work");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[main] second-instance --quit → 优雅退出链\n");
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(sent.empty());
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].first, "app.quit");
    EXPECT_EQ(commands[0].second, json::object());
  }
  std::string log = read_text(log_file);
  // The three cases append to the same file, one line each. The time in front varies, so only the
  // end of a line is compared.
  std::istringstream in(log);
  int n = 0;
  for (std::string l; std::getline(in, l);) {
    EXPECT_TRUE(l.ends_with("] quit request received from second instance")) << l;
    ++n;
  }
  EXPECT_EQ(n, 3);
}

TEST(SecondInstanceDispatcher, DefaultAppQuitRequestsTheExitOnce) {
  int exits = 0;
  // The hook remembers that the exit was requested: a second quit still succeeds but leaves the
  // counter at 1. A command it doesn't handle, such as win.create, comes back as an error.
  auto hook = default_bridge_command_hook([&] { ++exits; });
  EXPECT_TRUE(hook("app.quit", json::object()).has_value());
  EXPECT_TRUE(hook("app.quit", json::object()).has_value());
  EXPECT_EQ(exits, 1);
  EXPECT_FALSE(hook("win.create", json::object()).has_value());

  // The quit task goes through whatever dispatcher is given; none is an error, not a crash.
  SecondInstanceHooks none;
  EXPECT_FALSE(call_bridge_command(none, "app.quit", json::object()).has_value());
  // Returns nothing to check; the test passes here if the missing dispatcher is survived.
  quit_from_second_instance(none);
}

}  // namespace
}  // namespace dravik
