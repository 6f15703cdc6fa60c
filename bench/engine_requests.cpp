// The shell's side of the engine-request benchmark: a bridge on loopback whose
// dispatcher is the shell's own table. "bench.echo" bypasses the table: the bridge's raw
// round trip, the anchor of every mode.
//   bench_engine_requests            headless backend; its page stand-in settles every
//                                    asynchronous call with the constant at once
//   bench_engine_requests --gtk      a real WebKitGTK window (needs a display), plus a bare
//                                    WebKit window outside the shell whose two plain calls
//                                    are the evaluation anchors: "bench.evaluate"
//                                    (webkit_web_view_evaluate_javascript of 42) and
//                                    "bench.callAsync" (call_async_javascript_function of
//                                    "return 42"), each one hop to the main thread and back
// Prints the bridge URL on the first line of standard output and serves until standard
// input closes. bench/engine_requests.sh drives it with bench/engine_requests.js.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <mirel/headless.hpp>
#include <mirel/tabs.hpp>
#include <mirel/window_control.hpp>
#include <webkit2/webkit2.h>

#include "core/io_pool.hpp"
#include "../tests/mirel/asset_fixture.hpp"
#include "bridge/bridge.hpp"
#include "bridge/bridge_server.hpp"
#include "handlers/dispatch.hpp"

using namespace dravik;

namespace {

const char* kIndex =
    R"(<!doctype html><html><head><meta charset="utf-8"><title>bench</title></head><body>bench</body></html>)";

// The bare window: a webview of its own, created with WebKit directly.
struct BareWindow {
  WebKitWebView* view = nullptr;
  bool loaded = false;
};

using Answer = std::expected<json, std::string>;

void on_evaluated(GObject* src, GAsyncResult* res, gpointer data) {
  std::unique_ptr<OneShotSender<Answer>> tx(static_cast<OneShotSender<Answer>*>(data));
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
  if (!v) {
    tx->send(std::unexpected(std::string(err ? err->message : "failed")));
    if (err) g_error_free(err);
    return;
  }
  tx->send(json(jsc_value_to_int32(v)));
  g_object_unref(v);
}

void on_called(GObject* src, GAsyncResult* res, gpointer data) {
  std::unique_ptr<OneShotSender<Answer>> tx(static_cast<OneShotSender<Answer>*>(data));
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
  if (!v) {
    tx->send(std::unexpected(std::string(err ? err->message : "failed")));
    if (err) g_error_free(err);
    return;
  }
  tx->send(json(jsc_value_to_int32(v)));
  g_object_unref(v);
}

// One anchor call in the bare window: one hop to the main thread, WebKit's own call, and
// its callback straight back to the waiting request.
asio::awaitable<Answer> bare_call(mirel::App& app, BareWindow& bare, bool async) {
  auto [tx, rx] = make_oneshot<Answer>();
  auto* holder = new OneShotSender<Answer>(std::move(tx));
  co_await on_main(app, [&] {
    if (async)
      webkit_web_view_call_async_javascript_function(bare.view, "return 42", -1, nullptr, nullptr, nullptr, nullptr,
                                                     &on_called, holder);
    else webkit_web_view_evaluate_javascript(bare.view, "42", -1, nullptr, nullptr, nullptr, &on_evaluated, holder);
  });
  auto r = co_await rx.wait(Clock::now() + std::chrono::seconds(30));
  if (r.status != WaitStatus::Value) co_return std::unexpected(std::string("no answer"));
  co_return std::move(*r.value);
}

void on_bare_load(WebKitWebView*, WebKitLoadEvent e, gpointer data) {
  if (e == WEBKIT_LOAD_FINISHED) static_cast<BareWindow*>(data)->loaded = true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool gtk = argc > 1 && std::strcmp(argv[1], "--gtk") == 0;
  mirel::test::AssetFixture assets(std::map<std::string, std::string>{{"/index.html", kIndex}});
  std::unique_ptr<mirel::App> app;
  if (gtk) {
    mirel::AppConfig cfg;
    cfg.assets = assets.store();
    int app_argc = 1;
    app = mirel::make_gtk_app(cfg, app_argc, argv);  // before any other thread exists
    if (!app) {
      std::fprintf(stderr, "no display\n");
      return 1;
    }
  } else {
    auto headless = mirel::make_headless_app(mirel::AppConfig{});
    // The page stand-in: every asynchronous call settles at once with [true, 42].
    headless->set_call_responder([h = headless.get()](std::string_view, std::string_view, mirel::ScriptCallback done) {
      h->post([done] { done(json::array({true, 42})); });
    });
    app = std::move(headless);
  }
  mirel::WindowOptions main;
  main.label = "main";
  main.url = "index.html";
  main.width = 400;
  main.height = 300;
  if (!app->create_window(main)) return 1;
  BareWindow bare;
  if (gtk) {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    bare.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    g_signal_connect(bare.view, "load-changed", G_CALLBACK(on_bare_load), &bare);
    gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(bare.view));
    gtk_window_set_default_size(GTK_WINDOW(w), 400, 300);
    gtk_widget_show_all(w);
    webkit_web_view_load_html(bare.view, kIndex, "http://localhost/");
  }
  std::unique_ptr<mirel::WindowControl> wc;
  std::unique_ptr<mirel::Tabs> tabs;
  if (gtk) {
    wc = mirel::make_gtk_window_control(*app);
    tabs = mirel::make_gtk_tabs(*app);
  } else {
    wc = std::make_unique<mirel::HeadlessWindowControl>(*app);
    tabs = std::make_unique<mirel::HeadlessTabs>(*app);
  }

