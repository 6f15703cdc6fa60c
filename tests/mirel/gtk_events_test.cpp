// Events to a real page under a flood: runs only when MIREL_GTK_SMOKE=1 (the end-to-end
// script tests/e2e/mirel_gtk.sh starts it under Xvfb).
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <mirel/app.hpp>

#include "asset_fixture.hpp"
#include "gtk_app_fixture.hpp"

using mirel::json;

namespace {

// Counts the evaluations that brought events: the events of one evaluation are
// dispatched in one task, so a microtask marks its end.
const char* kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>events</title><script>
const out = window.__events = { seqs: [], evaluations: 0, listening: false };
let open = false;
window.__MIREL__.event.listen('flood', (ev) => {
  if (!open) {
    open = true;
    out.evaluations++;
    queueMicrotask(() => { open = false; });
  }
  out.seqs.push(ev.payload.seq);
}).then(() => { out.listening = true; });
</script></head><body>events</body></html>)";

using EvalResult = std::expected<json, std::string>;

}  // namespace

// Thousands of events sent from another thread faster than the page takes them: every
// one arrives, in order, in far fewer evaluations than events (one in flight at a time,
// the rest gathered meanwhile).
TEST(mirelGtkEvents, FloodArrivesInOrderInFewEvaluations) {
  const char* on = std::getenv("MIREL_GTK_SMOKE");
  if (!on || std::string(on) != "1") GTEST_SKIP() << "needs a display: run tests/e2e/mirel_gtk.sh";
  mirel::test::AssetFixture assets(std::map<std::string, std::string>{{"/index.html", kIndex}});
  mirel::AppConfig cfg;
  cfg.assets = assets.store();
  cfg.identifier = "org.example.mirel-events";
  auto app = mirel::test::make_test_gtk_app(cfg, "test_mirel");
  ASSERT_TRUE(app) << "no display";

  auto eval = [&](const std::string& script) -> EvalResult {
    auto p = std::make_shared<std::promise<EvalResult>>();
    auto f = p->get_future();
    app->post([&, p, script] { app->eval("main", script, [p](EvalResult r) { p->set_value(std::move(r)); }); });
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::unexpected("eval timed out");
    return f.get();
  };
  constexpr int kTotal = 3000;
  json got;
  std::thread driver;
  int code = app->run([&] {
    mirel::WindowOptions o;
    o.label = "main";
    o.url = "index.html";
    ASSERT_TRUE(app->create_window(o));
    driver = std::thread([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < until && eval("window.__events && window.__events.listening") != json(true))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::string text(2048, 'x');
      for (int i = 0; i < kTotal; ++i) app->emit("flood", json{{"seq", i}, {"text", text}});
      while (std::chrono::steady_clock::now() < until) {
        auto r = eval("({n: window.__events.seqs.length, evaluations: window.__events.evaluations})");
        if (r && (*r)["n"] == kTotal) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (auto r = eval("window.__events")) got = *r;
      app->quit(0);
    });
  });
  driver.join();
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(got.is_object()) << got.dump();
  ASSERT_EQ(got["seqs"].size(), static_cast<size_t>(kTotal));
  for (int i = 0; i < kTotal; ++i) ASSERT_EQ(got["seqs"][i], i);
  EXPECT_LE(got["evaluations"].get<int>(), kTotal / 10) << "events were not gathered while an evaluation ran";
  app.reset();
}
