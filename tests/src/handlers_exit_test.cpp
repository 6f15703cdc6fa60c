// The graceful exit chain on the headless backend with a ws client as the engine:
// once per process, its two notices, the windows closed, the installer gate.
#include <boost/asio/use_future.hpp>

#include "handlers_support.hpp"
#include "handlers/exit_chain.hpp"
#include "app/second_instance.hpp"

namespace dravik::test {
namespace {

// Frames until the stream has been quiet for a while (the chain has ended by then).
std::vector<json> frames_until_quiet(Child& c) {
  std::vector<json> out;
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
  EXPECT_TRUE(QUIT_STARTED.load());
  EXPECT_TRUE(SHUTTING_DOWN.load());
  int code = rig.app->run(nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(rig.app->window_labels().empty());
  EXPECT_EQ(frames_until_quiet(*client), (std::vector<json>{app_cb("before-quit"), app_cb("will-quit")}));
  auto at = [&](const char* s) { return out.find(s); };
  ASSERT_NE(at("[handlers] 优雅退出链启动\n"), std::string::npos);
  EXPECT_LT(at("[handlers] 优雅退出链启动"), at("[handlers] 退出门闸:2s 内无安装请求,直接放行\n"));
  EXPECT_LT(at("[handlers] 退出门闸:2s 内无安装请求,直接放行"), at("[handlers] 退出链完成,exit(0)\n"));
  EXPECT_EQ(out.find("优雅退出链启动", at("优雅退出链启动") + 1), std::string::npos);
}

TEST(HandlersExit, InstallerGate) {
  struct Case {
    const char* name;
    bool pending_before;
    std::function<void()> during;  // runs on its own thread once the chain has started
    const char* line;
  };
  const std::vector<Case> cases{
      {"pending before, then spawned", true,
       [] {
         std::this_thread::sleep_for(30ms);
         INSTALL_SPAWNED = true;
       },
       "[handlers] 退出门闸:INSTALL_SPAWNED=true\n"},
      {"pending before, launch failed", true,
       [] {
         std::this_thread::sleep_for(30ms);
         INSTALL_PENDING = false;
       },
       "[handlers] 退出门闸:INSTALL_SPAWNED=false\n"},
      {"pending during the watch", false,
       [] {
         wait_until([] { return SHUTTING_DOWN.load(); });
         INSTALL_PENDING = true;
       },
       "[handlers] 退出门闸:INSTALL_SPAWNED=false\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessRig rig;
    rig.ctx->timings.installer_wait_passes = c.pending_before ? 100000 : 30;  // ends only by the flags
    INSTALL_PENDING = c.pending_before;
    testing::internal::CaptureStdout();
    std::thread during(c.during);
    EXPECT_EQ(*rig.call("app.quit"), nullptr);
    EXPECT_EQ(rig.app->run(nullptr), 0);
    during.join();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(out.find("直接放行"), std::string::npos);
  }
  reset_process_flags();
}

TEST(HandlersExit, QuitFromASecondStartRunsTheSameChain) {
  HeadlessRig rig;
  auto client = rig.connect_client();
  IoPool& pool = rig.server->pool;
  auto ctx = rig.ctx;
  install_bridge_command_hook([&pool, ctx](const std::string& m, const json& p) {
    return asio::co_spawn(pool.executor(), handlers::dispatch(ctx, m, p), asio::use_future).get();
  });
  handle_second_instance(MainWindowOps{}, {"dravik", "--quit"}, "/");
  handle_second_instance(MainWindowOps{}, {"dravik", "--quit"}, "/");
  EXPECT_EQ(rig.app->run(nullptr), 0);
  install_bridge_command_hook(nullptr);
  EXPECT_EQ(frames_until_quiet(*client), (std::vector<json>{app_cb("before-quit"), app_cb("will-quit")}));
}

}  // namespace
}  // namespace dravik::test
