// The shell's webview commands and the offline pack folder choice.
#include <fstream>

#include "bridge/bridge_commands.hpp"
#include "bridge_support.hpp"

namespace dravik::test {
namespace {

namespace fs = std::filesystem;
using Result = std::expected<json, json>;

// Runs one command and waits for its answer; nullopt when the name is not a command.
std::optional<Result> call(BridgeServer& s, std::string cmd, json args, std::string webview = "main",
                           std::string window = "") {
  std::promise<Result> p;
  auto f = p.get_future();
  if (window.empty()) window = webview;
  bool taken = run_webview_command(s.b, s.pool, CommandCall{std::move(cmd), std::move(args), webview, window},
                                   [&p](Result r) { p.set_value(std::move(r)); });
  if (!taken) return std::nullopt;
  return f.get();
}

std::unique_ptr<Child> engine(BridgeServer& s) {
  auto c = ws_client(s.url);
  if (!next_event(*c, "open") || !s.wait_active()) ADD_FAILURE() << "engine did not connect";
  return c;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BridgeCommands, OnlyTheTenNames) {
  BridgeServer s;
  for (const char* name : {"splash_pick_pack", "IPC_SEND", "ipc_send ", "plugin:event|listen", ""}) {
    EXPECT_FALSE(call(s, name, json::object())) << name;
  }
}

TEST(BridgeCommands, IpcSendAndRendererConsole) {
  BridgeServer s;
  // No engine: both resolve null and nothing is kept for later.
  EXPECT_EQ(**call(s, "renderer_console", {{"level", "error"}, {"text", "early"}}), nullptr);
  EXPECT_EQ(**call(s, "ipc_send", {{"channel", "pi:x"}, {"args", json::array()}}), nullptr);
  auto c = engine(s);

  struct Level {
    const char* level;
    int number;
  };
  for (Level l : {Level{"info", 1}, Level{"warning", 2}, Level{"error", 3}, Level{"warn", 0}, Level{"WARNING", 0},
                  Level{"log", 0}, Level{"", 0}}) {
    EXPECT_EQ(**call(s, "renderer_console", {{"level", l.level}, {"text", ""}}, "w2"), nullptr);
    auto f = next_frame(*c);
    ASSERT_TRUE(f);
    EXPECT_EQ(
        frame_text(*f),
        fmt::format(R"({{"args":[{{}},{},"",0,""],"event":"console-message","label":"w2","t":"wincb"}})", l.number))
        << l.level;
  }
  // From a tab: the origin is the tab's own label.
  EXPECT_EQ(**call(s, "ipc_send", {{"channel", "pi:x"}, {"args", json::array()}}, "t1--w2", "w2"), nullptr);
  auto f = next_frame(*c);
  ASSERT_TRUE(f);
  EXPECT_EQ(frame_text(*f), R"({"args":[],"channel":"pi:x","origin":"t1--w2","t":"send"})");

  // Wrong argument types are refused before anything is sent.
  for (json bad : {json{{"channel", "pi:x"}, {"args", {{"a", 1}}}}, json{{"args", json::array()}},
                   json{{"channel", 3}, {"args", json::array()}}, json(nullptr)}) {
    auto r = *call(s, "ipc_send", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is_string());
    auto r2 = *call(s, "ipc_invoke", bad);
    ASSERT_FALSE(r2) << bad;
  }
  EXPECT_FALSE(*call(s, "renderer_console", {{"level", 2}, {"text", "x"}}));
  // The next frame the engine sees is the next one sent, not a refused one.
  ASSERT_TRUE(send_frame(*s.b, frame_cb("tray", "click", json::array())));
  EXPECT_EQ((*next_frame(*c))["id"], "tray");
}

TEST(BridgeCommands, IpcInvokeRoutes) {
  BridgeServer s;
  auto r = *call(s, "ipc_invoke", {{"channel", "runtime:state"}, {"args", json::array()}});
  EXPECT_EQ(frame_text(r.error()), R"({"message":"内核未初始化","name":"KernelNotReady"})");
  auto c = engine(s);
  std::promise<Result> p;
  run_webview_command(s.b, s.pool, CommandCall{"ipc_invoke", {{"channel", "pi:get"}, {"args", {1}}}, "w4", "w4"},
                      [&p](Result r) { p.set_value(std::move(r)); });
  auto f = next_frame(*c);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["origin"], "w4");
  c->write_json({{"send", json{{"t", "iresp"}, {"id", (*f)["id"]}, {"ok", true}, {"result", "v"}}.dump()}});
  EXPECT_EQ(*p.get_future().get(), "v");
}

TEST(BridgeCommands, SplashButtons) {
  const fs::path log = fs::path(::testing::TempDir()) / "bridge_cmd_shell.log";
  fs::remove(log);
  setenv("DRAVIK_SHELL_LOG_FILE", log.c_str(), 1);  // before any thread of this test starts
  fs::path opened;
  BridgeHooks h;
  h.open_path = [&](const fs::path& p) -> std::expected<void, std::string> {
    opened = p;
    if (p.empty()) return std::unexpected(std::string("no folder"));
    return {};
  };
  BridgeServer s(std::move(h));

  s.b->state->boot_retry_requested.store(false);
  EXPECT_EQ(**call(s, "splash_retry", json::object()), nullptr);
  EXPECT_EQ(**call(s, "splash_retry", nullptr), nullptr);
  EXPECT_TRUE(s.b->state->boot_retry_requested.exchange(false));

  EXPECT_EQ(**call(s, "splash_minimize", json::object(), "splash"), nullptr);  // no splash: nothing to do
  s.app.add_window("splash");
  EXPECT_EQ(**call(s, "splash_minimize", json::object(), "splash"), nullptr);
  EXPECT_EQ(s.app.calls(), std::vector<std::string>{"minimize splash"});

  EXPECT_EQ(**call(s, "splash_open_logs", json::object(), "splash"), nullptr);
  EXPECT_EQ(opened, log.parent_path());

  EXPECT_EQ(**call(s, "splash_exit", json::object(), "splash"), nullptr);
  EXPECT_EQ(s.app.quit_code(), 0);
  EXPECT_NE(read_file(log).find("] exit request from splash\n"), std::string::npos);
  unsetenv("DRAVIK_SHELL_LOG_FILE");
}

TEST(BridgeCommands, NotificationReports) {
  BridgeServer s;
  const std::string id81(81, 'a');
  struct Case {
    const char* cmd;
    std::string id, window;
    const char* error;
  };
  const Case refused[] = {
      {"notification_click", id81, "dravik-notify-" + id81, "通知 ID 无效"},
      {"notification_click", "", "dravik-notify-", "通知 ID 无效"},
      {"notification_click", "a_1", "dravik-notify-a_1", "通知 ID 无效"},
      {"notification_click", "a1", "main", "通知窗与 ID 不匹配"},
      {"notification_close", "a1", "dravik-notify-a2", "通知窗与 ID 不匹配"},
  };
  for (const auto& c : refused) {
    auto r = *call(s, c.cmd, {{"id", c.id}}, c.window);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.error) << c.id;
  }
  EXPECT_TRUE(s.app.calls().empty());  // nothing closed
  // A child webview is not a webview window.
  EXPECT_FALSE(*call(s, "notification_click", {{"id", "a1"}}, "x--dravik-notify-a1", "dravik-notify-a1"));
  EXPECT_FALSE(*call(s, "notification_click", {{"id", 5}}, "dravik-notify-5"));

