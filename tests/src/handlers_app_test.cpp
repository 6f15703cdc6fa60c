// Application and runtime-update methods on the headless backend: URL-protocol
// registration with a stand-in xdg-mime, browser switches, relaunch, and the update
// methods over stand-in services.
#include <fstream>

#include "handlers_support.hpp"
#include "handlers/app_methods.hpp"
#include "packs/runtime_pointer.hpp"

namespace dravik::test {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    // A local array, not a pointer to a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/handlers-app-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// A missing file reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Follows one registration from the call to the desktop entry and the xdg-mime arguments, then
// checks that bad names and a failing tool leave no success message. The call answers null in each
// case, so the outcome has to be read from the output and the files.
TEST(HandlersApp, SetProtocolWritesAHandlerAndMakesItTheDefault) {
  HeadlessRig rig;
  TempDir dir;
  // xdg-mime stand-in: records its arguments, one per line.
  fs::path fake = dir.path / "xdg-mime";
  {
    // The redirection truncates the file on each run, so it holds the arguments of the last call
    // alone. The stream is a temporary that closes at the end of the statement; a script still
    // open for writing could not be executed.
    std::ofstream(fake) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" << (dir.path / "args").string()
                        << "\"\n";
  }
  fs::permissions(fake, fs::perms::owner_all);
  rig.ctx->services.xdg_mime = fake.string();
  rig.ctx->services.applications_dir = [&] { return std::expected<fs::path, std::string>(dir.path / "applications"); };
  // The path holds a space, a quote, a dollar sign and a percent sign, characters that need
  // quoting or escaping in the Exec key of a desktop entry.
  rig.ctx->services.exe_path = [] { return std::expected<std::string, std::string>("/opt/My App/dravik\"$x%"); };

  testing::internal::CaptureStdout();
  EXPECT_EQ(*rig.call("app.setProtocol", {{"protocol", "dravik+app"}}), nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[handlers] 深链协议已注册: dravik+app → /opt/My App/dravik\"$x%\n"), std::string::npos) << out;
  std::string entry = read(dir.path / "applications" / "dravik-url-dravik+app.desktop");
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/dravik+app;\n"), std::string::npos);
  // Two layers of escaping apply. Quoting turns " into \" and $ into \$, then the string rules of
  // the entry double each backslash, giving \\" and \\$. A literal percent becomes %%, while the
  // final %u stays a field code for the URL.
  EXPECT_NE(entry.find(R"(Exec="/opt/My App/dravik\\"\\$x%%" %u)"), std::string::npos) << entry;
  EXPECT_EQ(read(dir.path / "args"), "default\ndravik-url-dravik+app.desktop\nx-scheme-handler/dravik+app\n");

  // Not a scheme name, or empty: nothing is written or run.
  fs::remove(dir.path / "args");
  // A scheme starts with a letter and has no spaces or semicolons. The number 5 covers an argument
  // that isn't a string.
  for (json bad : {json("a b"), json("1abc"), json("x;rm -rf"), json(""), json(5)}) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(*rig.call("app.setProtocol", {{"protocol", bad}}), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("已注册"), std::string::npos);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(dir.path / "args")) << bad;
  }

  // A failing xdg-mime is reported as a failure, not a success.
  { std::ofstream(fake) << "#!/bin/sh\nexit 3\n"; }
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(*rig.call("app.setProtocol", {{"protocol", "other"}}), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("已注册"), std::string::npos);
  // The exit code of the tool reaches the message on standard error: exit 3 gives 退出码 3.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[handlers] 深链协议注册失败: other: xdg-mime 退出码 3"),
            std::string::npos);
}

