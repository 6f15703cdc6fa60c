// The bridge under the real backend, through real pages: runs only when
// BRIDGE_GTK_E2E=1 (tests/e2e/bridge_pages.sh starts it under Xvfb). Two windows show
// the same page; the sample engine answers their invokes, targets an event at one of
// them and serves an image through "ra-rezed"; with the engine gone the scheme answers
// 502.
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "../mirel/asset_fixture.hpp"
#include "../mirel/gtk_app_fixture.hpp"
#include "bridge/acl.hpp"
#include "bridge/bridge_commands.hpp"
#include "bridge_support.hpp"
#include "bridge/protocol.hpp"

namespace dravik::test {
namespace {

// Shows two real pages against the sample engine, then checks what the pages saw and which scheme
// responses were given. The app's loop runs on the test's own thread inside app->run, while a
// driver thread posts scripts to it, makes the engine emit events, drops the engine and finally
// quits the loop. The pages leave their findings in window.__results, which the driver polls. The
// scheme responses are collected on the shell's side under a lock. The results are compared only
// after the loop has returned and the driver has been joined.
const char* kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge</title>
<script type="module" src="./page.js"></script></head><body></body></html>)";

// What the renderer does with the shell's events: drop those meant for another window.
const char* kPage = R"(const M = window.__MIREL__;
const label = M.metadata.currentWindow.label;
const out = window.__results = { label, events: [] };
M.event.listen('dravik://event', (ev) => {
  const p = ev.payload;
  if (typeof p.target === 'string' && p.target !== label) return;
  out.events.push(p.channel);
}).then(() => { out.listening = true; });
M.core.invoke('ipc_invoke', { channel: 'demo:echo', args: [label, 2] })
  .then((v) => { out.echo = v; }, (e) => { out.echo = { rejected: e }; });
const img = new Image();
img.onload = () => { out.img = img.naturalWidth + 'x' + img.naturalHeight; };
img.onerror = () => { out.img = 'error'; };
img.src = 'ra-rezed://local/C%3A/pictures/demo.png';
document.body.appendChild(img);
)";

using EvalResult = std::expected<json, std::string>;

