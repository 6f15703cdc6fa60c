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

// A page whose script replaces what a delivery could lean on once it listens.
const char* kHostile = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>hostile</title><script>
const out = window.__events = { texts: [], listening: false };
window.__MIREL__.event.listen('text', (ev) => { out.texts.push(ev.payload.text); }).then(() => {
  JSON.parse = () => { throw new Error('no parse'); };
  Array.prototype.forEach = () => { throw new Error('no forEach'); };
  window.eval = () => { throw new Error('no eval'); };
  out.listening = true;
});
</script></head><body>hostile</body></html>)";

using EvalResult = std::expected<json, std::string>;
using Eval = std::function<EvalResult(const std::string&)>;

// Runs the page as index.html of a real GTK app; `drive` runs on a thread of its own once
// the page listens and returns what the page got.
json drive_page(const char* page, const std::function<json(mirel::App&, const Eval&)>& drive) {
  mirel::test::AssetFixture assets(std::map<std::string, std::string>{{"/index.html", page}});
  mirel::AppConfig cfg;
  cfg.assets = assets.store();
  cfg.identifier = "org.example.mirel-events";
  auto app = mirel::test::make_test_gtk_app(cfg, "test_mirel");
  if (!app) return "no display";
  Eval eval = [&](const std::string& script) -> EvalResult {
    auto p = std::make_shared<std::promise<EvalResult>>();
    auto f = p->get_future();
    app->post([&, p, script] { app->eval("main", script, [p](EvalResult r) { p->set_value(std::move(r)); }); });
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::unexpected("eval timed out");
    return f.get();
  };
  json got;
  std::thread driver;
  int code = app->run([&] {
    mirel::WindowOptions o;
    o.label = "main";
    o.url = "index.html";
    if (!app->create_window(o)) return app->quit(1);
    driver = std::thread([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < until && eval("window.__events && window.__events.listening") != json(true))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      got = drive(*app, eval);
      app->quit(0);
    });
  });
  driver.join();
  EXPECT_EQ(code, 0);
  app.reset();
  return got;
}

}  // namespace

// Thousands of events sent from another thread faster than the page takes them: every
// one arrives, in order, in far fewer evaluations than events (one in flight at a time,
// the rest gathered meanwhile).
TEST(mirelGtkEvents, FloodArrivesInOrderInFewEvaluations) {
  const char* on = std::getenv("MIREL_GTK_SMOKE");
  if (!on || std::string(on) != "1") GTEST_SKIP() << "needs a display: run tests/e2e/mirel_gtk.sh";
  constexpr int kTotal = 3000;
  json got = drive_page(kIndex, [](mirel::App& app, const Eval& eval) {
    const std::string text(2048, 'x');
    for (int i = 0; i < kTotal; ++i) app.emit("flood", json{{"seq", i}, {"text", text}});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      auto r = eval("window.__events.seqs.length");
      if (r && *r == kTotal) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto r = eval("window.__events");
    return r ? *r : json(r.error());
  });
  ASSERT_TRUE(got.is_object()) << got.dump();
  ASSERT_EQ(got["seqs"].size(), static_cast<size_t>(kTotal));
  for (int i = 0; i < kTotal; ++i) ASSERT_EQ(got["seqs"][i], i);
  EXPECT_LE(got["evaluations"].get<int>(), kTotal / 10) << "events were not gathered while an evaluation ran";
}

// Texts a script literal or a naive parser would trip on arrive as sent (text that is not
// UTF-8 as its replacement), and a page that replaced JSON.parse, forEach and eval after
// it started listening still gets its events.
TEST(mirelGtkEvents, AwkwardTextArrivesAsSentWhateverThePageReplaced) {
  const char* on = std::getenv("MIREL_GTK_SMOKE");
  if (!on || std::string(on) != "1") GTEST_SKIP() << "needs a display: run tests/e2e/mirel_gtk.sh";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xE2\x80\xA8 \xE2\x80\xA9", "\xE2\x80\xA8 \xE2\x80\xA9"},  // line and paragraph separators
      {"</script><!--", "</script><!--"},
      {"\"'\\`${x}", "\"'\\`${x}"},
      {std::string("nul \0 and \x01", 11), std::string("nul \0 and \x01", 11)},
      {"\xF0\x9F\x98\x80 \xC3\xA9", "\xF0\x9F\x98\x80 \xC3\xA9"},
      {"bad \xFF\xFE end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {std::string(300000, 'y'), std::string(300000, 'y')},
  };
  json got = drive_page(kHostile, [&](mirel::App& app, const Eval& eval) {
    for (const auto& c : cases) app.emit("text", json{{"text", c.first}});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      auto r = eval("window.__events.texts.length");
      if (r && *r == cases.size()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto r = eval("window.__events.texts");
    return r ? *r : json(r.error());
  });
  ASSERT_TRUE(got.is_array()) << got.dump().substr(0, 500);
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].second) << "case " << i;
}
