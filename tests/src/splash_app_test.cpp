// The splash's operations against the headless desktop backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <mirel/headless.hpp>

#include "app/splash.hpp"

namespace dravik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using packs::progress_json;
using packs::RuntimeProgress;

// Gives each test a new headless app that records the calls made on it. The tests pump its loop
// before they read the records, since splash work may still be queued.
class SplashApp : public ::testing::Test {
 protected:
  void SetUp() override { app = mirel::make_headless_app(mirel::AppConfig{}); }

  // Scripts run in one window, in call order. Filtering by label keeps a script sent to another
  // window from passing as the splash's.
  std::vector<std::string> evals(std::string_view label = kSplashLabel) const {
    std::vector<std::string> out;
    for (const auto& c : app->calls_of("eval"))
      if (c.label == label) out.push_back(c.data.get<std::string>());
    return out;
  }
  // Counts over all windows, so a call that hits the main window by mistake is noticed too.
  size_t count(std::string_view op) const { return app->calls_of(op).size(); }

  std::unique_ptr<mirel::HeadlessApp> app;
};

TEST_F(SplashApp, OpensTheSplashWindowOnceWithItsOptions) {
  ASSERT_TRUE(open_splash(*app, true));
  ASSERT_TRUE(app->has_window("splash"));
  const auto* o = app->options("splash");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->url, "splash.html");
  EXPECT_EQ(o->init_scripts, std::vector<std::string>{splash_init_script(true)});
  // A second splash can't be made; start-up goes on without it.
  testing::internal::CaptureStderr();
  // The label is still in use by the first splash, so creation fails and the caller gets false
  // instead of an exception.
  EXPECT_FALSE(open_splash(*app, false));
  std::string err = testing::internal::GetCapturedStderr();
  // rfind from position 0 can match only at the start: the fixed text must lead, and the backend's
  // reason may follow.
  EXPECT_EQ(err.rfind("[main] 启动页创建失败(继续后台启动): ", 0), 0u) << err;
}

TEST_F(SplashApp, WithoutASplashEveryOperationDoesNothing) {
  // With another window open, a script or close sent to the wrong place would be counted below.
  ASSERT_TRUE(app->create_window(mirel::WindowOptions{.label = "main", .url = "index.html"}));
  splash_eval(*app, "1");
  report_boot_progress(*app, RuntimeProgress{"x", "", "prepare", "prepare", 0, 0});
  splash_show_error(*app, "e");
  splash_leave(*app);
  app->pump();
  EXPECT_EQ(app->delayed_count(), 0u);  // no close waits for its time
  EXPECT_EQ(count("eval"), 0u);
  EXPECT_EQ(count("close"), 0u);
  EXPECT_TRUE(app->has_window("main"));
}

TEST_F(SplashApp, RecordsFromOtherThreadsReachTheSplashOnTheMainThread) {
  ASSERT_TRUE(open_splash(*app, false));
  ProgressThrottle throttle;
  // The times are handed in, so the outcome doesn't depend on how fast the worker runs.
  const auto t0 = ProgressThrottle::Clock::time_point{} + 1h;
  const RuntimeProgress a{"正在下载运行环境…", "", "download", "", 1, 10};
  const RuntimeProgress b{"正在下载运行环境…", "", "download", "", 2, 10};
  const RuntimeProgress c{"正在校验运行环境…", "", "verify", "verify", 0, 0};
  std::thread worker([&] {
    EXPECT_FALSE(app->on_main_thread());
    report_boot_progress(*app, a, throttle, t0);
    report_boot_progress(*app, b, throttle, t0 + 100ms);  // same key, too soon: dropped
    // Only 10 ms after the dropped record, but under a new phase and stage, so it passes.
    report_boot_progress(*app, c, throttle, t0 + 110ms);
    splash_show_error(*app, "下载失败");
  });
  // Joining before the loop is pumped also demands that reporting doesn't wait for the main
  // thread; if it did, this would hang.
  worker.join();
  ASSERT_TRUE(app->pump_until([&] { return evals().size() >= 3; }));
  // Three scripts from four calls, in the order they were made: b is gone, and the error needs no
  // throttle to pass.
  EXPECT_EQ(evals(), (std::vector<std::string>{boot_script(progress_json(a)), boot_script(progress_json(c)),
                                               boot_script(splash_error_record("下载失败"))}));
  // The sink the preparation is given: its own throttle, the monotonic clock.
  const RuntimeProgress d{"运行环境就绪，正在启动…", "", "ready", "launch", 0, 0};
  report_boot_progress(*app, d);
  app->pump();
  EXPECT_EQ(evals().back(), boot_script(progress_json(d)));
}