  // Engine down: the window closes, the answer is the send failure.
  auto r = *call(s, "notification_close", {{"id", "a1"}}, "dravik-notify-a1");
  EXPECT_EQ(r.error(), "sidecar 未连接");
  EXPECT_EQ(s.app.calls().back(), "close dravik-notify-a1");

  auto c = engine(s);
  EXPECT_EQ(**call(s, "notification_click", {{"id", "a1"}}, "dravik-notify-a1"), nullptr);
  EXPECT_EQ(frame_text(*next_frame(*c)), R"({"args":[],"event":"click","id":"a1","t":"cb"})");
  // A failed close: the click is still reported, the close is refused.
  s.app.close_error = "window gone";
  EXPECT_EQ(**call(s, "notification_click", {{"id", "b-2"}}, "dravik-notify-b-2"), nullptr);
  EXPECT_EQ((*next_frame(*c))["id"], "b-2");
  EXPECT_EQ(call(s, "notification_close", {{"id", "b-2"}}, "dravik-notify-b-2")->error(), "window gone");
}

TEST(BridgeCommands, OfflinePackFolderChoice) {
  const fs::path root = fs::path(::testing::TempDir()) / "bridge_pick_packs";
  fs::remove_all(root);
  fs::create_directories(root / "data" / "runtime");
  const fs::path source = root / "data" / "runtime-source.json";

  std::optional<fs::path> choice;
  fs::path runtime = root / "data" / "runtime";
  BridgeHooks h;
  h.pick_offline_pack_dir = [&] { return choice; };
  h.runtime_dir = [&]() -> std::expected<fs::path, std::string> { return runtime; };
  BridgeServer s(std::move(h));
  s.b->state->boot_retry_requested.store(false);

  // Cancelled: nothing written, no retry.
  EXPECT_EQ(frame_text(**call(s, "splash_pick_packs", json::object(), "splash")), R"({"canceled":true,"ok":false})");
  EXPECT_FALSE(fs::exists(source));
  EXPECT_FALSE(s.b->state->boot_retry_requested.load());

  // No file yet: an object holding only packDir.
  choice = root / "packs dir";
  EXPECT_EQ(**call(s, "splash_pick_packs", json::object(), "splash"),
            json({{"ok", true}, {"dir", (root / "packs dir").string()}}));
  EXPECT_EQ(read_file(source), "{\n  \"packDir\": " + json((root / "packs dir").string()).dump() + "\n}");
  EXPECT_TRUE(s.b->state->boot_retry_requested.exchange(false));

  // Other keys survive, sorted, two-space indented, no final line break.
  { std::ofstream(source) << R"({"packDir":"old","zeta":[1,{"b":true}],"baseUrl":"https://packs.example/x"})"; }
  choice = "/media/usb/packs";
  ASSERT_TRUE(*call(s, "splash_pick_packs", json::object(), "splash"));
  EXPECT_EQ(
      read_file(source),
      "{\n  \"baseUrl\": \"https://packs.example/x\",\n  \"packDir\": \"/media/usb/packs\",\n  \"zeta\": [\n    1,\n"
      "    {\n      \"b\": true\n    }\n  ]\n}");

  // Not an object, or not JSON: replaced by an object holding only packDir.
  for (const char* old : {"[1,2]", "42", "null", "{broken", "\xff\xfe"}) {
    { std::ofstream(source) << old; }
    ASSERT_TRUE(*call(s, "splash_pick_packs", json::object(), "splash")) << old;
    EXPECT_EQ(read_file(source), "{\n  \"packDir\": \"/media/usb/packs\"\n}") << old;
  }
  // A folder name that is not UTF-8 is recorded with replacement characters.
  choice = fs::path("/media/caf\xe9");
  EXPECT_EQ((**call(s, "splash_pick_packs", json::object(), "splash"))["dir"], "/media/caf\xEF\xBF\xBD");

  // A runtime directory that is a root has no parent; a missing parent cannot be written.
  s.b->state->boot_retry_requested.store(false);
  runtime = "/";
  EXPECT_EQ(call(s, "splash_pick_packs", json::object(), "splash")->error(), "运行时目录缺少父目录");
  runtime = root / "missing" / "runtime";
  auto err = call(s, "splash_pick_packs", json::object(), "splash")->error().get<std::string>();
  EXPECT_TRUE(err.starts_with("写入 runtime-source.json 失败: ")) << err;
  EXPECT_FALSE(s.b->state->boot_retry_requested.load());
  // Nothing but the file itself is left in the folder.
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(root / "data")) entries += e.path().filename() != "runtime";
  EXPECT_EQ(entries, 1u);
}

