// Test support for the bridge: node peers on piped standard streams, a running bridge
// server on a fresh runtime, and a small application stand-in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mirel/app.hpp>
#include <nlohmann/json.hpp>

#include "core/io_pool.hpp"
#include "bridge/bridge.hpp"
#include "bridge/bridge_server.hpp"
#include "../support/support.hpp"

namespace dravik::test {

using json = nlohmann::json;
using namespace std::chrono_literals;

inline std::string tests_dir() { return DRAVIK_TEST_DIR; }
inline std::string repo_dir() { return std::filesystem::path(DRAVIK_TEST_DIR).parent_path().string(); }
inline std::string node_modules() { return repo_dir() + "/examples/engine/node_modules"; }

using testsupport::Child;
using testsupport::wait_until;

inline std::unique_ptr<Child> node_peer(const std::string& script, std::vector<std::string> args,
                                        std::vector<std::string> env = {}) {
  std::vector<std::string> argv{"node", script};
  for (auto& a : args) argv.push_back(a);
  env.push_back("NODE_PATH=" + node_modules());
  return std::make_unique<Child>(argv, env);
}

// A scripted ws client (tests/peers/ws_client.js) connected to url.
inline std::unique_ptr<Child> ws_client(const std::string& url) {
  return node_peer(tests_dir() + "/peers/ws_client.js", {url});
}

// The next event of a ws_client of the given kind, skipping others; nullopt at its end.
inline std::optional<json> next_event(Child& c, const std::string& kind, std::chrono::milliseconds limit = 30s) {
  for (;;) {
    auto e = c.read_json(limit);
    if (!e) return std::nullopt;
    if (e->is_object() && e->value("ev", "") == kind) return e;
  }
}
// The next text message of a ws_client, parsed; nullopt at the end of the stream.
inline std::optional<json> next_frame(Child& c, std::chrono::milliseconds limit = 30s) {
  for (;;) {
    auto e = c.read_json(limit);
    if (!e || !e->is_object()) return std::nullopt;
    auto ev = e->value("ev", "");
    if (ev == "msg") return json::parse(e->value("data", ""), nullptr, false);
    if (ev == "close" || ev == "error") return std::nullopt;
  }
}

template <class T>
T run_sync(IoPool& pool, asio::awaitable<T> aw) {
  return asio::co_spawn(pool.io(), std::move(aw), asio::use_future).get();
}

// One wait for an engine and one wait for its reply, for requests, invokes and the
// scheme proxy alike.
inline void set_engine_waits(BridgeTimings& t, std::chrono::milliseconds connect, std::chrono::milliseconds reply) {
  t.request_connect = t.invoke_connect = t.scheme_connect = connect;
  t.request_reply = t.invoke_reply = t.scheme_reply = reply;
}

// Scaled-down timings for tests.
inline BridgeTimings fast_timings() {
  BridgeTimings t;
  set_engine_waits(t, 300ms, 600ms);
  t.handshake = 2s;
  t.accept_backoff = 10ms;
  t.bye_flush = 2s;
  return t;
}

// Timings for real pages and a real engine on a loaded machine: the replies get time
// enough, and a missing engine still shows within a second.
inline BridgeTimings page_timings() {
  BridgeTimings t = fast_timings();
  set_engine_waits(t, 1s, 30s);
  return t;
}

// A stand-in application: records events and quit requests; post() and post_after()
// run the function at once on the caller's thread.
class RecordingApp : public mirel::App {
 public:
  RecordingApp() : mirel::App(mirel::AppConfig{}) {}
  struct Emitted {
    std::string event;
    json payload;
    std::string target;
  };
  std::vector<Emitted> emitted() {
    std::lock_guard g(m_);
    return emitted_;
  }
  std::optional<int> quit_code() {
    std::lock_guard g(m_);
    return quit_code_;
  }
  // Windows that exist, and the window calls made ("minimize splash", "close w1").
  void add_window(std::string label) {
    std::lock_guard g(m_);
    windows_.insert(std::move(label));
  }
  std::vector<std::string> calls() {
    std::lock_guard g(m_);
    return calls_;
  }
  std::optional<std::string> close_error;  // set before use: close() fails with it