TEST(HandlersApp, GpuArgsAddsWholeSwitchesToTheGuardedCopy) {
  HeadlessRig rig;
  // The starting switch has disable-gpu as a prefix, so a plain substring test for duplicates
  // would wrongly skip the switch added next.
  rig.ctx->browser_switches.reset("--disable-gpu-compositing");
  testing::internal::CaptureStdout();
  EXPECT_EQ(*rig.call("gpu.args", {{"flag", "disable-gpu"}}), nullptr);
  EXPECT_EQ(*rig.call("gpu.args", {{"flag", "disable-gpu"}, {"value", ""}}), nullptr);  // the same switch
  // A value is joined with '=', so x and 1 become --x=1. The empty flag in the next call adds
  // nothing, even with a value.
  EXPECT_EQ(*rig.call("gpu.args", {{"flag", "x"}, {"value", "1"}}), nullptr);
  EXPECT_EQ(*rig.call("gpu.args", {{"flag", ""}, {"value", "1"}}), nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rig.ctx->browser_switches.text(), "--disable-gpu-compositing --disable-gpu --x=1");
  // Four calls leave two log lines: the repeated switch and the empty flag are not logged.
  EXPECT_EQ(out, "[handlers] gpu.args += --disable-gpu\n[handlers] gpu.args += --x=1\n");
  // A window built from now on gets the switches; the process environment is untouched.
  const char* env = std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
  EXPECT_TRUE(!env || std::string(env).find("--x=1") == std::string::npos) << env;
  ASSERT_TRUE(rig.call("win.create"));  // adopts main
  // The first win.create hands out the existing main window, so a second call is needed to get a
  // window built after the switches were added.
  auto w = rig.call("win.create");
  ASSERT_TRUE(w) << w.error();
  const mirel::WindowOptions* o = rig.app->options((*w)["label"].get<std::string>());
  ASSERT_TRUE(o);
  // Padding both sides with spaces matches whole switches, also at either end of the text. Without
  // it --disable-gpu-compositing would satisfy the search.
  EXPECT_NE((" " + o->browser_args + " ").find(" --disable-gpu "), std::string::npos) << o->browser_args;
  EXPECT_NE((" " + o->browser_args + " ").find(" --x=1 "), std::string::npos) << o->browser_args;
  rig.ctx->browser_switches.reset("");
  // After a reset to empty text the same switch counts as new again, and the result has no leading
  // space.
  EXPECT_TRUE(rig.ctx->browser_switches.add("disable-gpu", ""));
  EXPECT_EQ(rig.ctx->browser_switches.text(), "--disable-gpu");
}

