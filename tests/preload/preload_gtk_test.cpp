// The renderer preload script in a real WebKitGTK window against the sample engine:
// runs only when PRELOAD_GTK_E2E=1 (tests/e2e/preload_pages.sh starts it under Xvfb).
// The stand-in front-end's IPC page asks the engine for its version (invoke), sends
// terminal input (send) and shows the echo the engine sends back (listen); the engine
// hears the page's load and, across a reload, its pagehide.
#include <cstdlib>
#include <future>
#include <thread>

#include "../src/bridge_support.hpp"
#include "../mirel/gtk_app_fixture.hpp"
#include "bridge/acl.hpp"
#include "bridge/bridge_commands.hpp"
#include "app/embedded_assets.hpp"
#include "preload_script.hpp"
#include "bridge/protocol.hpp"
#include "app/shell_init.hpp"

namespace dravik::test {
namespace {

using EvalResult = std::expected<json, std::string>;

TEST(PreloadGtkPages, InvokeSendListenAndLifecycle) {
  const char* on = std::getenv("PRELOAD_GTK_E2E");
  if (!on || std::string(on) != "1") GTEST_SKIP() << "needs a display: run tests/e2e/preload_pages.sh";

  mirel::AppConfig cfg;
  cfg.assets = &EMBEDDED_ASSETS;
  auto app = mirel::test::make_test_gtk_app(cfg, "test_preload");  // before any other thread exists
  ASSERT_TRUE(app) << "no display";

  BridgeServer s({}, page_timings(), app.get());
  app->set_admission(admit_invoke);
  app->set_invoke_handler(make_invoke_handler(s.b, s.pool));
  auto engine = node_peer(repo_dir() + "/examples/engine/dravik/dist/main/index.js", {s.url});
  ASSERT_TRUE(s.wait_active());

  auto eval = [&](const std::string& script) -> EvalResult {
    auto p = std::make_shared<std::promise<EvalResult>>();
    auto f = p->get_future();
    app->post([&, p, script] { app->eval("main", script, [p](EvalResult r) { p->set_value(std::move(r)); }); });
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::unexpected("eval timed out");
    return f.get();
  };
  // Polls until done() holds or a minute has passed; returns the last value seen.
  auto poll = [&](const std::function<json()>& read, const std::function<bool(const json&)>& done) {
    json last;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      last = read();
      if (done(last)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return last;
  };
  auto page_state = [&] {
    auto r = eval("window.__ipcDemo ? JSON.parse(JSON.stringify(window.__ipcDemo)) : null");
    return r ? *r : json();
  };
  auto sends = [&] {
    auto r = run_sync(s.pool, route_invoke(*s.b, "main", "demo:sends", json::array()));
    return r ? *r : json();
  };
  auto count = [](const json& list, const std::string& channel) {
    return std::count_if(list.begin(), list.end(), [&](const json& f) { return f.value("channel", "") == channel; });
  };

  json first, after_load, after_reload, reloaded;
  std::thread driver;
  int code = app->run([&] {
    // The main window's options as the shell builds them, on the IPC page.
    mirel::WindowOptions o = main_window_options(false, std::string(preload_script()));
    o.url = "preload-demo.html";
    o.visible = true;
    o.width = 480;
    o.height = 320;
    ASSERT_TRUE(app->create_window(o));
    driver = std::thread([&] {
      first = poll(page_state,
                   [](const json& r) { return r.is_object() && (r.contains("output") || !r["errors"].empty()); });
      after_load = poll(sends, [&](const json& l) {
        return count(l, "pi:rendererLoaded") >= 1 && count(l, "pi:terminal:input") >= 1;
      });
      // A reload: the old page says it is hidden, the new one loads and talks again.
      eval("location.reload(); null");
      after_reload = poll(sends, [&](const json& l) {
        return count(l, "pi:rendererLoaded") >= 2 && count(l, "pi:terminal:input") >= 2 &&
               count(l, "pi:rendererPageHidden") >= 1;
      });
      reloaded = poll(page_state, [](const json& r) { return r.is_object() && r.contains("output"); });
      app->quit(0);
    });
  });
  driver.join();
  EXPECT_EQ(code, 0);

  ASSERT_TRUE(first.is_object()) << first.dump();
  EXPECT_EQ(first["errors"], json::array()) << first.dump();
  EXPECT_EQ(first["version"], "0.1.0");
  EXPECT_EQ(first["output"], "echo 0.1.0");
  EXPECT_EQ(reloaded["output"], "echo 0.1.0") << reloaded.dump();

  ASSERT_TRUE(after_load.is_array()) << after_load.dump();
  EXPECT_EQ(count(after_load, "pi:rendererLoaded"), 1) << after_load.dump();
  for (const auto& f : after_load) {
    EXPECT_EQ(f["origin"], "main");
    if (f["channel"] == "pi:rendererLoaded") {
      EXPECT_EQ(f["args"], json::array());
    } else if (f["channel"] == "pi:terminal:input") {
      EXPECT_EQ(f["args"], json::array({{{"id", "demo"}, {"data", "echo 0.1.0"}}}));
    }
  }
  ASSERT_TRUE(after_reload.is_array()) << after_reload.dump();
  EXPECT_EQ(count(after_reload, "pi:rendererLoaded"), 2) << after_reload.dump();
  EXPECT_GE(count(after_reload, "pi:rendererPageHidden"), 1) << after_reload.dump();
  app.reset();
}

}  // namespace
}  // namespace dravik::test