  void set_admission(mirel::AdmissionFn) override {}
  void set_invoke_handler(mirel::InvokeHandler) override {}
  void set_window_event_handler(mirel::WindowEventHandler) override {}
  std::expected<void, std::string> register_scheme(std::string, mirel::SchemeHandler) override { return {}; }
  int run(std::function<void()>) override { return 0; }
  void quit(int code) override {
    std::lock_guard g(m_);
    quit_code_ = code;
  }
  void post(std::function<void()> fn) override { fn(); }
  void post_after(std::chrono::milliseconds, std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return false; }
  std::expected<void, std::string> create_window(const mirel::WindowOptions&) override { return {}; }
  bool has_window(std::string_view l) const override {
    std::lock_guard g(m_);
    return windows_.count(std::string(l)) > 0;
  }
  std::vector<std::string> window_labels() const override { return {}; }
  std::expected<void, std::string> show(std::string_view) override { return {}; }
  std::expected<void, std::string> hide(std::string_view) override { return {}; }
  std::expected<void, std::string> set_focus(std::string_view) override { return {}; }
  std::expected<void, std::string> minimize(std::string_view l) override {
    std::lock_guard g(m_);
    calls_.push_back("minimize " + std::string(l));
    return {};
  }
  std::expected<void, std::string> unminimize(std::string_view) override { return {}; }
  std::expected<bool, std::string> is_visible(std::string_view) const override { return false; }
  std::expected<void, std::string> close(std::string_view l) override {
    std::lock_guard g(m_);
    calls_.push_back("close " + std::string(l));
    if (close_error) return std::unexpected(*close_error);
    return {};
  }
  std::expected<void, std::string> destroy(std::string_view) override { return {}; }
  std::expected<void, std::string> set_title(std::string_view, std::string_view) override { return {}; }
  std::expected<void, std::string> set_background(std::string_view, mirel::Rgba) override { return {}; }
  void eval(std::string_view, std::string, EvalCallback) override {}
  std::expected<std::string, std::string> url(std::string_view) const override { return ""; }
  std::expected<void, std::string> navigate(std::string_view, std::string_view) override { return {}; }
  void emit(std::string_view event, const json& payload, std::string_view target) override {
    std::lock_guard g(m_);
    emitted_.push_back({std::string(event), payload, std::string(target)});
  }

 private:
  mutable std::mutex m_;
  std::vector<Emitted> emitted_;
  std::optional<int> quit_code_;
  std::set<std::string> windows_;
  std::vector<std::string> calls_;
};

inline constexpr const char* kToken = "5f0c2a1e-7b3d-4c8e-9a6f-1d2e3f405162";

// A bridge listening on 127.0.0.1 with its accept loop running on a fresh runtime.
struct BridgeServer {
  // The application handle is `app` unless another one is given.
  explicit BridgeServer(BridgeHooks hooks = {}, BridgeTimings t = fast_timings(), mirel::App* other_app = nullptr)
      : pool(*new IoPool(4, 2)), b(std::make_shared<Bridge>("", t, std::move(hooks))) {
    set_app_handle(*b, other_app ? *other_app : static_cast<mirel::App&>(app));
    auto l = bind_bridge_listener(pool.bridge_executor());
    if (!l) throw std::runtime_error(l.error());
    port = l->local_endpoint().port();
    url = bridge_url(port, kToken);
    pool.spawn_bridge(bridge_accept_loop(b, std::move(*l), kToken));
  }
  // The runtime is stopped but never destroyed, as in the shell, where it lives until
  // the process ends: destroying an io_context destroys the coroutines still parked in
  // it, and anything (a handler holding the Bridge) released afterwards would post into
  // a dead context.
  ~BridgeServer() {
    pool.stop();
    pool.join();
  }
  std::string url_with(const std::string& query) const { return "ws://127.0.0.1:" + std::to_string(port) + query; }
  // Waits until an engine connection is active (or none, with false).
  bool wait_active(bool active = true) {
    return wait_until([&] { return (b->active_conn.load() != 0) == active && b->connected.value() == active; });
  }

  RecordingApp app;
  IoPool& pool;
  std::shared_ptr<Bridge> b;
  uint16_t port = 0;
  std::string url;
};

}  // namespace dravik::test
