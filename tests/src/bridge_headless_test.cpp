// The bridge wired into the framework as the shell wires it (admission, command
// handler, schemes), driven as pages would drive it, with the sample engine behind.
#include <mirel/headless.hpp>

#include "bridge/acl.hpp"
#include "bridge/bridge_commands.hpp"
#include "bridge_support.hpp"
#include "bridge/protocol.hpp"

namespace dravik::test {
namespace {

// Drives the bridge through a headless app and compares complete answers: values, errors,
// refusals, delivered events and scheme responses. Wired creates the windows, the admission, the
// invoke handler and the schemes, and its invoke acts as a page of the named window. Calls that
// need the engine come after wait_active, because starting the engine process does not yet mean
// that it is connected. The ok and err helpers build the two shapes an invoke answer can take.
json ok(json v) { return json{{"ok", true}, {"value", std::move(v)}}; }
json err(json e) { return json{{"ok", false}, {"error", std::move(e)}}; }

struct Wired {
  Wired() : app(mirel::make_headless_app({})), s({}, fast_timings(), app.get()) {
    for (const char* label : {"main", "w1", "splash"}) {
      mirel::WindowOptions o;
      o.label = label;
      o.url = std::string(label) == "splash" ? "splash.html" : "index.html";
      EXPECT_TRUE(app->create_window(o));
    }
    app->set_admission(admit_invoke);
    app->set_invoke_handler(make_invoke_handler(s.b, s.pool));
    for (auto scheme : {kSchemeRaRezed, kSchemeVoiceRecorder}) {
      EXPECT_TRUE(
          app->register_scheme(std::string(scheme), make_scheme_handler(s.b, s.pool.executor(), std::string(scheme))));
    }
  }
  // A given url replaces the page the call appears to come from: "main" is refused with an outside
  // url and admitted without one. An empty result equals none of the expected values, so a missing
  // answer fails the comparison.
  std::optional<json> invoke(std::string_view label, std::string_view cmd, json args,
                             std::optional<std::string> url = std::nullopt) {
    return app->invoke(label, cmd, std::move(args), std::move(url), std::chrono::seconds(20));
  }
  // Must stay declared before s: members are initialised in this order, and s is given app.get().
  // On destruction s goes first, while the app still exists.
  std::unique_ptr<mirel::HeadlessApp> app;
  BridgeServer s;
};

std::unique_ptr<Child> sample_engine(const std::string& url) {
  // The engine gets the server's address as its only argument and connects by itself, so callers
  // still have to wait for it.
  auto c = node_peer(repo_dir() + "/examples/engine/dravik/dist/main/index.js", {url});
  return c;
}

TEST(BridgeWired, PagesReachTheEngineAndBack) {
  Wired w;
  auto engine = sample_engine(w.s.url);
  ASSERT_TRUE(w.s.wait_active());

  EXPECT_EQ(w.invoke("main", "ipc_invoke", {{"channel", "demo:echo"}, {"args", {1, "a"}}}), ok({1, "a"}));
  EXPECT_EQ(w.invoke("w1", "ipc_invoke", {{"channel", "demo:fail"}, {"args", json::array()}}),
            err({{"message", "demo failure"}, {"name", "DemoError"}}));
  // Answered inside the shell even though an engine is connected. No runtime hook was passed to
  // the server, hence KernelNotReady.
  EXPECT_EQ(w.invoke("main", "ipc_invoke", {{"channel", "runtime:state"}, {"args", json::array()}}),
            err({{"message", "内核未初始化"}, {"name", "KernelNotReady"}}));
  // A send is answered with null and carries no result from the engine. The demo:lastSend call
  // after it proves the arrival, and shows that the origin is the label of the sending window.
  EXPECT_EQ(w.invoke("splash", "ipc_send", {{"channel", "pi:hello"}, {"args", {2}}}), ok(nullptr));
  EXPECT_EQ(w.invoke("main", "ipc_invoke", {{"channel", "demo:lastSend"}, {"args", json::array()}}),
            ok({{"args", {2}}, {"channel", "pi:hello"}, {"origin", "splash"}}));

  // Admission: outside pages reach nothing; the splash reaches no built-in command.
  EXPECT_EQ(
      w.invoke("main", "ipc_invoke", {{"channel", "demo:echo"}, {"args", json::array()}}, "https://evil.example/"),
      err("Command ipc_invoke not allowed by ACL"));
  EXPECT_EQ(w.invoke("main", "ipc_send", {{"channel", "x"}, {"args", json::array()}}, "ra-rezed://local/page.html"),
            err("Command ipc_send not allowed by ACL"));
  EXPECT_EQ(w.invoke("splash", "plugin:event|listen", {{"event", "dravik://event"}, {"handler", 1}}),
            err("Command plugin:event|listen not allowed by ACL"));
  EXPECT_EQ(w.invoke("main", "plugin:event|listen", {{"event", "dravik://event"}, {"handler", 1}}), ok(1));
  EXPECT_EQ(w.invoke("main", "plugin:window|close", json::object()),
            err("Command plugin:window|close not allowed by ACL"));
  // This one passes admission and fails later because no handler knows the command, so the text
  // differs from the ACL refusal above.
  EXPECT_EQ(w.invoke("main", "splash_pick_pack", json::object()), err("Command splash_pick_pack not found"));
}

TEST(BridgeWired, EngineEventsCarryTheirTarget) {
  Wired w;
  auto engine = sample_engine(w.s.url);
  ASSERT_TRUE(w.s.wait_active());
  for (const char* label : {"main", "w1"}) {
    // Listening answers with the handler number it was given, here 5.
    ASSERT_EQ(w.invoke(label, "plugin:event|listen", {{"event", "dravik://event"}, {"handler", 5}}), ok(5));
  }
  // Forgets the calls recorded while subscribing, so that the deliveries examined below come from
  // the emit.
  w.app->clear_calls();
  EXPECT_EQ(
      w.invoke("main", "ipc_invoke",
               {{"channel", "demo:emit"}, {"args", {{{"channel", "demo:tick"}, {"args", {9}}, {"window", "w1"}}}}}),
      ok(true));
  std::map<std::string, json> delivered;
  // Each round scans the whole record again. Keying by window label keeps repeated scans from
  // counting a delivery twice, and two labels end the wait.
  ASSERT_TRUE(w.app->pump_until([&] {
    for (const auto& c : w.app->calls_of("deliver")) {
      if (c.data["payload"].value("channel", "") == "demo:tick") delivered[c.label] = c.data["payload"];
    }
    return delivered.size() == 2;
  }));
  // Both local pages receive it with its target; the page of another window drops it.
  EXPECT_EQ(delivered["main"], json::parse(R"({"args":[9],"channel":"demo:tick","target":"w1"})"));
  EXPECT_EQ(delivered["w1"], delivered["main"]);
  // The splash window never subscribed in this test, so the event must not reach it.
  EXPECT_FALSE(delivered.contains("splash"));
}

TEST(BridgeWired, SchemeRequestsThroughTheEngine) {
  Wired w;
  // Requested before an engine is started: the request waits for a connection, gives up and is
  // still answered, with 502 and the reason as its body.
  auto none = w.app->request("ra-rezed://local/a.png", "main", "GET", {}, std::chrono::seconds(20));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 502);
  EXPECT_EQ(none->body, "bridge error: sidecar 未连接(超时)");

  auto engine = sample_engine(w.s.url);
  ASSERT_TRUE(w.s.wait_active());
  auto png = w.app->request("ra-rezed://local/C%3A/pics/a.png", "main", "GET", {}, std::chrono::seconds(20));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->status, 200);
  EXPECT_EQ(png->content_type, "image/png");
  // The first byte of a PNG signature is not a letter, so the comparison starts at index 1.
  EXPECT_EQ(png->body.substr(1, 3), "PNG");
  // An error status chosen by the engine reaches the page unchanged. It is not turned into the
  // bridge's own 502.
  auto status = w.app->request("voice-recorder://local/status/416", "w1", "GET", {}, std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 416);
}

}  // namespace
}  // namespace dravik::test
