// Windows from the engine on the headless backend: adoption of the main window, the
// splash left exactly once, new windows and their numbering across engine restarts,
// pop-up requests; tabs and their registry.
#include "handlers_support.hpp"

namespace dravik::test {
namespace {

// One text for each call recorded for the label: the operation, then its arguments as JSON. Calls
// without arguments give the name alone, so a whole sequence can be compared at once.
std::vector<std::string> ops_of(mirel::HeadlessWindowControl& wc, const std::string& label) {
  std::vector<std::string> out;
  for (auto& c : wc.calls_of(label)) out.push_back(c.op + (c.data.is_null() ? "" : " " + c.data.dump()));
  return out;
}

TEST(HandlersWindows, FirstCreateAdoptsMainWithDefaults) {
  HeadlessRig rig;
  // An empty request adopts main with the defaults 1280 by 800. The rig created main hidden and
  // then cleared the recorded calls, so the single show and focus counted below come from this
  // request.
  auto r = rig.call("win.create", json::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::parse(R"({"adopted":true,"hwnd":0,"label":"main","url":"mirel://localhost/index.html"})"));
  EXPECT_EQ(ops_of(*rig.wc, "main"), (std::vector<std::string>{"set_inner_size [1280.0,800.0]", "set_resizable true",
                                                               "set_decorations true", "set_maximizable true"}));
  EXPECT_EQ(rig.app->calls_of("set_title").at(0).data, "dravik");
  EXPECT_EQ(rig.app->calls_of("show").size(), 1u);
  EXPECT_EQ(rig.app->calls_of("set_focus").size(), 1u);
  std::lock_guard g(rig.b->engine_windows_lock);
  EXPECT_TRUE(rig.b->engine_windows.contains("main"));
}

TEST(HandlersWindows, AdoptionReadsOnlyWhatItUses) {
  HeadlessRig rig;
  // A value of the wrong type counts as missing: height "9" gives 800 and frame "no" gives true,
  // while the fractional width is kept. The position, minimum width and always-on-top keys lead to
  // no window control call on an adopted window.
  auto r = rig.call("win.create", {{"show", false},
                                   {"x", 5},
                                   {"minWidth", 300},
                                   {"width", 640.5},
                                   {"height", "9"},
                                   {"frame", "no"},
                                   {"resizable", false},
                                   {"alwaysOnTop", true},
                                   {"url", "https://x.test/"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(ops_of(*rig.wc, "main"), (std::vector<std::string>{"set_inner_size [640.5,800.0]", "set_resizable false",
                                                               "set_decorations true", "set_maximizable true"}));
  EXPECT_TRUE(rig.app->calls_of("show").empty());
  EXPECT_TRUE(rig.app->calls_of("set_focus").empty());
  EXPECT_EQ((*r)["url"], "mirel://localhost/index.html");  // a url key has no effect
}

TEST(HandlersWindows, SplashLeftOnceWhicheverComesFirst) {
  // The splash may go only when the engine has said hello and main is adopted, in either order.
  // Each round takes a fresh rig, since the splash is left once per rig.
  for (bool hello_first : {true, false}) {
    SCOPED_TRACE(hello_first ? "hello first" : "adoption first");
    HeadlessRig rig;
    if (hello_first) {
      EXPECT_EQ(*rig.call("sidecar.hello"), json::parse(R"({"ok":true})"));
      // The early hello only leaves a note for the adoption to act on; leaving now would end the
      // splash while main is still hidden.
      EXPECT_TRUE(rig.b->state->splash_leave_deferred.load());
      EXPECT_EQ(rig.splash_leaves(), 0);
      ASSERT_TRUE(rig.call("win.create"));
    } else {
      ASSERT_TRUE(rig.call("win.create"));
      EXPECT_EQ(rig.splash_leaves(), 0);  // the engine is not ready yet
      EXPECT_EQ(*rig.call("sidecar.hello"), json::parse(R"({"ok":true})"));
    }
    EXPECT_EQ(rig.splash_leaves(), 1);
    EXPECT_FALSE(rig.b->state->splash_leave_deferred.load());
    // More windows leave nothing again.
    ASSERT_TRUE(rig.call("win.create"));
    EXPECT_EQ(rig.splash_leaves(), 1);
  }
}

TEST(HandlersWindows, NewWindowsAndNumberingAcrossAnEngineRestart) {
  HeadlessRig rig;
  // The first creation goes to main, so only the second one opens a window of its own.
  ASSERT_EQ((*rig.call("win.create"))["adopted"], true);
  const uint64_t first = 1;  // each rig has its own window manager
  auto w = rig.call("win.create", {{"title", "two"},
                                   {"width", 300},
                                   {"height", 200},
                                   {"x", 10},
                                   {"y", 20},
                                   {"transparent", true},
                                   {"show", false},
                                   {"skipTaskbar", true}});
  ASSERT_TRUE(w) << w.error();
  const std::string label = fmt::format("w{}", first);
  EXPECT_EQ(*w, json({{"adopted", false}, {"hwnd", 0}, {"label", label}}));
  const mirel::WindowOptions* o = rig.app->options(label);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->url, "index.html");
  EXPECT_EQ(o->title, "two");
  EXPECT_EQ(o->width, 300);
  EXPECT_EQ(o->x, 10);
  EXPECT_FALSE(o->visible);
  EXPECT_TRUE(o->transparent);
  EXPECT_TRUE(o->skip_taskbar);
  ASSERT_TRUE(o->background);
  // Transparency comes with a background of alpha 0; an opaque one would show behind the page.
  EXPECT_EQ(o->background->a, 0);
  ASSERT_EQ(o->init_scripts.size(), 2u);  // no preload script in this bridge
  EXPECT_NE(o->init_scripts[0].find("__dravikCtxMenuGuard"), std::string::npos);
  EXPECT_NE(o->init_scripts[1].find("__dravikConsoleMirror"), std::string::npos);

  // A pop-up request of the new window's page: refused, reported to the engine.
  auto client = rig.connect_client();
  EXPECT_TRUE(rig.wc->page_requests_window(label, "https://pop.test/x"));
  auto f = next_frame(*client);
  ASSERT_TRUE(f);
  EXPECT_EQ(
      *f,
      json({{"t", "wincb"}, {"label", label}, {"event", "window-open"}, {"args", {{{"url", "https://pop.test/x"}}}}}));
  EXPECT_EQ(rig.app->window_labels().size(), 3u);  // main, splash, the new one: no pop-up

  // A tab of this generation in the new window and one in main.
  ASSERT_TRUE(rig.call("webview.create", {{"label", "docs"}, {"parent", label}}));
  ASSERT_TRUE(rig.call("webview.create", {{"label", "docs"}}));

  // The engine restarts: the clean-up before the new generation closes the tabs and
  // every engine window but main, and clears the adoption.
  rig.b->state->engine_generation.fetch_add(1);
  testing::internal::CaptureStdout();
  rig.ctx->winman->close_old_generation();
  EXPECT_TRUE(rig.ctx->winman->tab_labels().empty());
  // The registry is empty as soon as the clean-up returns, but the window and tabs themselves may
  // need the main loop to close, so it is pumped. Output stays captured until then to catch the
  // log lines.
  EXPECT_TRUE(rig.app->pump_until([&] { return !rig.app->has_window(label) && !rig.tabs->has("docs--main"); }, 20s));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[webman] 引擎重启:关闭旧代 tab docs--" + label + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[webman] 引擎重启:关闭旧代 tab docs--main\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[winman] 引擎重启:关闭旧代辅助窗 " + label + "\n"), std::string::npos) << out;
  EXPECT_FALSE(rig.b->main_adopted.load());
  EXPECT_TRUE(rig.app->has_window("main"));
  {
    std::lock_guard g(rig.b->engine_windows_lock);
    EXPECT_EQ(rig.b->engine_windows, (std::set<std::string>{"main"}));
  }
  // Main outlived the restart with its adoption cleared, so the new engine adopts it instead of
  // getting a second window.
  auto again = rig.call("win.create");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["adopted"], true);
  // The next engine may use its tab labels again.
  EXPECT_TRUE(rig.call("webview.create", {{"label", "docs"}}));
  // Numbers are not reused across generations: w1 is gone, yet the next window is w2.
  auto next = rig.call("win.create");
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["label"], fmt::format("w{}", first + 1));
}

TEST(HandlersWindows, NoMainWindowMeansNoAdoptionThisGeneration) {
  HeadlessRig rig;
  ASSERT_TRUE(rig.app->destroy("main"));
  auto r = rig.call("win.create");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["adopted"], false);
  // A main window that appears later is not adopted: the first creation used up this generation's
  // chance although it found none.
  ASSERT_TRUE(rig.app->create_window(mirel::WindowOptions{.label = "main"}));
  EXPECT_EQ((*rig.call("win.create"))["adopted"], false);
}

TEST(HandlersTabs, CreateRecordReportAndClose) {
  HeadlessRig rig;
  auto client = rig.connect_client();
  // ignoreCert is a string here and so has no effect; a boolean true turns it on, as the hidden
  // tab below shows.
  auto r = rig.call("webview.create", {{"label", "docs"}, {"ignoreCert", "true"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["label"], "docs--main");
  EXPECT_EQ((*r)["baseLabel"], "docs");
  // The port is settled at creation, and the same number must appear in the answer, the registry
  // and the browser arguments.
  uint16_t port = (*r)["cdpPort"].get<uint16_t>();
  EXPECT_GT(port, 0);
  EXPECT_EQ(rig.ctx->winman->tab_port("docs--main"), port);
  auto tab = rig.tabs->tab("docs--main");
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->opts.host, "main");
  EXPECT_EQ(tab->opts.width, 800);
  EXPECT_EQ(tab->opts.height, 600);
  EXPECT_FALSE(tab->opts.ignore_cert);
  EXPECT_FALSE(tab->opts.data_dir);
  EXPECT_EQ(
      tab->opts.browser_args,
      fmt::format("--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --remote-debugging-port={}", port));
  EXPECT_TRUE(tab->visible);

  // Its page's events reach the engine under the tab's label.
  rig.tabs->page_navigates("docs--main", "https://outside.test/");
  rig.tabs->page_title("docs--main", "Outside");
  rig.tabs->page_requests_window("docs--main", "https://pop.test/");
  std::vector<json> frames;
  for (int i = 0; i < 4; ++i) frames.push_back(next_frame(*client).value_or(json()));
  EXPECT_EQ(
      frames[0],
      json::parse(R"({"args":[{},"https://outside.test/"],"event":"did-navigate","label":"docs--main","t":"wincb"})"));
  EXPECT_EQ(frames[1], json::parse(R"({"args":[],"event":"did-finish-load","label":"docs--main","t":"wincb"})"));
  EXPECT_EQ(frames[2],
            json::parse(R"({"args":[{},"Outside"],"event":"page-title-updated","label":"docs--main","t":"wincb"})"));
  EXPECT_EQ(
      frames[3],
      json::parse(R"({"args":[{"url":"https://pop.test/"}],"event":"window-open","label":"docs--main","t":"wincb"})"));

  // Errors, and the hidden, data-folder variant.
  EXPECT_EQ(rig.call("webview.create", {{"label", 5}}).error(), "webview.create 缺 label");
  EXPECT_EQ(rig.call("webview.create", {{"label", "x"}, {"parent", "nowhere"}}).error(), "宿主窗 nowhere 不存在");
  // The label is taken already. Only the start of the error is compared; the reason after it is
  // left open.
  EXPECT_EQ(rig.call("webview.create", {{"label", "docs"}}).error().rfind("建 tab docs--main 失败: ", 0), 0u);
  // An empty label is accepted and gives --main, and an empty dataDir is passed on as an empty
  // text, unlike a missing one. Bounds are completed field by field: x 4 and width 10.5 are taken,
  // height stays 600.
  auto hidden = rig.call("webview.create", {{"label", ""},
                                            {"dataDir", ""},
                                            {"visible", false},
                                            {"ignoreCert", true},
                                            {"bounds", {{"x", 4}, {"width", 10.5}}}});
  ASSERT_TRUE(hidden);
  auto h = rig.tabs->tab("--main");
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->visible);
  EXPECT_EQ(h->opts.data_dir, "");
  EXPECT_TRUE(h->opts.ignore_cert);
  EXPECT_EQ(h->opts.x, 4);
  EXPECT_EQ(h->opts.width, 10.5);
  EXPECT_EQ(h->opts.height, 600);

  // Closed through webview.method by its base label: forgotten and reported.
  EXPECT_EQ(*rig.call("webview.method", {{"label", "docs"}, {"method", "close"}}), nullptr);
  EXPECT_FALSE(rig.tabs->has("docs--main"));
  EXPECT_FALSE(rig.ctx->winman->tab_port("docs--main"));
  EXPECT_EQ(next_frame(*client), json::parse(R"({"args":[],"event":"closed","label":"docs--main","t":"wincb"})"));
  // The first close removed the tab from the registry, so the base label finds nothing now.
  EXPECT_EQ(rig.call("webview.method", {{"label", "docs"}, {"method", "close"}}).error(), "webview_not_found");
}

}  // namespace
}  // namespace dravik::test
