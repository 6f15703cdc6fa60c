/*
 * Checks what happens to windows when the user closes, focuses or drops files on them, and how the
 * close preference is read from disk. A headless app produces the events, the fixture passes them
 * to handle_window_event, and the policy answers through callbacks that record frames and
 * forgotten tabs in the fixture. Events are delivered by pump, so a test acts, pumps and only then
 * looks at the results. The preference test stands apart and works on files under a temporary
 * configuration folder.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <mirel/headless.hpp>

#include "core/shell_state.hpp"
#include "engine/sidecar.hpp"
#include "app/window_policy.hpp"

using namespace dravik;
using nlohmann::json;

namespace {

// The callbacks read these members at the time of the call, so a test can change a setting after
// its windows are open. The defaults are a close to the tray with a visible tray icon.
struct Policy : ::testing::Test {
  std::unique_ptr<mirel::HeadlessApp> app = mirel::make_headless_app({});
  std::vector<json> frames;
  std::set<std::string> engine_windows;
  std::set<std::string> rebuild_marks;
  std::vector<std::string> tabs;
  std::vector<std::string> forgotten;
  bool to_tray = true;
  bool tray_icon = true;
  WindowPolicyDeps deps;

  void SetUp() override {
    deps.send_frame = [this](const json& f) { frames.push_back(f); };
    deps.close_to_tray_enabled = [this] { return to_tray; };
    deps.tray_icon_shown = [this] { return tray_icon; };
    // Taking a mark also removes it, so it excuses one destroyed window and not the next.
    deps.take_rebuild_mark = [this](const std::string& l) { return rebuild_marks.erase(l) > 0; };
    // Removes first and then reports whether the set is empty. A test that never fills
    // engine_windows therefore gets "empty" at its first closed window, and a window-all-closed
    // frame with it.
    deps.engine_windows_remove_is_empty = [this](const std::string& l) {
      engine_windows.erase(l);
      return engine_windows.empty();
    };
    deps.tab_labels = [this] { return tabs; };
    deps.forget_tab = [this](const std::string& t) { forgotten.push_back(t); };
    // The event is passed by reference, so the policy can act on the very event the app is
    // handling; deps is the fixture's member, so later changes to it are seen.
    app->set_window_event_handler([this](mirel::WindowEvent& ev) { handle_window_event(*app, ev, deps); });
  }
  void open(const std::string& label) {
    mirel::WindowOptions o;
    o.label = label;
    o.url = "index.html";
    // A failed assertion here leaves only this helper, not the test that called it.
    ASSERT_TRUE(app->create_window(o));
    app->pump();
  }
  bool quit_called() { return !app->calls_of("quit").empty(); }
};

TEST_F(Policy, MainCloseHidesToTray) {
  open("main");
  engine_windows = {"main"};
  ASSERT_TRUE(app->user_close("main"));
  app->pump();
  EXPECT_TRUE(app->has_window("main"));
  EXPECT_EQ(app->is_visible("main").value(), false);
  ASSERT_EQ(frames.size(), 1u);
  // nlohmann::json keeps its keys sorted, so comparing the dumped text is stable.
  EXPECT_EQ(frames[0].dump(), R"({"args":[],"event":"hidden","label":"main","t":"wincb"})");
  EXPECT_TRUE(app->calls_of("minimize").empty());
}

// With no tray icon a hidden window could not be brought back, so it is minimised instead. The
// engine still gets the same "hidden" event.
TEST_F(Policy, MainCloseWithoutATrayIconMinimises) {
  open("main");
  tray_icon = false;
  ASSERT_TRUE(app->user_close("main"));
  app->pump();
  EXPECT_TRUE(app->has_window("main"));
  EXPECT_EQ(app->calls_of("minimize").size(), 1u);
  EXPECT_TRUE(app->calls_of("hide").empty());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["event"], "hidden");
}

TEST_F(Policy, MainCloseWithQuitPreferenceCloses) {
  open("main");
  engine_windows = {"main"};
  to_tray = false;
  ASSERT_TRUE(app->user_close("main"));
  app->pump();
  EXPECT_FALSE(app->has_window("main"));
  // The order is part of the contract: first the window's own closed frame, then
  // window-all-closed, because "main" was the last engine window.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].dump(), R"({"event":"closed","label":"main","t":"wincb"})");
  EXPECT_EQ(frames[1].dump(), R"({"args":[],"event":"window-all-closed","id":"app","t":"cb"})");
}

TEST_F(Policy, SplashCloseBeforeReadinessExits) {
  open("splash");
  ASSERT_TRUE(app->user_close("splash"));
  app->pump();
  // The window stays although the user closed it: before readiness the close turns into quit with
  // code 0.
  EXPECT_TRUE(app->has_window("splash"));
  ASSERT_TRUE(quit_called());
  EXPECT_EQ(app->calls_of("quit")[0].data, 0);

  // After readiness the splash's own close goes through and is reported.
  deps.state->engine_ready = true;
  ASSERT_TRUE(app->user_close("splash"));
  app->pump();
  EXPECT_FALSE(app->has_window("splash"));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["event"], "closed");
  EXPECT_EQ(frames[1]["event"], "window-all-closed");
}

// Both windows would normally refuse to close, "main" because of the tray setting and "splash"
// because the engine is not ready. Once quit has started neither rule applies, and no second quit
// is issued.
TEST_F(Policy, DuringGracefulExitEveryCloseGoesThrough) {
  open("main");
  open("splash");
  deps.state->quit_started = true;
  ASSERT_TRUE(app->user_close("main"));
  ASSERT_TRUE(app->user_close("splash"));
  app->pump();
  EXPECT_FALSE(app->has_window("main"));
  EXPECT_FALSE(app->has_window("splash"));
  EXPECT_FALSE(quit_called());
}

TEST_F(Policy, DestroyedWindowsAndTheirTabs) {
  open("w1");
  open("main");
  engine_windows = {"main", "w1"};
  // A tab belongs to a window when its label ends in "--" plus the window's label. "x--y--w1"
  // therefore matches w1, while "a--w10" has another ending and "aw1" lacks the dashes.
  tabs = {"a--w1", "x--y--w1", "a--w10", "aw1", "b--main"};
  ASSERT_TRUE(app->destroy("w1"));
  app->pump();
  ASSERT_EQ(frames.size(), 1u);  // main is still open
  EXPECT_EQ(frames[0].dump(), R"({"event":"closed","label":"w1","t":"wincb"})");
  EXPECT_EQ(forgotten, (std::vector<std::string>{"a--w1", "x--y--w1"}));

  // A window destroyed for a crash rebuild is not reported, but its tabs still go.
  frames.clear();
  forgotten.clear();
  rebuild_marks = {"main"};
  ASSERT_TRUE(app->destroy("main"));
  app->pump();
  EXPECT_TRUE(frames.empty());
  // The label stays in the set during a rebuild; removing it would make the set empty and count as
  // the last window closing.
  EXPECT_EQ(engine_windows, std::set<std::string>{"main"});
  EXPECT_EQ(forgotten, std::vector<std::string>{"b--main"});
}

TEST_F(Policy, FocusAndBlur) {
  open("w2");
  ASSERT_TRUE(app->user_focus("w2", true));
  ASSERT_TRUE(app->user_focus("w2", false));
  app->pump();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].dump(), R"({"args":[],"event":"focus","label":"w2","t":"wincb"})");
  EXPECT_EQ(frames[1].dump(), R"({"args":[],"event":"blur","label":"w2","t":"wincb"})");
}

TEST_F(Policy, DropScriptScalesAndFormats) {
  open("main");
  // The event goes straight to the handler, which leaves the test in control of position and
  // scale. Physical pixels are divided by the scale: 300 / 1.5 is 200 and 150 / 1.5 is 100.
  mirel::WindowEvent ev{"main", mirel::WindowEventKind::DragDrop};
  ev.x = 300;
  ev.y = 150;
  ev.scale = 1.5;
  ev.paths = {"/home/u/a b.txt", "/tmp/c.png"};
  handle_window_event(*app, ev, deps);
  auto evals = app->calls_of("eval");
  ASSERT_EQ(evals.size(), 1u);
  std::string script = evals[0].data.get<std::string>();
  EXPECT_NE(script.find(R"(const paths = ["/home/u/a b.txt","/tmp/c.png"];)"), std::string::npos);
  EXPECT_NE(script.find("const x = 200, y = 100;"), std::string::npos);
  // No window of that label: nothing happens.
  ev.label = "nowhere";
  handle_window_event(*app, ev, deps);
  EXPECT_EQ(app->calls_of("eval").size(), 1u);
  // Numbers are pasted into a script as text, so whole values lose their ".0" and large ones are
  // written without an exponent.
  EXPECT_EQ(plain_number(12.5), "12.5");
  EXPECT_EQ(plain_number(120.0), "120");
  EXPECT_EQ(plain_number(1e21), "1000000000000000000000");
}

TEST(CloseBehaviour, PreferenceFile) {
  auto root = std::filesystem::path(::testing::TempDir()) / "closepref";
  // Clears what an earlier run left behind, since the first check below needs both folders without
  // a file.
  std::filesystem::remove_all(root);
  setenv("XDG_CONFIG_HOME", root.c_str(), 1);
  unsetenv("DRAVIK_KELM_DATA");
  auto prod = root / "dravik";
  auto isolated = root / "com.norquel.dravik-kelm" / "data";
  std::filesystem::create_directories(prod);
  std::filesystem::create_directories(isolated);
  auto write = [](const std::filesystem::path& d, const std::string& text) {
    std::ofstream(d / "window-preferences.json", std::ios::binary) << text;
  };
  EXPECT_TRUE(close_to_tray_enabled());  // no file
  // Only an object whose closeBehavior is exactly the string "quit" turns the tray off. Another
  // case, a trailing space, another type, a byte order mark or broken JSON falls back to the tray,
  // so a damaged file cannot make the close button end the program.
  struct Case {
    std::string text;
    bool tray;
  } cases[] = {{R"({"closeBehavior":"quit"})", false},
               {R"({"closeBehavior":"Quit"})", true},
               {R"({"closeBehavior":"quit "})", true},
               {R"({"closeBehavior":"tray"})", true},
               {R"({"closeBehavior":1})", true},
               {R"({"closeBehavior":null})", true},
               {R"(["quit"])", true},
               {"\xEF\xBB\xBF{\"closeBehavior\":\"quit\"}", true},
               {"{", true}};
  for (auto& c : cases) {
    write(prod, c.text);
    EXPECT_EQ(close_to_tray_enabled(), c.tray) << c.text;
  }
  // Isolated mode reads only the file under the application data folder.
  write(prod, R"({"closeBehavior":"quit"})");
  setenv("DRAVIK_KELM_DATA", "isolated", 1);
  // The other folder says "quit" at this point, so true shows that its file is not consulted as a
  // fallback.
  EXPECT_TRUE(close_to_tray_enabled());
  write(isolated, R"({"closeBehavior":"quit"})");
  EXPECT_FALSE(close_to_tray_enabled());
  // The environment belongs to the whole process, so the variables are cleared for the tests that
  // run afterwards.
  unsetenv("DRAVIK_KELM_DATA");
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
