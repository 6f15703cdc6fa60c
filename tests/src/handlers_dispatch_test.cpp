// The engine request dispatcher: through the real bridge with the sample engine
// (unknown names, reply shape and key order, completion order), and its parameter
// readers.
#include <fstream>

#include "handlers_support.hpp"
#include "handlers/app_methods.hpp"
#include "handlers/params.hpp"

namespace dravik::test {
namespace {

std::unique_ptr<Child> sample_engine(const std::string& url) {
  auto c = node_peer(repo_dir() + "/examples/engine/dravik/dist/main/index.js", {}, {});
  c->write_json({{"dravikWs", url}});
  return c;
}

asio::awaitable<std::expected<json, json>> invoke(Bridge& b, std::string channel, json args) {
  return route_invoke(b, "main", std::move(channel), std::move(args));
}

BridgeTimings engine_timings() {
  BridgeTimings t = fast_timings();
  t.invoke_reply = 60s;  // requestMany waits for all of its requests
  return t;
}

struct EngineRig : HeadlessRig {
  EngineRig() : HeadlessRig(true, engine_timings()) {
    engine = sample_engine(server->url);
    EXPECT_TRUE(server->wait_active());
    // The sample says hello on connecting; its reply shows the dispatcher is in place.
    EXPECT_TRUE(app->pump_until([this] { return b->state->engine_ready.load(); }, 20s));
  }
  // The engine sends these requests at once; the replies as they arrived.
  json many(json list) {
    auto f = asio::co_spawn(server->pool.io(), invoke(*b, "demo:requestMany", json::array({std::move(list)})),
                            asio::use_future);
    EXPECT_TRUE(app->pump_until([&] { return f.wait_for(0s) == std::future_status::ready; }, 30s));
    auto r = f.get();
    EXPECT_TRUE(r.has_value());
    return r ? *r : json();
  }
  std::unique_ptr<Child> engine;
};

TEST(HandlersDispatch, UnknownNamesAreLoggedAndRefusedAsSent) {
  EngineRig rig;
  const std::vector<std::string> names{"App.quit", " app.quit", "app.quit ", "abcdefghijklmnopqrst", "dialog.prompt", ""};
  json list = json::array();
  for (auto& n : names) list.push_back(json::array({n, json::object()}));
  testing::internal::CaptureStdout();
  json replies = rig.many(list);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(replies.size(), names.size());
  for (auto& r : replies) {
    const std::string& name = names[r["i"].get<size_t>()];
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["err"], "unknown bridge command: " + name);
    EXPECT_NE(out.find("[handlers] 未覆盖 cmd: " + name + "(SHIM-GAPS)\n"), std::string::npos) << name;
  }
  EXPECT_FALSE(rig.b->state->quit_started.load());
}

TEST(HandlersDispatch, UnknownNamesInABurstAreSummarised) {
  EngineRig rig;
  rig.ctx->unknown_methods->window = 500ms;
  json list = json::array();
  for (int i = 0; i < 50; ++i) list.push_back(json::array({"nope." + std::to_string(i), json::object()}));
  testing::internal::CaptureStdout();
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.many(list).size(), 50u);
  // Once the window has passed, the next unknown name opens a new one.
  wait_until([&] { return std::chrono::steady_clock::now() - began > 600ms; });
  EXPECT_EQ(rig.many(json::array({json::array({"nope.after", json::object()})})).size(), 1u);
  std::string out = testing::internal::GetCapturedStdout();
  size_t lines = 0;
  for (size_t at = 0; (at = out.find("[handlers] 未覆盖 cmd: ", at)) != std::string::npos; ++at) ++lines;
  // Eight names per window at most (a burst on a loaded machine may span more than one).
  EXPECT_LT(lines, 40u) << out;
  EXPECT_NE(out.find("[handlers] 未覆盖 cmd: nope.after(SHIM-GAPS)"), std::string::npos) << out;
  EXPECT_NE(out.find("个未覆盖 cmd 请求未逐条记录(SHIM-GAPS)"), std::string::npos) << out;
}

