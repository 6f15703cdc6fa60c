// The graceful exit chain on the headless backend with a ws client as the engine:
// once per process, its two notices, the windows closed, the installer gate.

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "handlers_support.hpp"
#include "handlers/exit_chain.hpp"
#include "app/second_instance.hpp"

namespace dravik::test {
namespace {

// The frames of a chain that has ended: the `expected` ones are waited for (the bound
// only ends a hung run), then any more that follow before the stream has been quiet for
// a while.
std::vector<json> frames_until_quiet(Child& c, size_t expected) {
  std::vector<json> out;
  while (out.size() < expected) {
    auto f = next_frame(c, 60s);
    if (!f) return out;
    out.push_back(*f);
  }
  while (auto f = next_frame(c, 500ms)) out.push_back(*f);
  return out;
}

json app_cb(const char* event) { return json{{"t", "cb"}, {"id", "app"}, {"event", event}, {"args", json::array()}}; }

TEST(HandlersExit, QuitTwiceRunsOneChainAndEndsWithZero) {
  HeadlessRig rig;
  auto client = rig.connect_client();
  testing::internal::CaptureStdout();
  EXPECT_EQ(*rig.call("app.quit"), nullptr);
  EXPECT_EQ(*rig.call("app.quit"), nullptr);
  EXPECT_TRUE(rig.b->state->quit_started.load());
  EXPECT_TRUE(rig.b->state->shutting_down.load());
  int code = rig.app->run(nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(rig.app->window_labels().empty());
  EXPECT_EQ(frames_until_quiet(*client, 2), (std::vector<json>{app_cb("before-quit"), app_cb("will-quit")}));
  auto at = [&](const char* s) { return out.find(s); };
  ASSERT_NE(at("[handlers] 优雅退出链启动\n"), std::string::npos);
  EXPECT_LT(at("[handlers] 优雅退出链启动"), at("[handlers] 退出门闸:2s 内无安装请求,直接放行\n"));
  EXPECT_LT(at("[handlers] 退出门闸:2s 内无安装请求,直接放行"), at("[handlers] 退出链完成,exit(0)\n"));
  EXPECT_EQ(out.find("优雅退出链启动", at("优雅退出链启动") + 1), std::string::npos);
}

// Opens once the exit gate has begun to wait for a pending installer launch.
struct GateLatch {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void set() {
    std::lock_guard g(m);
    open = true;
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 60s) {  // false only when a hung run passed the limit
    std::unique_lock g(m);
    return cv.wait_for(g, limit, [&] { return open; });
  }
};

TEST(HandlersExit, InstallerGate) {
  struct Case {
    const char* name;
    bool pending_before;
    std::function<void(GateLatch&, ShellState&)> during;  // runs on its own thread once the chain has started
    const char* line;
  };
  // Each change of the flags comes at the step it is about, whatever the machine's speed:
  // the launch's outcome once the gate waits for it, a request once the chain runs.
  const std::vector<Case> cases{
      {"pending before, then spawned", true,
       [](GateLatch& gate, ShellState& state) {
         EXPECT_TRUE(gate.wait());
         state.install_spawned = true;
       },
       "[handlers] 退出门闸:INSTALL_SPAWNED=true\n"},
      {"pending before, launch failed", true,
       [](GateLatch& gate, ShellState& state) {
         EXPECT_TRUE(gate.wait());
         state.install_pending = false;
       },
       "[handlers] 退出门闸:INSTALL_SPAWNED=false\n"},
      {"pending once the chain runs", false,
       [](GateLatch&, ShellState& state) {
         wait_until([&state] { return state.shutting_down.load(); });
         state.install_pending = true;
       },
       "[handlers] 退出门闸:INSTALL_SPAWNED=false\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessRig rig;
    GateLatch gate;
    rig.ctx->services.installer_wait_begins = [&gate] { gate.set(); };
    // The waits end only by the flags (the bounds are far beyond any run); the wait of
    // the last case for a launch that never comes ends by its count.
    rig.ctx->timings.install_watch_passes = 100000;
    rig.ctx->timings.installer_wait_passes = c.pending_before ? 100000 : 30;
    rig.b->state->install_pending = c.pending_before;
    testing::internal::CaptureStdout();
    std::thread during(c.during, std::ref(gate), std::ref(*rig.b->state));
    EXPECT_EQ(*rig.call("app.quit"), nullptr);
    EXPECT_EQ(rig.app->run(nullptr), 0);
    during.join();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(gate.wait(0ms)) << "the gate never waited for the installer";
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(out.find("直接放行"), std::string::npos);
  }
}

TEST(HandlersExit, QuitFromASecondStartRunsTheSameChain) {
  HeadlessRig rig;
  auto client = rig.connect_client();
  IoPool& pool = rig.server->pool;
  auto ctx = rig.ctx;
  SecondInstanceHooks hooks;
  hooks.bridge_command = [&pool, ctx](const std::string& m, const json& p) {
    return asio::co_spawn(pool.executor(), handlers::dispatch(ctx, m, p), asio::use_future).get();
  };
  hooks.spawn = [&pool](std::function<void()> task) { asio::post(pool.blocking_pool(), std::move(task)); };
  handle_second_instance(hooks, MainWindowOps{}, {"dravik", "--quit"}, "/");
  handle_second_instance(hooks, MainWindowOps{}, {"dravik", "--quit"}, "/");
  EXPECT_EQ(rig.app->run(nullptr), 0);
  EXPECT_EQ(frames_until_quiet(*client, 2), (std::vector<json>{app_cb("before-quit"), app_cb("will-quit")}));
}

}  // namespace
}  // namespace dravik::test
