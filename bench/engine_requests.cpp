// The shell's side of the engine-request benchmark: a bridge on loopback whose
// dispatcher is the shell's own table, over the headless backend with a page stand-in
// that evaluates constant scripts (the evalAsync wrapper and its poll). "bench.echo"
// bypasses the table: the bridge's raw round trip, the anchor. Prints the bridge URL on
// the first line of standard output and serves until standard input closes.
// bench/engine_requests.sh drives it with bench/engine_requests.js.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <mirel/headless.hpp>
#include <mirel/tabs.hpp>
#include <mirel/window_control.hpp>

#include "core/io_pool.hpp"
#include "bridge/bridge.hpp"
#include "bridge/bridge_server.hpp"
#include "handlers/dispatch.hpp"

using namespace dravik;

namespace {

// A page that runs the evalAsync wrapper of a constant and answers its poll.
struct PageStandIn {
  std::mutex m;
  std::map<std::string, json> registry;

  static std::string between(std::string_view s, std::string_view a, std::string_view b) {
    auto i = s.find(a);
    if (i == std::string_view::npos) return {};
    i += a.size();
    auto j = s.find(b, i);
    return std::string(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
  }

  std::expected<json, std::string> eval(std::string_view script) {
    if (script.find("window.__dravikEvals=window.__dravikEvals||{};var k=") != std::string_view::npos) {
      json key = json::parse(between(script, "var k=", ";(async"), nullptr, false);
      json value = json::parse(between(script, "return ", "\n;})()"), nullptr, false);
      std::lock_guard g(m);
      registry[key.is_string() ? key.get<std::string>() : ""] =
          json{{"ok", true}, {"value", value.is_discarded() ? json() : value}};
      return json(nullptr);
    }
    json key = json::parse(between(script, "window.__dravikEvals[", "];if"), nullptr, false);
    std::lock_guard g(m);
    auto it = key.is_string() ? registry.find(key.get<std::string>()) : registry.end();
    if (it == registry.end()) return json(nullptr);
    json entry = it->second.dump();
    registry.erase(it);
    return entry;
  }
};

}  // namespace

int main() {
  auto app = mirel::make_headless_app(mirel::AppConfig{});
  mirel::WindowOptions main;
  main.label = "main";
  main.url = "index.html";
  if (!app->create_window(main)) return 1;
  PageStandIn page;
  app->set_eval_responder([&page](std::string_view, std::string_view script) { return page.eval(script); });
  mirel::HeadlessWindowControl wc(*app);
  mirel::HeadlessTabs tabs(*app);

  auto* pool = new IoPool();  // the default runtime, as the shell makes it; lives until _exit
  auto ctx = std::make_shared<handlers::HandlerContext>();
  BridgeHooks hooks;
  hooks.handle_bridge_command = [ctx](std::string cmd, json p) -> asio::awaitable<std::expected<json, std::string>> {
    if (cmd == "bench.echo") co_return p;
    co_return co_await handlers::dispatch(ctx, std::move(cmd), std::move(p));
  };
  auto b = std::make_shared<Bridge>("", BridgeTimings{}, std::move(hooks));
  set_app_handle(*b, *app);
  ctx->bridge = b;
  ctx->app = app.get();
  ctx->windows = &wc;
  ctx->tabs = &tabs;
  ctx->pool = pool;
  auto listener = bind_bridge_listener(pool->bridge_executor());
  if (!listener) {
    std::fprintf(stderr, "bind failed: %s\n", listener.error().c_str());
    return 1;
  }
  const std::string token = "bench-0000-0000-0000-000000000000";
  std::cout << bridge_url(listener->local_endpoint().port(), token) << std::endl;
  pool->spawn_bridge(bridge_accept_loop(b, std::move(*listener), token));
  std::thread([&app] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    app->quit(0);
  }).detach();
  app->run(nullptr);  // the main loop: window work and evaluations run here
  std::fflush(stdout);
  _exit(0);
}
