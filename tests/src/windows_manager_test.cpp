// The window manager on the headless backend: the geometry clamp, the navigation
// policy, the crash budget with a virtual clock, bounds reports with a virtual timer,
// tab labels and URLs, the preferences seeding, and the window and tab methods as the
// engine calls them.
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "handlers_support.hpp"
#include "windows/geometry.hpp"
#include "windows/navigation.hpp"
#include "windows/winman.hpp"

namespace dravik::test {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN fails every ordered comparison, so a plain min/max clamp cannot be relied on to catch it.
// Infinity would clamp quietly. Both therefore appear in the table as inputs to refuse.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A size is held to 0..16384 and a position to -16384..16384, so -5 becomes 0 as a width but stays
// -5 as a coordinate. Huge finite values such as 1e308 are clamped; NaN and the infinities give an
// error instead.
TEST(WindowGeometry, EngineLengthsAreClampedAndNonFiniteRefused) {
  struct Case {
    double in;
    Extent kind;
    std::optional<double> out;  // nothing: an error
  };
  const Case cases[] = {
      {-5, Extent::Size, 0},
      {-5, Extent::Position, -5},
      {-1e5, Extent::Position, -16384},
      {0, Extent::Size, 0},
      {640.5, Extent::Size, 640.5},
      {1e5, Extent::Size, 16384},
      {1e308, Extent::Size, 16384},
      {1e308, Extent::Position, 16384},
      {kNaN, Extent::Size, std::nullopt},
      {kInf, Extent::Size, std::nullopt},
      {-kInf, Extent::Position, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = engine_length("width", c.in, c.kind);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, *c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      // The error has to carry the field name passed in, so that a caller sending several lengths
      // can tell which one was refused.
      EXPECT_NE(r.error().find("width"), std::string::npos);
    }
  }
}

TEST(WindowNavigation, RulesInOrder) {
  struct Case {
    const char* label;
    const char* url;
    // Without a value, main's page is unknown. The application's own pages and the internal
    // schemes must still pass then, as two rows check.
    std::optional<std::string> main;
    bool allow, external;
  };
  const std::optional<std::string> app = "mirel://localhost/index.html";
  // A main page served over https with an explicit port: 8443 matches whatever the case of the
  // host, while port 9000 on the same host is another origin and goes to the browser.
  const std::optional<std::string> web = "https://app.example:8443/ui/";
  const Case cases[] = {
      // The application's own pages (an opaque origin under the URL standard).
      {"main", "mirel://localhost/runs.html", app, true, false},
      {"main", "mirel://localhost/index.html#x", std::nullopt, true, false},
      {"main", "mirel://elsewhere/", app, false, false},
      // Internal schemes pass everywhere.
      {"w1", "about:blank", std::nullopt, true, false},
      {"w1", "data:text/html,hi", app, true, false},
      {"w1", "blob:mirel://localhost/1", app, true, false},
      {"w1", "ra-rezed://x/y", app, true, false},
      // Same origin as main's page, default ports filled in.
      {"main", "https://app.example:8443/other", web, true, false},
      {"main", "https://APP.example:8443/", web, true, false},
      {"main", "https://app.example:9000/", web, false, true},
      {"main", "https://app.example/", "https://app.example:443/", true, false},
      // Loopback servers on any port; ::1 is not local.
      {"w2", "http://localhost:3000/", app, true, false},
      {"w2", "http://127.0.0.1:1/x", app, true, false},
      {"w2", "http://[::1]:3000/", app, false, true},
      {"w2", "https://user@localhost/", app, true, false},
      // Outside web addresses open in the browser; other schemes are refused.
      {"main", "https://example.com/", app, false, true},
      {"main", "file:///etc/passwd", app, false, false},
      {"main", "mailto:a@b.c", app, false, false},
      {"main", "javascript:alert(1)", app, false, false},
      {"main", "not a url", app, false, false},
      // The tab label rule.
      {"btab", "https://example.com/", app, true, false},
      {"btabX", "file:///x", app, true, false},
      {"bta", "https://example.com/", app, false, true},
  };
  for (const auto& c : cases) {
    // The decision depends on these three arguments, so the table needs no window or rig.
    auto d = decide_navigation(c.label, c.url, c.main);
    EXPECT_EQ(d.allow, c.allow) << c.label << " " << c.url;
    EXPECT_EQ(d.open_externally, c.external) << c.label << " " << c.url;
  }
}

// recovery_budget takes the mark, the time in milliseconds and whether the browser process itself
// exited. It updates the mark as it decides, so the calls on one mark form a sequence and their
// order matters; each block starts with a fresh mark.
TEST(CrashBudget, SequencesOnAVirtualClock) {
  using D = RecoveryDecision;
  // Four failures 6 s apart without a load: three reloads, then stop.
  {
    CrashMark m;
    std::vector<D> got;
    // Gaps of 6000 ms are past the 5000 ms cooldown, so here the count of recoveries alone brings
    // the stop.
    for (uint64_t t : {0, 6000, 12000, 18000}) got.push_back(recovery_budget(m, t, false));
    EXPECT_EQ(got, (std::vector<D>{D::Reload, D::Reload, D::Reload, D::Stop}));
  }
  // Two failures 2 s apart: the second is within the cooldown (4999 ms is, 5000 is not).
  {
    CrashMark m;
    EXPECT_EQ(recovery_budget(m, 1000, false), D::Reload);
    EXPECT_EQ(recovery_budget(m, 3000, false), D::SkipCooldown);
    // The cooldown runs from the last reload, not from the last failure: 5999 - 1000 = 4999 is
    // still inside, and 6000 - 1000 = 5000 is outside. If the skipped failures restarted it, the
    // call at 6000 would be skipped too.
    EXPECT_EQ(recovery_budget(m, 5999, false), D::SkipCooldown);
    EXPECT_EQ(recovery_budget(m, 6000, false), D::Reload);
    // Skipped failures do not use up the budget: four calls, two recoveries.
    EXPECT_EQ(m.recoveries, 2u);
  }
  // A page that stayed loaded 30 s starts a new row; 29 s continues it.
  for (auto [gap, expect] : {std::pair{30000ull, D::Reload}, std::pair{29000ull, D::Stop}}) {
    CrashMark m;
    // Three recoveries use up the budget, so the next failure would stop unless the load below
    // starts a new row.
    for (uint64_t t : {0, 6000, 12000}) ASSERT_NE(recovery_budget(m, t, false), D::Stop);
    // The page loads at 13000. A failure at 43000 comes 30000 ms later and is reloaded; one at
    // 42000 comes 29000 ms later and stops.
    m.last_load_ms = 13000;
    EXPECT_EQ(recovery_budget(m, 13000 + gap, false), expect) << gap;
    // The load time is used up by the decision, whichever way it went, so one load cannot count
    // for a later failure as well.
    EXPECT_FALSE(m.last_load_ms);
  }
  // A browser exit asks for a rebuild.
  CrashMark m;
  EXPECT_EQ(recovery_budget(m, 0, true), D::Rebuild);
}

TEST(CrashMarks, LoadsClearTheMarkOnceAndRebuildFlagIsTakenOnce) {
  uint64_t now = 0;
  // The clock reads `now` by reference, so assigning to it below moves the time that the marks
  // see.
  CrashMarks marks([&] { return now; });
  EXPECT_FALSE(marks.page_loaded("main"));  // never failed: no trace
  EXPECT_FALSE(marks.mark("main"));
  marks.mark_crashed("main");
  now = 100;
  // True means that this load ended a crash. The repeated call returns false, so a caller can
  // report the recovery once.
  EXPECT_TRUE(marks.page_loaded("main"));
  EXPECT_FALSE(marks.page_loaded("main"));
  // The mark outlives the clearing and keeps the load time, which recovery_budget needs to judge
  // how long the page stayed up.
  EXPECT_EQ(marks.mark("main")->last_load_ms, 100u);
  marks.set_rebuilding("main", true);
  EXPECT_TRUE(marks.take_rebuilding("main"));
  EXPECT_FALSE(marks.take_rebuilding("main"));
}

// A timer the test fires by hand: a virtual clock for the bounds reports.
struct ManualTimer {
  // Callbacks not yet run, each with the delay asked for. The delay is recorded but not waited
  // for, so a test can check it.
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> due;
  BoundsReports::Timer fn() {
    // The returned function holds a pointer to this object, so the ManualTimer must outlive
    // whatever uses it.
    return [this](std::chrono::milliseconds d, std::function<void()> f) { due.emplace_back(d, std::move(f)); };
  }
  void fire_all() {
    // The list is moved out before the calls because a callback may schedule again. Its new entry
    // then lands in `due` for the next fire_all, instead of growing the vector under the loop.
    auto now = std::move(due);
    due.clear();
    for (auto& [d, f] : now) f();
  }
};

TEST(BoundsReports, BurstsCoalesceAndReadTheWindowWhenSent) {
  ManualTimer timer;
  std::map<std::string, double> x;  // the window's position now; absent: the window is gone
  std::vector<json> sent;
  // The three arguments are the timer, a reader that returns nothing for a missing window, and the
  // sender of the finished frame.
  BoundsReports reports(
      timer.fn(),
      [&](const std::string& label) -> std::optional<json> {
        if (!x.contains(label)) return std::nullopt;
        return json{{"x", x[label]}};
      },
      [&](const json& f) { sent.push_back(f); });

  // Fifty changes while one report is pending must share a single timer entry.
  for (int i = 0; i < 50; ++i) {
    x["w1"] = i;
    reports.schedule("w1");
  }
  ASSERT_EQ(timer.due.size(), 1u);
  EXPECT_EQ(timer.due[0].first, std::chrono::milliseconds(300));
  timer.fire_all();
  ASSERT_EQ(sent.size(), 1u);
  // The position is 49, the last one set, and not the 0 that held when the timer was started: the
  // reader runs when the timer fires.
  EXPECT_EQ(sent[0], json::parse(R"({"args":[{"x":49}],"event":"bounds","label":"w1","t":"wincb"})"));

  // A later move schedules afresh; a window closed meanwhile reports nothing and a
  // change after that schedules again.
  reports.schedule("w1");
  reports.schedule("w2");
  // w1 disappears between scheduling and firing, and w2 was not in the map at all, so both timers
  // fire without a frame and the count stays at 1.
  x.erase("w1");
  timer.fire_all();
  EXPECT_EQ(sent.size(), 1u);
  reports.schedule("w1");
  // Firing must clear the pending state even when nothing was sent. Otherwise this schedule would
  // be taken as already pending and w1 would stop reporting.
  EXPECT_EQ(timer.due.size(), 1u);
}

TEST(BoundsReports, StateFromGeometryAtAScale) {
  // The scale comes first, then x, y, width and height in physical pixels. Reports are in logical
  // units: at scale 2, width 1600 becomes 800 and x 200 becomes 100.
  mirel::WindowGeometry g{2, 200, 100, 1600, 1200};
  mirel::WindowState s;
  s.minimized = true;
  EXPECT_EQ(bounds_state(g, s), json::parse(R"({"bounds":{"height":600.0,"width":800.0,"x":100.0,"y":50.0},
      "maximized":false,"minimized":true,"visible":false})"));
  g.scale = 0;  // unreadable: 1
  g.width = kInf;
  // JSON has no infinity, so the value itself must already be null in the object, not just in its
  // printed text. With the scale read as 1, x stays 200.
  EXPECT_EQ(bounds_state(g, s)["bounds"]["width"], nullptr);
  EXPECT_EQ(bounds_state(g, s)["bounds"]["x"], 200.0);
}

TEST(WindowScripts, LocationReplaceLiteralAndSeeding) {
  EXPECT_EQ(location_replace_script("https://a.test/?q=\"x\"\\y"), R"(location.replace("https://a.test/?q=\"x\"\\y"))");
  EXPECT_EQ(location_replace_script(std::string("a\tb\r\n\0c\x01\x7f\u00e9", 11)),
            "location.replace(\"a\\tb\\r\\n\\0c\\u{1}\\u{7f}\u00e9\")");

  // The process id in the name keeps test programs running at the same time out of each other's
  // folder.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("prefs-{}", ::getpid());
  std::filesystem::create_directories(dir);
  // Each call replaces the file's content. The temporary stream closes at the end of the
  // statement, so the text is on file before prefs_seeding reads it.
  auto write = [&](std::string_view text) { std::ofstream(dir / "ui-prefs.json", std::ios::binary) << text; };
  write(R"({"theme":"dark","zoom":1.2,"lang":"zh \"CN\"\n","theme":"light"})");
  auto s = prefs_seeding(dir);
  ASSERT_TRUE(s);
  // Two pairs remain of four entries: zoom is not a string and is dropped, and the repeated theme
  // counts once with its later value, "light".
  EXPECT_EQ(s->pairs, 2u);
  EXPECT_NE(s->script.find(R"(new Map([["lang","zh \"CN\"\n"],["theme","light"]]))"), std::string::npos) << s->script;
  // Objects without a string value, other JSON types, broken JSON and invalid UTF-8 all give no
  // seeding rather than an empty script.
  for (std::string_view bad : {"{}", "[]", "\"x\"", "{\"n\":1}", "{oops", "\xff\xfe"}) {
    write(bad);
    EXPECT_FALSE(prefs_seeding(dir)) << bad;
  }
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(prefs_seeding(dir));

  // The flag picks the base: false uses the data folder plus "agent", true uses the home folder
  // plus ".pi/agent". If the chosen base is missing there is no result, even when the other one is
  // given.
  EXPECT_EQ(prefs_folder(false, "/h", std::filesystem::path("/data")), std::filesystem::path("/data/agent"));
  EXPECT_FALSE(prefs_folder(false, "/h", std::nullopt));
  EXPECT_FALSE(prefs_folder(true, std::nullopt, std::filesystem::path("/data")));
  EXPECT_EQ(prefs_folder(true, "/nonexistent-home", std::nullopt),
            std::filesystem::path("/nonexistent-home/.pi/agent"));
}