TEST(HandlersApp, ProtocolRegisterAndRelaunch) {
  HeadlessRig rig;
  testing::internal::CaptureStdout();
  // The comparison is case-sensitive: the two lower-case schemes pass silently, while Ra-rezed is
  // reported as outside the static table.
  for (const char* s : {"ra-rezed", "voice-recorder", "Ra-rezed"})
    EXPECT_EQ(*rig.call("protocol.register", {{"scheme", s}}), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[handlers] protocol.register(Ra-rezed) — 静态表外 scheme 暂不热注册(SHIM-GAPS)\n");

  std::atomic<int> restarts{0};
  rig.ctx->services.restart_application = [&] { ++restarts; };
  testing::internal::CaptureStdout();
  EXPECT_EQ(*rig.call("app.relaunch", {{"args", json::array({"--x"})}}), nullptr);
  // An empty argument list still relaunches but logs nothing, so the expected output has one line
  // for two calls.
  EXPECT_EQ(*rig.call("app.relaunch", {{"args", json::array()}}), nullptr);
  // The restart may run after the call has answered, hence the wait and the atomic counter.
  EXPECT_TRUE(wait_until([&] { return restarts.load() == 2; }));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[handlers] app.relaunch 附带 args（[\"--x\"]）在 Mirel 重启语义下忽略\n");
  EXPECT_TRUE(rig.b->state->shutting_down.load());
  // A relaunch marks the shell as shutting down without marking a quit as started; the two flags
  // are separate.
  EXPECT_FALSE(rig.b->state->quit_started.load());
}

TEST(HandlersRuntime, CheckUpdateDefaultsNoticeAndFallback) {
  HeadlessRig rig;
  TempDir dir;
  rig.ctx->services.runtime_dir = [&] { return std::expected<fs::path, std::string>(dir.path); };
  std::vector<std::pair<std::string, std::string>> seen;
  std::optional<std::string> env_channel;
  // Captures env_channel by reference, so each assignment below changes what the next call sees.
  // Other variables read as unset.
  rig.ctx->services.env = [&](const char* name) -> std::optional<std::string> {
    return std::string(name) == "DRAVIK_UPDATE_CHANNEL" ? env_channel : std::nullopt;
  };
  rig.ctx->services.check_update = [&](const std::string& ch,
                                       const std::string& v) -> std::expected<handlers::UpdateCheck, std::string> {
    seen.emplace_back(ch, v);
    return handlers::UpdateCheck{"", "", "", "none"};
  };
  // The three empty strings of the check result are left out of the reply, which keeps the track
  // alone.
  EXPECT_EQ(*rig.call("runtime.checkUpdate"), json::parse(R"({"track":"none"})"));
  env_channel = "";
  EXPECT_TRUE(rig.call("runtime.checkUpdate", {{"channel", 7}}));
  env_channel = "beta";
  EXPECT_TRUE(rig.call("runtime.checkUpdate", {{"channel", "dev"}, {"shellVersion", "1.0"}}));
  // Traces the three calls. With no argument and no variable the channel is stable. The number 7
  // is ignored and the variable, set but empty, is passed on as it is. In the last call the
  // argument dev wins over beta from the variable, and the given shell version replaces the
  // default.
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, std::string>>{{"stable", "2.0.54"}, {"", "2.0.54"}, {"dev", "1.0"}}));

  // A waiting rollback notice is reported once.
  { std::ofstream(dir.path / "rollback-notice.json") << "{}"; }
  // An empty notice object is enough: rolledBack defaults to true and fromVersion to null. The
  // second call shows that reporting the notice consumed it.
  EXPECT_EQ(*rig.call("runtime.checkUpdate"), json::parse(R"({"fromVersion":null,"rolledBack":true,"track":"none"})"));
  EXPECT_EQ(*rig.call("runtime.checkUpdate"), json::parse(R"({"track":"none"})"));

  // A failed check falls back to the installer track and leaves the notice in place.
  { std::ofstream(dir.path / "rollback-notice.json") << R"({"rolledBack":false,"fromVersion":"1.2"})"; }
  rig.ctx->services.check_update = [](const std::string&,
                                      const std::string&) -> std::expected<handlers::UpdateCheck, std::string> {
    return std::unexpected(std::string("签名无效"));
  };
  testing::internal::CaptureStdout();
  EXPECT_EQ(*rig.call("runtime.checkUpdate"), json::parse(R"({"track":"shell"})"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[handlers] runtime.checkUpdate 轨一链路失败，回退 track=shell: 签名无效\n");
  // The notice must survive a failed check, since the fallback reply doesn't carry it and it would
  // otherwise be lost.
  EXPECT_TRUE(fs::exists(dir.path / "rollback-notice.json"));
  rig.ctx->services.check_update = nullptr;  // not yet available: the same fallback
  EXPECT_EQ(*rig.call("runtime.checkUpdate"), json::parse(R"({"track":"shell"})"));
}

TEST(HandlersRuntime, PerformRestartAndInstall) {
  HeadlessRig rig;
  TempDir dir;
  // The client has to be connected before the update runs, or there would be no one to receive the
  // progress frame.
  auto client = rig.connect_client();
  rig.ctx->services.perform_update =
      [](const std::string&, const std::string&,
         const packs::ProgressSink& progress) -> std::expected<handlers::UpdateApply, std::string> {
    progress(packs::RuntimeProgress{.label = "app", .phase = "download", .done = 1, .total = 2});
    return handlers::UpdateApply{"b7", "3.0.0", true, false};
  };
  // The two trailing flags of the apply result don't appear as fields of their own in the reply.
  EXPECT_EQ(*rig.call("runtime.performUpdate"), json::parse(R"({"buildId":"b7","ok":true,"version":"3.0.0"})"));
  auto f = next_frame(*client);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["event"], "runtime-update-progress");
  // The phase of the progress record is sent under the key stage.
  EXPECT_EQ((*f)["args"][0]["stage"], "download");
  rig.ctx->services.perform_update = nullptr;
  EXPECT_TRUE(rig.call("runtime.performUpdate").error().size() > 0);

  rig.ctx->services.runtime_dir = [&] { return std::expected<fs::path, std::string>(dir.path); };
  rig.ctx->services.current_build_id = [](const fs::path&) { return std::string("b7"); };
  std::atomic<int> restarts{0};
  rig.ctx->services.restart_application = [&] { ++restarts; };
  const std::string stale = "待应用构建与当前运行时清单不一致，请重新检查更新";
  // A missing build id is refused just like a wrong one: the caller must name the build that is
  // current, here b7.
  EXPECT_EQ(rig.call("runtime.restart").error(), stale);
  EXPECT_EQ(rig.call("runtime.restart", {{"buildId", "b6"}}).error(), stale);
  // Refused restarts must leave the shell running, so the flag is checked before the matching id
  // sets it.
  EXPECT_FALSE(rig.b->state->shutting_down.load());
  EXPECT_EQ(*rig.call("runtime.restart", {{"buildId", "b7"}}), json::parse(R"({"buildId":"b7","ok":true})"));
  EXPECT_TRUE(rig.b->state->shutting_down.load());
  EXPECT_TRUE(wait_until([&] { return restarts.load() == 1; }));

  const std::string invalid = "更新安装包不存在或格式无效";
  // A directory with the right extension, to show that the name alone is not enough.
  fs::create_directories(dir.path / "dir.exe");
  { std::ofstream(dir.path / "Setup.EXE") << "x"; }
  // The accepted installer has an upper-case extension and the execute permission; setup.run lacks
  // that permission and is refused.
  fs::permissions(dir.path / "Setup.EXE", fs::perms::owner_exec, fs::perm_options::add);
  { std::ofstream(dir.path / "setup.run") << "x"; }  // not executable
  std::vector<std::pair<std::string, bool>> launched;
  rig.ctx->services.launch_installer = [&](const fs::path& p, bool force) -> std::expected<void, std::string> {
    launched.emplace_back(p.string(), force);
    return {};
  };
  EXPECT_EQ(rig.call("release.install").error(), "缺少更新包路径");
  EXPECT_EQ(rig.call("release.install", {{"path", (dir.path / "dir.exe").string()}}).error(), invalid);
  EXPECT_EQ(rig.call("release.install", {{"path", (dir.path / "missing.exe").string()}}).error(), invalid);
  EXPECT_EQ(rig.call("release.install", {{"path", (dir.path / "Setup.EXE.txt").string()}}).error(), invalid);
  EXPECT_EQ(rig.call("release.install", {{"path", (dir.path / "setup.run").string()}}).error(), invalid);
  // A forceRunAfter that isn't a boolean counts as true; just an explicit false turns it off, as
  // the next call shows.
  EXPECT_EQ(*rig.call("release.install", {{"path", (dir.path / "Setup.EXE").string()}, {"forceRunAfter", "no"}}),
            json::parse(R"({"ok":true})"));
  EXPECT_EQ(*rig.call("release.install", {{"path", (dir.path / "Setup.EXE").string()}, {"forceRunAfter", false}}),
            json::parse(R"({"ok":true})"));
  // Exactly two launches are recorded, so none of the refused paths reached the launcher.
  EXPECT_EQ(launched, (std::vector<std::pair<std::string, bool>>{{(dir.path / "Setup.EXE").string(), true},
                                                                 {(dir.path / "Setup.EXE").string(), false}}));
}

}  // namespace
}  // namespace dravik::test