TEST(BridgeGtkPages, InvokeEventsImageAnd502) {
  const char* on = std::getenv("BRIDGE_GTK_E2E");
  if (!on || std::string(on) != "1") GTEST_SKIP() << "needs a display: run tests/e2e/bridge_pages.sh";

  mirel::test::AssetFixture assets(std::map<std::string, std::string>{{"/index.html", kIndex}, {"/page.js", kPage}});
  mirel::AppConfig cfg;
  cfg.assets = assets.store();
  auto app = mirel::test::make_test_gtk_app(cfg, "test_src");  // before any other thread exists
  ASSERT_TRUE(app) << "no display";

  BridgeServer s({}, page_timings(), app.get());
  app->set_admission(admit_invoke);
  app->set_invoke_handler(make_invoke_handler(s.b, s.pool));
  // The shell's handler, with a record of the responses it gives.
  std::mutex answers_lock;
  // Pairs of request URI and response, in the order the responses are given. The scheme handler
  // works through the pool's executor, so each access takes answers_lock.
  std::vector<std::pair<std::string, mirel::SchemeResponse>> answers;
  for (auto scheme : {kSchemeRaRezed, kSchemeVoiceRecorder}) {
    auto shell = make_scheme_handler(s.b, s.pool.executor(), std::string(scheme));
    ASSERT_TRUE(
        app->register_scheme(std::string(scheme), [&, shell](mirel::SchemeRequest req, mirel::SchemeResponder respond) {
          // The response may come after the outer lambda has returned, so the URI and the
          // responder are captured by value.
          shell(req, [&, uri = req.uri, respond](mirel::SchemeResponse r) {
            {
              // The response is copied here before it is moved into respond, and the inner scope
              // releases the lock before respond runs.
              std::lock_guard g(answers_lock);
              answers.emplace_back(uri, r);
            }
            respond(std::move(r));
          });
        }));
  }
  auto engine = node_peer(repo_dir() + "/examples/engine/dravik/dist/main/index.js", {s.url});
  ASSERT_TRUE(s.wait_active()) << "the sample engine never connected";

  auto eval = [&](const std::string& label, const std::string& script) -> EvalResult {
    // Shared ownership, because after a time-out this function returns while the callback may
    // still arrive and set the value.
    auto p = std::make_shared<std::promise<EvalResult>>();
    auto f = p->get_future();
    // The script is handed to the app's loop. The caller then blocks for up to 20 s, so eval
    // belongs on the driver thread and not on the one inside app->run.
    app->post([&, p, label, script] { app->eval(label, script, [p](EvalResult r) { p->set_value(std::move(r)); }); });
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::unexpected("eval timed out");
    return f.get();
  };
  // Repeats the script until done accepts its value. A failed eval is simply tried again. When
  // time runs out the last value seen is returned, or null if there was none, so a failure shows
  // in the later expectations. The deadline is looked at before each round only: a last eval begun
  // just before 60 s can add another 20 s.
  auto poll = [&](const std::string& label, const std::string& script, const std::function<bool(const json&)>& done) {
    json last;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = eval(label, script);
      if (r) {
        last = *r;
        if (done(last)) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return last;
  };

  // Filled by the driver and read here only after driver.join(), so it needs no lock.
  std::map<std::string, json> pages;
  json after_drop;
  std::thread driver;
  int code = app->run([&] {
    for (const char* label : {"main", "w1"}) {
      mirel::WindowOptions o;
      o.label = label;
      o.url = "index.html";
      o.width = 480;
      o.height = 320;
      ASSERT_TRUE(app->create_window(o));
    }
    driver = std::thread([&] {
      // The three keys are set by separate callbacks, in no fixed order. Waiting for "listening"
      // matters for what follows: an event emitted before the page subscribed would be missed.
      auto ready = [](const json& r) {
        return r.is_object() && r.contains("listening") && r.contains("echo") && r.contains("img");
      };
      for (const char* label : {"main", "w1"}) poll(label, "window.__results || null", ready);
      // One event for w1 only, then one for everybody.
      run_sync(s.pool, route_invoke(*s.b, "main", "demo:emit",
                                    json::array({{{"channel", "demo:tick"}, {"args", {1}}, {"window", "w1"}}})));
      run_sync(s.pool, route_invoke(*s.b, "main", "demo:emit", json::array({{{"channel", "demo:all"}}})));
      // demo:all is emitted second and serves as the end mark. Once a page has it, demo:tick has
      // had its turn, so a count of 0 in main means dropped and not merely late.
      auto has_all = [](const json& r) {
        return r.is_object() && std::find(r["events"].begin(), r["events"].end(), "demo:all") != r["events"].end();
      };
      for (const char* label : {"main", "w1"}) pages[label] = poll(label, "window.__results || null", has_all);

      // The engine goes away: the image fails, the scheme answered 502.
      run_sync(s.pool, route_invoke(*s.b, "main", "demo:misbehave", json::array({"drop"})));
      // Without this wait the next image could be requested while the connection is still closing,
      // and would then fail with another text than the one expected below.
      s.wait_active(false);
      // The script yields null at once; the outcome arrives later in window.__after, which the
      // next poll reads.
      eval("main",
           "const i = new Image(); i.onload = () => { window.__after = 'loaded'; };"
           " i.onerror = () => { window.__after = 'error'; }; i.src = 'ra-rezed://local/again.png'; null");
      after_drop = poll("main", "window.__after || null", [](const json& r) { return r.is_string(); });
      app->quit(0);
    });
  });
  driver.join();
  EXPECT_EQ(code, 0);

  for (const char* label : {"main", "w1"}) {
    SCOPED_TRACE(label);
    const json& r = pages[label];
    ASSERT_TRUE(r.is_object()) << r.dump();
    EXPECT_EQ(r["echo"], json({label, 2}));
    EXPECT_EQ(r["img"], "1x1");
  }
  auto count = [](const json& events, const char* ch) { return std::count(events.begin(), events.end(), ch); };
  EXPECT_EQ(count(pages["w1"]["events"], "demo:tick"), 1);
  EXPECT_EQ(count(pages["main"]["events"], "demo:tick"), 0);
  EXPECT_EQ(count(pages["main"]["events"], "demo:all"), 1);
  EXPECT_EQ(after_drop, "error");
  std::lock_guard g(answers_lock);
  // Both windows load demo.png, so its URI occurs more than once. The map keeps the first pair for
  // a key; the "1x1" checks above cover each page.
  std::map<std::string, mirel::SchemeResponse> by_uri(answers.begin(), answers.end());
  ASSERT_TRUE(by_uri.contains("ra-rezed://local/C%3A/pictures/demo.png"));
  EXPECT_EQ(by_uri["ra-rezed://local/C%3A/pictures/demo.png"].status, 200);
  ASSERT_TRUE(by_uri.contains("ra-rezed://local/again.png"));
  EXPECT_EQ(by_uri["ra-rezed://local/again.png"].status, 502);
  EXPECT_EQ(by_uri["ra-rezed://local/again.png"].body, "bridge error: sidecar 未连接(超时)");
  // app is declared before the server and the answers, so it would otherwise be destroyed after
  // them. Resetting it here ends it while the objects its handlers refer to still exist.
  app.reset();
}

}  // namespace
}  // namespace dravik::test