TEST(TabLabels, ResolutionAndLoadUrl) {
  EXPECT_EQ(tab_base_label("docs--w1"), "docs");
  // The cut is at the first "--", so everything after it is dropped, further separators included.
  EXPECT_EQ(tab_base_label("a--b--c"), "a");
  EXPECT_EQ(tab_base_label("plain"), "plain");
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"https://a.test/x", "https://a.test/x"},
      {"localhost:3000", "localhost:3000"},  // a scheme "localhost": no prefix
      {"example.com/docs", "https://example.com/docs"},
      {"about:blank", "about:blank"},
      {"", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = resolve_load_url(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, *c.out);
    } else {
      EXPECT_FALSE(r) << c.in;
    }
  }
}

// ---- the methods as the engine calls them

std::vector<std::string> ops(mirel::HeadlessWindowControl& wc, const std::string& label) {
  std::vector<std::string> out;
  // One text per recorded call: the operation, followed by its data as JSON if it has any, as in
  // "move [0.0,0.0]" or plain "strip_frame".
  for (auto& c : wc.calls_of(label)) out.push_back(c.op + (c.data.is_null() ? "" : " " + c.data.dump()));
  return out;
}

json wm(HeadlessRig& rig, json p) {
  // Folds a failure into an "error" object so that one comparison covers both outcomes. A null
  // answer therefore means that the method succeeded with nothing to return.
  auto r = rig.call("win.method", std::move(p));
  return r ? *r : json{{"error", r.error()}};
}