TEST(HandlersDispatch, RepliesKeepKeysInByteOrderAndArriveInCompletionOrder) {
  EngineRig rig;
  rig.ctx->services.check_update = [](const std::string& channel,
                                      const std::string& version) -> std::expected<handlers::UpdateCheck, std::string> {
    return handlers::UpdateCheck{"3.0.0", channel + "/" + version, "2.0.0", "runtime"};
  };
  rig.ctx->services.runtime_dir = [] { return std::expected<std::filesystem::path, std::string>("/nonexistent-dir"); };
  // win.eval never hears back from this page (the headless responder is silent for a
  // while), so it ends after the shorter wait; the others are answered first.
  rig.app->set_eval_responder(
      [](std::string_view, std::string_view) -> std::expected<json, std::string> { return json(7); });
  rig.ctx->timings.eval_wait = 2s;
  json replies = rig.many(json::array({
      {"runtime.checkUpdate", {{"channel", 5}}},
      {"app.getExe", nullptr},
      {"win.reload", {{"label", 5}}},
      {"sidecar.hello", json::array({1, 2})},
  }));
  ASSERT_EQ(replies.size(), 4u);
  std::map<size_t, json> by_index;
  for (auto& r : replies) by_index[r["i"].get<size_t>()] = r;
  // The wire text itself: keys in ascending byte order.
  EXPECT_NE(
      by_index[0]["raw"].get<std::string>().find(
          R"("result":{"buildId":"stable/2.0.54","minShellVersion":"2.0.0","track":"runtime","version":"3.0.0"})"),
      std::string::npos)
      << by_index[0]["raw"];
  EXPECT_EQ(
      by_index[0]["result"],
      json::parse(R"({"buildId":"stable/2.0.54","minShellVersion":"2.0.0","track":"runtime","version":"3.0.0"})"));
  EXPECT_EQ(by_index[1]["result"], std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(by_index[2]["result"], nullptr);
  EXPECT_EQ(by_index[3]["result"], json::parse(R"({"ok":true})"));
  // win.reload with a non-text label reloads "main".
  auto reloads = rig.wc->calls_of("main");
  ASSERT_FALSE(reloads.empty());
  EXPECT_EQ(reloads.back().op, "reload");
}

TEST(HandlersDispatch, ConcurrentRequestsAnswerInCompletionOrder) {
  EngineRig rig;
  // The first request polls a page that never stores its outcome until its time-out;
  // the thirty after it are answered meanwhile, each by its own task.
  rig.app->set_eval_responder(nullptr);
  json list = json::array();
  list.push_back(json::array({"win.evalAsync", {{"code", "1"}, {"timeoutMs", 1500}}}));
  // Main-thread work and blocking-pool work, resumed on the connection's executor.
  rig.ctx->services.system_light_theme = [] { return true; };
  for (int i = 0; i < 30; ++i) list.push_back(json::array({i % 2 ? "app.baseUrl" : "nativeTheme.get", nullptr}));
  json replies = rig.many(list);
  ASSERT_EQ(replies.size(), 31u) << replies.dump();
  EXPECT_EQ(replies.back()["i"], 0) << replies.dump();
  EXPECT_EQ(replies.back()["err"], "executeJavaScript 超时");
  for (size_t k = 0; k + 1 < replies.size(); ++k)
    EXPECT_EQ(replies[k]["result"], (replies[k]["i"].get<int>() - 1) % 2
                                        ? json("mirel://localhost")
                                        : json::parse(R"({"shouldUseDarkColors":false})"));
}

TEST(HandlersParams, ConventionsTable) {
  using namespace handlers;
  json p = json::parse(
      R"({"s":"x","e":"","n":2500,"f":2500.5,"neg":-3,"exp":1e3,"t":true,"F":false,"nul":null,"str5":"5"})");
  EXPECT_EQ(text_or(p, "s"), "x");
  EXPECT_EQ(text_or(p, "e", "d"), "");
  EXPECT_EQ(text_or(p, "n", "d"), "d");
  EXPECT_EQ(number_param(p, "f"), 2500.5);
  EXPECT_EQ(number_param(p, "neg"), -3);
  EXPECT_EQ(number_param(p, "str5"), std::nullopt);
  EXPECT_EQ(count_param(p, "n"), 2500u);
  EXPECT_EQ(count_param(p, "f"), std::nullopt);
  EXPECT_EQ(count_param(p, "neg"), std::nullopt);
  EXPECT_EQ(count_param(p, "exp"), std::nullopt);
  EXPECT_EQ(count_param(json::parse(R"({"n":2500.0})"), "n"), std::nullopt);
  for (const char* k : {"t", "nul", "s", "missing", "n"}) EXPECT_TRUE(flag_on(p, k)) << k;
  EXPECT_FALSE(flag_on(p, "F"));
  EXPECT_TRUE(flag_off(p, "t"));
  for (const char* k : {"F", "nul", "s", "missing"}) EXPECT_FALSE(flag_off(p, k)) << k;
  EXPECT_EQ(optional_flag(p, "F"), false);
  EXPECT_EQ(optional_flag(p, "s"), std::nullopt);
  // Not an object: every key is missing.
  for (const json& other : {json::array({1}), json("s"), json(nullptr), json(3)}) {
    EXPECT_EQ(text_or(other, "s", "d"), "d");
    EXPECT_TRUE(flag_on(other, "F"));
  }
}

TEST(HandlersApp, BaseUrlOrigins) {
  using handlers::base_url_reply;
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
      {"http://127.0.0.1:5199/index.html", "http://127.0.0.1:5199"},
      {"http://127.0.0.1:5199/", "http://127.0.0.1:5199"},
      {"HTTPS://Example.COM:443/a?b#c", "https://example.com"},
      {"http://localhost:80/", "http://localhost"},
      {"mirel://localhost/index.html", "mirel://localhost"},
      {"about:blank", "null"},
      {"data:text/html,hi", "null"},
      {"", "http://127.0.0.1:5199"},
      {std::nullopt, "http://127.0.0.1:5199"},
  };
  for (auto& [url, want] : cases) EXPECT_EQ(base_url_reply(url), want) << url.value_or("(none)");
}

TEST(HandlersApp, BaseUrlHelloAndTheme) {
  HeadlessRig rig;
  EXPECT_EQ(*rig.call("app.baseUrl"), "mirel://localhost");
  rig.ctx->services.system_light_theme = [] { return false; };
  EXPECT_EQ(*rig.call("nativeTheme.get"), json::parse(R"({"shouldUseDarkColors":true})"));
  for (const char* m : {"app.hide", "app.show", "tray.destroy", "shell.beep"}) EXPECT_EQ(*rig.call(m), nullptr) << m;
  // win.openDevTools passes the label on unchanged, whatever its type.
  EXPECT_EQ(*rig.call("win.openDevTools", {{"label", 5}}), nullptr);  // a non-text label: "main"
  EXPECT_EQ(rig.call("win.closeDevTools", {{"label", "nope"}}).error(), "window_not_found");
}

}  // namespace
}  // namespace dravik::test
