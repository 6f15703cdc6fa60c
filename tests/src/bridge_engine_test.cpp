// The sample engine (examples/engine) against the bridge: its start-up line, its demo
// channels, its scheme answers and its misbehaviours.
#include "bridge_support.hpp"
#include "bridge/protocol.hpp"

namespace dravik::test {
namespace {

std::unique_ptr<Child> sample_engine(const std::string& url, std::vector<std::string> env = {}) {
  auto c = node_peer(repo_dir() + "/examples/engine/dravik/dist/main/index.js", {}, std::move(env));
  c->write_json({{"dravikWs", url}});  // the first standard-input line, as the supervisor writes it
  return c;
}

asio::awaitable<std::expected<json, json>> invoke(Bridge& b, std::string channel, json args) {
  return route_invoke(b, "main", std::move(channel), std::move(args));
}

TEST(BridgeSampleEngine, SpeaksTheProtocol) {
  BridgeServer s;
  auto engine = sample_engine(s.url);
  register_engine_pid(*s.b, static_cast<uint32_t>(engine->pid()));
  ASSERT_TRUE(s.wait_active());

  // It announces readiness with the event "pi:ready".
  ASSERT_TRUE(wait_until([&] {
    for (auto& e : s.app.emitted()) {
      if (e.payload["channel"] == "pi:ready") return true;
    }
    return false;
  }));

  EXPECT_EQ(*run_sync(s.pool, invoke(*s.b, "demo:echo", json::array({1, "two", {{"3", nullptr}}}))),
            json::parse(R"([1,"two",{"3":null}])"));
  EXPECT_EQ(*run_sync(s.pool, invoke(*s.b, "demo:add", json::array({1, 2, 39}))), 42);
  EXPECT_EQ(run_sync(s.pool, invoke(*s.b, "demo:fail", json::array())).error(),
            json::parse(R"({"message":"demo failure","name":"DemoError"})"));
  EXPECT_EQ(run_sync(s.pool, invoke(*s.b, "demo:fail", json::array({42}))).error(), 42);

  EXPECT_EQ(*run_sync(s.pool, invoke(*s.b, "demo:emit",
                                     json::array({{{"channel", "demo:tick"}, {"args", {7}}, {"window", "w2"}}}))),
            true);
  ASSERT_TRUE(wait_until([&] {
    for (auto& e : s.app.emitted()) {
      if (e.payload == json::parse(R"({"args":[7],"channel":"demo:tick","target":"w2"})")) return true;
    }
    return false;
  }));

  // The engine's own request reaches the dispatcher (the default one refuses it).
  EXPECT_EQ(*run_sync(s.pool, invoke(*s.b, "demo:request", json::array({"app.getPath", {{"name", "home"}}}))),
            json::parse(R"({"err":"unknown bridge command: app.getPath","ok":false})"));

  // ipc_send arrives as a "send" frame with its origin.
  ASSERT_TRUE(send_frame(*s.b, frame_send("pi:log", json::array({"x"}), "w5")));
  EXPECT_EQ(*run_sync(s.pool, invoke(*s.b, "demo:lastSend", json::array())),
            json::parse(R"({"args":["x"],"channel":"pi:log","origin":"w5"})"));

  EXPECT_EQ(*run_sync(s.pool, request_sidecar(*s.b, "sidecar.ping", json{{"at", 123}})),
            json::parse(R"({"pong":123})"));

  auto png = run_sync(s.pool,
                      proxy_scheme_request(*s.b, "ra-rezed", "ra-rezed://local/C%3A/img/a.png", "GET", json::object()));
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.content_type, "image/png");
  EXPECT_EQ(png.body.substr(1, 3), "PNG");
  auto missing =
      run_sync(s.pool, proxy_scheme_request(*s.b, "ra-rezed", "ra-rezed://local/nothing", "GET", json::object()));
  EXPECT_EQ(missing.status, 404);

  // Told to drop the connection: the bridge returns to "no engine".
  EXPECT_EQ(*run_sync(s.pool, invoke(*s.b, "demo:misbehave", json::array({"drop"}))), true);
  EXPECT_TRUE(s.wait_active(false));
}

TEST(BridgeSampleEngine, GarbageBeforeEveryAnswerIsIgnored) {
  BridgeServer s;
  auto engine = sample_engine(s.url, {"DRAVIK_ENGINE_MISBEHAVE=garbage"});
  ASSERT_TRUE(s.wait_active());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(*run_sync(s.pool, invoke(*s.b, "demo:add", json::array({i, 1}))), i + 1);
  }
}

TEST(BridgeSampleEngine, WrongPidIsTurnedAway) {
  BridgeServer s;
  auto engine = sample_engine(s.url, {"DRAVIK_ENGINE_MISBEHAVE=wrong-pid"});
  register_engine_pid(*s.b, static_cast<uint32_t>(engine->pid()));
  // It connects, names another pid, receives the bye and is closed: it then exits.
  EXPECT_EQ(engine->wait(), 0);
  EXPECT_TRUE(s.wait_active(false));
}

}  // namespace
}  // namespace dravik::test