TEST(WindowMethods, TableAnswersAndEffects) {
  HeadlessRig rig;
  // The client connects before any method runs, so that the event frames those methods send can be
  // read from it.
  auto client = rig.connect_client();
  // Not found for any method; the label defaults to main.
  EXPECT_EQ(wm(rig, {{"label", "nope"}, {"method", "show"}}), json({{"error", "window_not_found"}}));
  EXPECT_EQ(wm(rig, {{"method", "showInactive"}}), nullptr);
  EXPECT_EQ(next_frame(*client), json::parse(R"({"args":[],"event":"shown","label":"main","t":"wincb"})"));
  EXPECT_EQ(wm(rig, {{"method", "hide"}}), nullptr);
  EXPECT_EQ(next_frame(*client), json::parse(R"({"args":[],"event":"hidden","label":"main","t":"wincb"})"));

  // Sizes: defaults, clamps, non-finite numbers.
  EXPECT_EQ(wm(rig, {{"method", "setSize"}}), nullptr);
  EXPECT_EQ(wm(rig, {{"method", "setSize"}, {"width", 1e9}, {"height", -4}}), nullptr);
  EXPECT_EQ(wm(rig, {{"method", "setMinimumSize"}}), nullptr);
  EXPECT_EQ(wm(rig, {{"method", "setMinimumSize"}, {"width", 40000}, {"height", 1e308}}), nullptr);
  // With y and height missing the call still succeeds but does nothing: the list below has no
  // entry for it. Complete bounds give two operations, the move first and then the size.
  EXPECT_EQ(wm(rig, {{"method", "setBounds"}, {"bounds", {{"x", 5}, {"width", 10}}}}), nullptr);
  EXPECT_EQ(wm(rig, {{"method", "setBounds"}, {"bounds", {{"x", 5}, {"y", -1e6}, {"width", 10}, {"height", 20}}}}),
            nullptr);
  EXPECT_EQ(wm(rig, {{"method", "setPosition"}}), nullptr);
  EXPECT_EQ(ops(*rig.wc, "main"),
            (std::vector<std::string>{"set_inner_size [1280.0,800.0]", "set_inner_size [16384.0,0.0]",
                                      "set_min_size [0.0,0.0]", "set_min_size [16384.0,16384.0]", "move [5.0,-16384.0]",
                                      "set_inner_size [10.0,20.0]", "move [0.0,0.0]"}));

  // Readings at 150 %.
  rig.wc->set_geometry("main", {1.5, 150, 300, 1500, 900});
  // The geometry just set is physical, so at scale 1.5 the size 1500 by 900 reads as 1000 by 600,
  // and the position 150, 300 as 100, 200.
  EXPECT_EQ(wm(rig, {{"method", "getSize"}}), json::parse("[1000.0,600.0]"));
  EXPECT_EQ(wm(rig, {{"method", "getBounds"}}), json::parse(R"({"x":100.0,"y":200.0,"width":1000.0,"height":600.0})"));

  // Flags of both kinds, fixed answers, the strip, an uncovered name.
  EXPECT_EQ(wm(rig, {{"method", "setClosable"}, {"flag", "no"}}), nullptr);
  // The number 1 is not a boolean and is taken as false here, while the text "no" given to
  // setClosable is taken as true: the fallback for a non-boolean flag depends on the method.
  EXPECT_EQ(wm(rig, {{"method", "setFullScreen"}, {"flag", 1}}), nullptr);
  EXPECT_EQ(wm(rig, {{"method", "setAlwaysOnTop"}, {"flag", true}}), nullptr);
  EXPECT_EQ(wm(rig, {{"method", "isAlwaysOnTop"}}), nullptr);
  EXPECT_EQ(wm(rig, {{"method", "isFullScreen"}}), false);
  EXPECT_EQ(wm(rig, {{"method", "setOpacity"}, {"opacity", 0.2}}), nullptr);
  // The opacity set above is accepted without effect: the reading stays 1.0 and no operation is
  // recorded for it.
  EXPECT_EQ(wm(rig, {{"method", "getOpacity"}}), 1.0);
  // A method known to be unavailable answers with an error, unlike an uncovered name such as
  // SetTitle, which answers null and leaves a log line.
  EXPECT_EQ(wm(rig, {{"method", "setMovable"}}), json({{"error", "setMovable is unavailable on this shell"}}));
  testing::internal::CaptureStdout();
  EXPECT_EQ(wm(rig, {{"method", "suppressNcChrome"}}), nullptr);
  // The second call strips the frame again, as the two strip_frame entries show, but the [ncstrip]
  // line is printed once.
  EXPECT_EQ(wm(rig, {{"method", "suppressNcChrome"}}), nullptr);
  EXPECT_EQ(wm(rig, {{"method", ""}}), nullptr);
  EXPECT_EQ(wm(rig, {{"method", "SetTitle"}}), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[ncstrip] 子类化 main hwnd=0x4E435354\n[winman] 未覆盖窗方法: (SHIM-GAPS)\n"
            "[winman] 未覆盖窗方法: SetTitle(SHIM-GAPS)\n");
  auto tail = ops(*rig.wc, "main");
  // Keeps the last five operations, leaving out the sizes and moves checked earlier. At least five
  // must have been recorded for this range to be valid.
  tail.erase(tail.begin(), tail.end() - 5);
  EXPECT_EQ(tail, (std::vector<std::string>{"set_closable true", "set_fullscreen false", "set_keep_above true",
                                            "strip_frame", "strip_frame"}));

  // A state change schedules a bounds report.
  EXPECT_EQ(wm(rig, {{"method", "maximize"}}), nullptr);
  // Runs the loop until no delayed call is left, so the report has been sent before the frame is
  // read. The 20 s only bound a hung run.
  EXPECT_TRUE(rig.app->pump_until([&] { return rig.app->delayed_count() == 0; }, 20s));
  auto f = next_frame(*client);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["event"], "bounds");
  EXPECT_EQ((*f)["args"][0]["maximized"], true);
}