  auto* pool = new IoPool();  // the default runtime, as the shell makes it; lives until _exit
  auto ctx = std::make_shared<handlers::HandlerContext>();
  mirel::App& a = *app;
  BridgeHooks hooks;
  hooks.handle_bridge_command = [ctx, &a, &bare, gtk](std::string cmd,
                                                      json p) -> asio::awaitable<std::expected<json, std::string>> {
    if (cmd == "bench.echo") co_return p;
    if (gtk && cmd == "bench.evaluate") co_return co_await bare_call(a, bare, false);
    if (gtk && cmd == "bench.callAsync") co_return co_await bare_call(a, bare, true);
    co_return co_await handlers::dispatch(ctx, std::move(cmd), std::move(p));
  };
  auto b = std::make_shared<Bridge>("", BridgeTimings{}, std::move(hooks));
  set_app_handle(*b, *app);
  ctx->state = b->state;
  ctx->bridge = b;
  ctx->app = app.get();
  ctx->windows = wc.get();
  ctx->tabs = tabs.get();
  ctx->pool = pool;
  auto listener = bind_bridge_listener(pool->bridge_executor());
  if (!listener) {
    std::fprintf(stderr, "bind failed: %s\n", listener.error().c_str());
    return 1;
  }
  const std::string token = "bench-0000-0000-0000-000000000000";
  const std::string url = bridge_url(listener->local_endpoint().port(), token);
  pool->spawn_bridge(bridge_accept_loop(b, std::move(*listener), token));
  // Serves until standard input closes; the reader ends with it and is joined at the end.
  std::thread reader([&a] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    a.quit(0);
  });
  std::shared_ptr<std::function<void()>> keep;
  app->run([&] {
    if (!gtk) {
      std::cout << url << std::endl;
      return;
    }
    // The URL goes out once the bare page has loaded (the engine side waits for the
    // shell's own page itself).
    auto wait_loaded = std::make_shared<std::function<void()>>();
    *wait_loaded = [&a, &bare, url, w = std::weak_ptr<std::function<void()>>(wait_loaded)] {
      if (bare.loaded) {
        std::cout << url << std::endl;
        return;
      }
      if (auto f = w.lock()) a.post_after(std::chrono::milliseconds(20), [f] { (*f)(); });
    };
    (*wait_loaded)();
    keep = wait_loaded;
  });
  reader.join();
  std::fflush(stdout);
  _exit(0);
}