TEST_F(SplashApp, LeaveFadesThenClosesOnceThroughACloseRequest) {
  ASSERT_TRUE(open_splash(*app, true));
  std::vector<mirel::WindowEventKind> seen;
  app->set_window_event_handler([&](mirel::WindowEvent& e) {
    if (e.label == "splash") seen.push_back(e.kind);
  });
  // Taken before the first leave, so the span measured below can't come out shorter than the delay
  // that was kept.
  const auto left = std::chrono::steady_clock::now();
  splash_leave(*app);
  splash_leave(*app);  // twice within the delay: two delayed closes, one close
  app->pump();
  EXPECT_EQ(evals(), (std::vector<std::string>{std::string(SPLASH_LEAVE_SCRIPT), std::string(SPLASH_LEAVE_SCRIPT)}));
  // The 60 s are only a ceiling for slow machines; the wait ends as soon as the window is gone.
  ASSERT_TRUE(app->pump_until([&] { return !app->has_window("splash"); }, 60s));
  EXPECT_GE(std::chrono::steady_clock::now() - left, kSplashCloseDelay);  // the fade had its time
  // The second delayed close must have come due as well, or the count of one below would prove
  // nothing.
  ASSERT_TRUE(app->pump_until([&] { return app->delayed_count() == 0; }, 60s));
  app->pump();  // the second close finds no window
  EXPECT_EQ(count("close"), 1u);
  // The close went through the window event handler, which is what gives a policy the chance to
  // refuse it.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), mirel::WindowEventKind::CloseRequested), 1);

  // Gone: nothing more happens.
  splash_leave(*app);
  splash_show_error(*app, "late");
  app->pump();
  // Still the two leave scripts from before: the late error and the third leave added none.
  EXPECT_EQ(evals().size(), 2u);
}

TEST_F(SplashApp, ACloseRequestThePolicyRefusesKeepsTheSplash) {
  ASSERT_TRUE(open_splash(*app, true));
  std::atomic<int> requests{0};
  app->set_window_event_handler([&](mirel::WindowEvent& e) {
    // prevent_close is a pointer and is tested before use; setting its target to true refuses the
    // close.
    if (e.label == "splash" && e.kind == mirel::WindowEventKind::CloseRequested && e.prevent_close) {
      *e.prevent_close = true;
      ++requests;
    }
  });
  splash_leave(*app);
  ASSERT_TRUE(app->pump_until([&] { return requests.load() == 1; }, 60s));
  EXPECT_TRUE(app->has_window("splash"));
}

// The delayed close belongs to the App's loop: no thread waits with the App in hand,
// and an App that ends first drops the close unrun.
TEST_F(SplashApp, AnAppThatEndsBeforeTheDelayedCloseDropsIt) {
  // Linux lists each thread of the process as an entry in this folder, so the distance is the
  // thread count.
  auto threads = [] { return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}); };
  ASSERT_TRUE(open_splash(*app, true));
  // Counted after the splash opened, so threads started for the window don't blur the comparison.
  const auto before = threads();
  splash_leave(*app);
  app->pump();
  EXPECT_EQ(evals(), std::vector<std::string>{std::string(SPLASH_LEAVE_SCRIPT)});
  EXPECT_EQ(app->delayed_count(), 1u);
  EXPECT_EQ(threads(), before);
  // Destroys the app while one close is still pending; running it afterwards would reach an app
  // that no longer exists.
  app.reset();  // ends before the close's time
}

TEST_F(SplashApp, LeaveAfterTheUserClosedTheSplashDoesNothing) {
  ASSERT_TRUE(open_splash(*app, true));
  ASSERT_TRUE(app->user_close("splash"));
  ASSERT_FALSE(app->has_window("splash"));
  // Leaving from another thread must also find the window gone: after the pump there is no script,
  // no close and nothing waiting for its time.
  std::thread([&] { splash_leave(*app); }).join();
  app->pump();
  EXPECT_EQ(app->delayed_count(), 0u);
  EXPECT_EQ(count("eval"), 0u);
  EXPECT_EQ(count("close"), 0u);
}

}  // namespace
}  // namespace dravik