TEST(WindowMethods, CreateRefusesNonFiniteAndClampsHugeSizes) {
  HeadlessRig rig;
  ASSERT_TRUE(rig.call("win.create"));  // adopts main
  auto big = rig.call(
      "win.create", {{"width", 1e9}, {"height", 1e5}, {"minWidth", 40000}, {"minHeight", 1}, {"x", -1e308}, {"y", 0}});
  ASSERT_TRUE(big) << big.error();
  // The first win.create adopted main, so this second one made a window of its own; its options
  // are looked up by the label in the answer.
  const mirel::WindowOptions* o = rig.app->options((*big)["label"].get<std::string>());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->width, 16384);
  EXPECT_EQ(o->height, 16384);
  EXPECT_EQ(o->min_width, 16384);
  EXPECT_EQ(o->x, -16384);
  // No JSON text carries a non-finite number, but a value can hold one.
  auto inf = rig.call("win.create", {{"width", kInf}});
  ASSERT_FALSE(inf);
  EXPECT_NE(inf.error().find("width"), std::string::npos);
}

TEST(WindowHooks, PermissionsNavigationAndCrashRecovery) {
  HeadlessRig rig;
  auto client = rig.connect_client();
  ASSERT_TRUE(rig.call("win.create"));
  // The first win.create takes over main, so a second one is needed to get a window with another
  // label.
  auto w = rig.call("win.create");
  ASSERT_TRUE(w);
  const std::string label = (*w)["label"];
  // This reference hides the helper function wm for the rest of the test.
  auto& wm = *rig.ctx->winman;
  // Hooks of main as the shell installs them.
  ASSERT_TRUE(rig.wc->set_page_hooks("main", wm.page_hooks("main")));
  EXPECT_EQ(rig.wc->page_asks_permission("main"), true);
  EXPECT_EQ(rig.wc->page_asks_permission(label), true);
  // Created directly through the application and not by win.create, so it is not one of the
  // engine's windows. Its page hooks are installed all the same, yet its permission request is
  // refused.
  ASSERT_TRUE(rig.app->create_window(mirel::WindowOptions{.label = "other"}));
  ASSERT_TRUE(rig.wc->set_page_hooks("other", wm.page_hooks("other")));
  EXPECT_EQ(rig.wc->page_asks_permission("other"), false);
  rig.ctx->winman->close_old_generation();
  // The same hooks answered true before, so ownership is checked at each request and not fixed
  // when the hooks are installed.
  EXPECT_EQ(rig.wc->page_asks_permission(label), false);  // no longer the engine's
  EXPECT_EQ(rig.wc->page_asks_permission("main"), true);

  // A renderer crash: marked, reported, reloaded; the next load clears the mark.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(rig.wc->page_process_ends("main", "crashed"));
  std::optional<json> crashed;
  // Other events may be queued ahead of the crash report, so up to 20 frames are read in search of
  // it.
  for (int i = 0; i < 20 && !crashed; ++i)
    if (auto f = next_frame(*client); f && (*f)["event"] == "crashed") crashed = f;
  ASSERT_TRUE(crashed);
  EXPECT_EQ((*crashed)["args"][0],
            json::parse(R"({"crashed":true,"exitCode":0,"kind":"render-process-exited","reason":"crashed"})"));
  ASSERT_TRUE(rig.app->page_loaded("main"));
  wm.on_page_loaded("main");
  // By now the mark is cleared, so a repeated load finds no crash to end.
  wm.on_page_loaded("main");
  std::string out = testing::internal::GetCapturedStdout();
  // The three lines are matched as one text, which also fixes their order: the failure, the
  // decision, then the reload.
  EXPECT_NE(out.find("[crashwatch] main ProcessFailed kind=render-process-exited reason=crashed exitCode=0\n"
                     "[crashwatch] main 自愈决策 Reload\n[crashwatch] main Reload() 已发起\n"),
            std::string::npos)
      << out;
  std::optional<json> healed;
  for (int i = 0; i < 20 && !healed; ++i)
    if (auto f = next_frame(*client); f && (*f)["event"] == "crashed") healed = f;
  ASSERT_TRUE(healed);
  // Recovery uses the same event name as the crash; the "crashed" flag in its argument tells them
  // apart.
  EXPECT_EQ((*healed)["args"][0], json::parse(R"({"crashed":false})"));

  // During the exit chain a crash only logs.
  rig.b->state->quit_started = true;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(rig.wc->page_process_ends("main", "terminated"));
  out = testing::internal::GetCapturedStdout();
  rig.b->state->quit_started = false;
  EXPECT_NE(out.find("退出流程中的进程终止,不做恢复"), std::string::npos);
  // The earlier load had cleared the mark, and a process ending during exit must not set it again.
  EXPECT_FALSE(wm.crash_marks().crashed("main"));
}

}  // namespace
}  // namespace dravik::test
