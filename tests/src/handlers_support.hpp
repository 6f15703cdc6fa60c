// Test support for the engine request handlers: a handler context on the headless
// backend, and a way to run a handler while the headless main loop is pumped.
#pragma once

#include <future>

#include <mirel/headless.hpp>
#include <mirel/tabs.hpp>
#include <mirel/window_control.hpp>

#include "bridge_support.hpp"
#include "app/splash.hpp"
#include "handlers/dispatch.hpp"
#include "windows/winman.hpp"
#include "core/shell_state.hpp"

namespace dravik::test {

inline handlers::HandlerTimings fast_handler_timings() {
  handlers::HandlerTimings t;
  t.after_before_quit = 5ms;
  t.window_wait_pass = 5ms;
  t.window_wait_passes = 80;
  t.after_will_quit = 5ms;
  t.install_watch_pass = 10ms;
  t.install_watch_passes = 20;
  t.installer_wait_pass = 10ms;
  t.installer_wait_passes = 150;
  t.restart_delay = 10ms;
  t.eval_wait = 300ms;
  t.eval_last_look = 300ms;
  return t;
}

// The headless application with "main" (and "splash"), its window control and tabs, a
// bridge (no engine) and a handler context over them.
struct HeadlessRig {
  explicit HeadlessRig(bool with_splash = true, BridgeTimings bt = fast_timings())
      : app(mirel::make_headless_app(mirel::AppConfig{})) {
    auto holder = std::make_shared<std::shared_ptr<handlers::HandlerContext>>();
    BridgeHooks hooks;
    hooks.handle_bridge_command = [holder](std::string cmd, json p) {
      return handlers::dispatch(*holder, std::move(cmd), std::move(p));
    };
    server = std::make_unique<BridgeServer>(std::move(hooks), bt, app.get());
    b = server->b;
    wc = std::make_unique<mirel::HeadlessWindowControl>(*app);
    tabs = std::make_unique<mirel::HeadlessTabs>(*app);
    mirel::WindowOptions main;
    main.label = "main";
    main.url = "index.html";
    main.visible = false;
    EXPECT_TRUE(app->create_window(main));
    if (with_splash) {
      mirel::WindowOptions splash;
      splash.label = "splash";
      splash.url = "splash.html";
      EXPECT_TRUE(app->create_window(splash));
    }
    ctx = std::make_shared<handlers::HandlerContext>();
    ctx->state = b->state;
    ctx->bridge = b;
    ctx->app = app.get();
    ctx->windows = wc.get();
    ctx->tabs = tabs.get();
    WindowManagerDeps wd;
    wd.quit_started = [state = b->state] { return state->quit_started.load(); };
    ctx->winman = std::make_shared<WindowManager>(*b, *app, *wc, *tabs, std::move(wd));
    ctx->pool = &server->pool;
    ctx->timings = fast_handler_timings();
    ctx->services.leave_splash = [](mirel::App& a) { splash_leave(a); };
    *holder = ctx;
    app->clear_calls();
  }

  // The pool stops first: a handler still running on it (say, for an engine that is
  // going away) must not reach the window control, tabs or context freed below.
  ~HeadlessRig() { server.reset(); }

  // Runs one request, pumping the main loop until it completes.
  handlers::Outcome call(const std::string& method, json params = json::object()) {
    auto f = asio::co_spawn(server->pool.io(), handlers::dispatch(ctx, method, std::move(params)), asio::use_future);
    bool done = app->pump_until([&] { return f.wait_for(0s) == std::future_status::ready; }, 20s);
    EXPECT_TRUE(done) << method << " did not complete";
    if (!done) return std::unexpected(std::string("did not complete"));
    return f.get();
  }

  // Evaluations of the splash's leave script so far.
  int splash_leaves() const {
    int n = 0;
    for (const auto& c : app->calls_of("eval"))
      if (c.label == "splash" && c.data == std::string(SPLASH_LEAVE_SCRIPT_TEXT)) ++n;
    return n;
  }
  static constexpr std::string_view SPLASH_LEAVE_SCRIPT_TEXT = "window.__dravikLeave && window.__dravikLeave();";

  // A ws client connected as the engine: the frames the shell sends.
  std::unique_ptr<Child> connect_client() {
    auto c = ws_client(server->url);
    EXPECT_TRUE(next_event(*c, "open"));
    EXPECT_TRUE(server->wait_active());
    return c;
  }

  std::unique_ptr<mirel::HeadlessApp> app;
  std::unique_ptr<BridgeServer> server;
  std::shared_ptr<Bridge> b;
  std::unique_ptr<mirel::HeadlessWindowControl> wc;
  std::unique_ptr<mirel::HeadlessTabs> tabs;
  std::shared_ptr<handlers::HandlerContext> ctx;
};

}  // namespace dravik::test
