/*
 * Tests the parts of the splash that need no running app: its init script, window options, the
 * records shown on the page and the throttle for progress. A record is built as JSON and
 * boot_script wraps it into a call to the page's hook. The throttle is given its times by the
 * caller, so no test has to sleep.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "packs/runtime_progress.hpp"
#include "app/splash.hpp"

namespace dravik {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

TEST(SplashScripts, InitScriptSetsTheThemeThenCarriesTheGuard) {
  EXPECT_EQ(splash_init_script(true), "window.__dravikTheme = \"dark\";\n" + std::string(CTX_MENU_GUARD_SCRIPT));
  EXPECT_EQ(splash_init_script(false), "window.__dravikTheme = \"light\";\n" + std::string(CTX_MENU_GUARD_SCRIPT));
  // Pins the guard script's length in bytes, so an edit to the script has to change this number as
  // well.
  EXPECT_EQ(CTX_MENU_GUARD_SCRIPT.size(), 734u);
  EXPECT_EQ(CTX_MENU_GUARD_SCRIPT.substr(0, 12), "(function ()");
}

TEST(SplashWindow, OptionsFollowTheTheme) {
  for (bool dark : {true, false}) {
    auto o = splash_window_options(dark);
    EXPECT_EQ(o.label, "splash");
    EXPECT_EQ(o.url, "splash.html");
    EXPECT_EQ(o.title, "Dravik");
    EXPECT_EQ(o.width, 480);
    EXPECT_EQ(o.height, 300);
    EXPECT_FALSE(o.x.has_value());
    EXPECT_FALSE(o.y.has_value());
    EXPECT_FALSE(o.decorations);
    EXPECT_FALSE(o.resizable);
    EXPECT_FALSE(o.always_on_top);
    EXPECT_TRUE(o.visible);
    EXPECT_TRUE(o.focus);
    EXPECT_FALSE(o.skip_taskbar);
    ASSERT_TRUE(o.background.has_value());
    // The background is opaque in both themes and only the colour differs, so the flag must reach
    // the window itself and not just its script.
    auto want = dark ? mirel::Rgba{0x1C, 0x1D, 0x21, 0xFF} : mirel::Rgba{0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(o.background->r, want.r);
    EXPECT_EQ(o.background->g, want.g);
    EXPECT_EQ(o.background->b, want.b);
    EXPECT_EQ(o.background->a, 0xFF);
    EXPECT_EQ(o.init_scripts, std::vector<std::string>{splash_init_script(dark)});
  }
}

TEST(SplashRecords, WrappedAsCompactJsonWithSortedKeys) {
  // The check before the call keeps the script from failing on a page that hasn't defined the
  // hook. Compact output with sorted keys lets the whole text be compared.
  EXPECT_EQ(boot_script(splash_error_record("下载失败: 超时")),
            "window.__dravikBoot && window.__dravikBoot("
            R"({"actions":["retry","packs","logs","exit"],"done":0,"hint":"下载失败: 超时",)"
            R"("label":"启动失败","phase":"error","stage":"error","total":0});)");
  // 29 is the time left and appears both as countdown and in the label; 60 is passed on as
  // retryAfter. The quote in the hint is escaped, so it can't end the string inside the script.
  EXPECT_EQ(boot_script(splash_retry_record(29, 60, "x\"y")),
            "window.__dravikBoot && window.__dravikBoot("
            R"({"actions":["retry","packs","logs","exit"],"countdown":29,"done":0,"hint":"x\"y",)"
            R"("label":"29 秒后自动重试","phase":"retry","retryAfter":60,"stage":"retry","total":0});)");
  // A failure text carrying a non-UTF-8 path still makes a valid script.
  std::string bad = "打不开 /tmp/\xff\xfe.tar.xz";
  std::string s;
  // The JSON library's dump throws on invalid UTF-8 by default, so the bad bytes must be dealt
  // with before or during the dump.
  EXPECT_NO_THROW(s = boot_script(splash_error_record(bad)));
  // Each of the two bad bytes becomes one U+FFFD, written EF BF BD in UTF-8; the text around them
  // stays.
  EXPECT_NE(s.find("/tmp/\xEF\xBF\xBD\xEF\xBF\xBD.tar.xz"), std::string::npos);
}

TEST(SplashRecords, ProgressRecordsReachThePageAsWrappedJson) {
  struct Case {
    packs::RuntimeProgress p;
    std::string want;
  };
  // An empty stage is sent as the phase, so the first record says "download" twice, while a given
  // stage is kept. The largest 64-bit total must come out digit for digit, not rounded as a
  // floating-point number.
  const Case cases[] = {
      {{"正在下载运行环境…", "", "download", "", 10, 20},
       R"({"done":10,"hint":"","label":"正在下载运行环境…","phase":"download","stage":"download","total":20})"},
      {{"正在下载运行环境(node)…", "https://h/n.tar.xz", "download", "download-node", 0, UINT64_MAX},
       R"({"done":0,"hint":"https://h/n.tar.xz","label":"正在下载运行环境(node)…","phase":"download","stage":"download-node","total":18446744073709551615})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(boot_script(progress_json(c.p)), "window.__dravikBoot && window.__dravikBoot(" + c.want + ");");
}

TEST(SplashThrottle, SamePhaseAndStageWithin150msIsDroppedForGood) {
  using T = ProgressThrottle::Clock::time_point;
  // A few seconds past the clock's origin, which has a check of its own at the end.
  const T t0 = T{} + 5s;
  struct Step {
    std::string_view phase, stage;
    // Offset from t0, not from the step before.
    std::chrono::milliseconds at;
    bool shown;
  };
  // Each table runs on a fresh throttle, in order.
  const std::vector<std::vector<Step>> tables = {
      // First record always passes; same key 100 ms later is dropped; 150 ms after the
      // shown one passes again.
      {{"download", "", 0ms, true}, {"download", "", 100ms, false}, {"download", "", 150ms, true}},
      // A drop does not move the reference time.
      {{"download", "", 0ms, true},
       {"download", "", 100ms, false},
       {"download", "", 160ms, true},
       {"download", "", 200ms, false},
       {"download", "", 310ms, true}},
      // Another stage or phase shows at once, and becomes the new key.
      {{"download", "", 0ms, true},
       {"download", "download-app", 10ms, true},
       {"download", "", 20ms, true},
       {"verify", "", 30ms, true},
       {"verify", "", 40ms, false}},
      // A time before the stored one counts as none elapsed.
      {{"extract", "", 1000ms, true},
       {"extract", "", 0ms, false},
       {"extract", "", 1149ms, false},
       {"extract", "", 1150ms, true},
       {"ready", "launch", 0ms, true}},
  };
  for (size_t ti = 0; ti < tables.size(); ++ti) {
    ProgressThrottle th;
    for (size_t si = 0; si < tables[ti].size(); ++si) {
      const auto& s = tables[ti][si];
      // admit changes the throttle's state, so it is called exactly once per step. In the second
      // table 160 ms is shown, 200 ms is only 40 ms later and dropped, and 310 ms is exactly 150
      // ms after the shown one and passes.
      EXPECT_EQ(th.admit(s.phase, s.stage, t0 + s.at), s.shown) << "table " << ti << " step " << si;
    }
  }
  // The very first record passes even at the clock's origin.
  ProgressThrottle th;
  // Having no earlier record must be told apart from an earlier record at time zero, which would
  // make this one look too soon.
  EXPECT_TRUE(th.admit("prepare", "prepare", T{}));
}

}  // namespace
}  // namespace dravik