TEST(BridgePageHooks, LoadsAndTitlesReachTheEngine) {
  std::vector<std::string> loaded;
  BridgeHooks h;
  h.on_page_loaded = [&](const std::string& label) { loaded.push_back(label); };
  BridgeServer s(std::move(h));
  // Without an engine the crash mark is still cleared; the frame is lost.
  forward_page_load(*s.b, "main", "mirel://localhost/index.html", false);
  forward_page_load(*s.b, "main", "mirel://localhost/index.html", true);
  EXPECT_EQ(loaded, std::vector<std::string>{"main"});
  auto c = engine(s);
  forward_page_load(*s.b, "w2", "mirel://localhost/index.html?x=1", false);  // started: nothing
  forward_page_load(*s.b, "w2", "mirel://localhost/index.html?x=1", true);
  forward_title_change(*s.b, "w2", "标题");
  EXPECT_EQ(frame_text(*next_frame(*c)),
            R"({"args":[{},"mirel://localhost/index.html?x=1"],"event":"did-finish-load","label":"w2","t":"wincb"})");
  EXPECT_EQ(frame_text(*next_frame(*c)),
            R"({"args":[{},"标题"],"event":"page-title-updated","label":"w2","t":"wincb"})");
  EXPECT_EQ(loaded, (std::vector<std::string>{"main", "w2"}));
}

}  // namespace
}  // namespace dravik::test
