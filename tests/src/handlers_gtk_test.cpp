// The engine's window, evaluation and tab methods on the real backend, through real
// pages: runs only when HANDLERS_GTK_E2E=1 (tests/e2e/handlers_pages.sh starts it
// under Xvfb). A ws client stands in for the engine and sees the frames.
#include <cstdlib>
#include <fstream>

#include "../mirel/asset_fixture.hpp"
#include "../mirel/gtk_app_fixture.hpp"
#include "bridge/acl.hpp"
#include "bridge/bridge_commands.hpp"
#include "handlers_support.hpp"
#include "windows/winman.hpp"

namespace dravik::test {
namespace {

// Serves both windows. Its title is what the plain evaluation of the main window reads back later.
const char* kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>handlers</title></head><body>page</body></html>)";

// The preload script stands second: it records what the first and third have done.
const char* kPreload =
    "window.__atPreload = {guard: window.__dravikCtxMenuGuard === true, mirror: window.__dravikConsoleMirror === 1};";

// Reports through its title, as two words joined by ":": whether the shell's objects are visible
// to the page, and whether a fetch from the app's own scheme succeeds. The title starts as
// "loading", so the driver can tell the first title from the verdict.
const char* kOutside = R"(<!doctype html><html><head><title>loading</title></head><body><script>
const exposed = !!(window.__MIREL__ || (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mirel));
fetch('mirel://localhost/index.html').then(() => 'reachable', () => 'unreachable')
  .then((r) => { document.title = (exposed ? 'exposed' : 'isolated') + ':' + r; });
</script></body></html>)";

// An expression for an array nested `depth` levels deep ([[...[]...]]).
std::string nested(int depth) {
  // The loop starts at 1 because the empty array is already one level: nested(1) is [] and
  // nested(3) is [[[]]]. Building it in a loop lets 100000 levels come about without deep
  // recursion in the page. The doubled braces are fmt's escape for single ones.
  return fmt::format("(() => {{ let a = []; for (let i = 1; i < {}; i++) a = [a]; return a; }})()", depth);
}

// Counts levels along the first elements only, which suffices for the arrays nested() builds. []
// gives 1, [[]] gives 2, and a value that is not an array, such as the null put in place of an
// error, gives 0.
size_t depth_of(const json& v) {
  size_t d = 0;
  const json* p = &v;
  while (p && p->is_array()) {
    ++d;
    p = p->empty() ? nullptr : &(*p)[0];
  }
  return d;
}

// An unknown name yields the expression undefined, which evaluates to null.
std::string table_code(const std::vector<std::pair<std::string, std::string>>& table, const std::string& name) {
  for (const auto& [n, c] : table)
    if (n == name) return c;
  return "undefined";
}

// app->run keeps this thread for the main loop, so a driver thread sends the requests and stores
// what comes back in locals declared before the run. The checks follow once the driver has been
// joined, which is why those locals need no lock.
TEST(HandlersGtkPages, WindowsEvaluationAndTabs) {
  const char* on = std::getenv("HANDLERS_GTK_E2E");
  // The skip comes before anything that needs a display is created.
  if (!on || std::string(on) != "1") GTEST_SKIP() << "needs a display: run tests/e2e/handlers_pages.sh";

  mirel::test::AssetFixture assets(std::map<std::string, std::string>{{"/index.html", kIndex}});
  mirel::AppConfig cfg;
  cfg.assets = assets.store();
  auto app = mirel::test::make_test_gtk_app(cfg, "test_src");
  ASSERT_TRUE(app) << "no display";
  auto wc = mirel::make_gtk_window_control(*app);
  auto tabs = mirel::make_gtk_tabs(*app);

  // A bridge carrying a preload script, served on loopback.
  IoPool& pool = *new IoPool(4, 2);
  auto ctx = std::make_shared<handlers::HandlerContext>();
  BridgeHooks hooks;
  // The hook shares ownership of the context, whose fields are filled in only further down. They
  // have to be set before the first command arrives.
  hooks.handle_bridge_command = [ctx](std::string cmd, json p) {
    return handlers::dispatch(ctx, std::move(cmd), std::move(p));
  };
  auto b = std::make_shared<Bridge>(kPreload, fast_timings(), std::move(hooks));
  set_app_handle(*b, *app);
  auto listener = bind_bridge_listener(pool.bridge_executor());
  ASSERT_TRUE(listener);
  // The port is read here because the next line moves the listener away.
  std::string url = bridge_url(listener->local_endpoint().port(), kToken);
  pool.spawn_bridge(bridge_accept_loop(b, std::move(*listener), kToken));
  ctx->state = b->state;
  ctx->bridge = b;
  ctx->app = app.get();
  ctx->windows = wc.get();
  ctx->tabs = tabs.get();
  ctx->winman = std::make_shared<WindowManager>(*b, *app, *wc, *tabs);
  ctx->pool = &pool;
  app->set_admission(admit_invoke);
  app->set_invoke_handler(make_invoke_handler(b, pool));

  // An outside site on loopback.
  char tmpl[] = "/tmp/handlers-gtk-XXXXXX";
  // mkdtemp writes the final name into its argument, so the template must be a writable array and
  // not a string literal.
  std::string root = ::mkdtemp(tmpl);
  { std::ofstream(root + "/outside.html") << kOutside; }
  auto http = Child({"python3", tests_dir() + "/peers/http_server.py", root});
  // The server announces its port as JSON on its output. With no answer the port is 0 and the
  // tab's page cannot load.
  auto http_port = http.read_json().value_or(json::object()).value("port", 0);

  // Blocks the calling thread until the method has its outcome. It is used from the driver only:
  // on the main thread it would hold up the loop that the window methods depend on.
  auto call = [&](const std::string& m, json p) { return run_sync(pool, handlers::dispatch(ctx, m, std::move(p))); };
  // Declared out here so that frame_where can refer to it, but filled by the driver, which must do
  // so before the first frame_where call.
  std::unique_ptr<Child> client;
  // Frames from the shell until one matches.
  auto frame_where = [&](const std::function<bool(const json&)>& pred) -> json {
    // Frames that do not match are dropped for good, so the waits must come in the order in which
    // the frames are sent. The 60 seconds apply to each frame, not to the whole search.
    while (auto f = next_frame(*client, 60s))
      if (pred(*f)) return *f;
    return nullptr;
  };

  json adopted, made, seen, popup, labels_after_popup, title, tab_title;
  std::vector<json> mirrored;
  std::map<std::string, handlers::Outcome> evals, tab_evals;
  std::map<std::string, std::chrono::steady_clock::duration> took;
  handlers::Outcome concurrent_a, concurrent_b;
  std::thread driver;
  int code = app->run([&] {
    mirel::WindowOptions o;
    // The first win.create takes over this window instead of making one, so the run ends up with
    // two windows.
    o.label = "main";
    o.url = "index.html";
    o.width = 480;
    o.height = 320;
    ASSERT_TRUE(app->create_window(o));
    driver = std::thread([&] {
      client = ws_client(url);
      // The connection must be open before the first request, or frames sent to the engine could
      // be missed.
      next_event(*client, "open");
      // An error becomes null here, so it shows up as a failed check after the run.
      adopted = call("win.create", {{"title", "adopted"}, {"width", 500}, {"height", 300}}).value_or(nullptr);
      made = call("win.create", {{"title", "second"}, {"width", 400}, {"height", 300}}).value_or(nullptr);
      const std::string w = made.value("label", "");
      // The new window's page: its three scripts ran in order.
      auto deadline = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < deadline) {
        // The code yields null until the preload script has left its mark, and the loop goes on
        // until the document is complete as well. If the deadline passes, seen stays null and the
        // checks on it fail.
        auto r =
            call("win.eval", {{"label", w},
                              {"code",
                               "window.__atPreload ? {pre: window.__atPreload, guard: window.__dravikCtxMenuGuard, "
                               "mirror: window.__dravikConsoleMirror, ready: document.readyState} : null"}});
        if (r && r->is_object() && (*r)["ready"] == "complete") {
          seen = *r;
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
      // window.open: a frame to the engine, no window.
      call("win.eval", {{"label", w}, {"code", "window.open('https://example.invalid/pop'); 1"}});
      popup = frame_where([&](const json& f) { return f.value("event", "") == "window-open"; });
      // The labels are read on the main thread, after the window-open frame has arrived. A window
      // made for the popup would raise the count above two.
      labels_after_popup = run_on_main(*app, [&] { return app->window_labels(); });
      // The console mirror: ten errors in a burst reach the engine as the first one and,
      // once its window has passed, one summary line.
      call("win.eval", {{"label", w}, {"code", "for (let i = 0; i < 10; i++) console.error('burst ' + i); 1"}});
      for (int i = 0; i < 2; ++i)
        mirrored.push_back(frame_where([&](const json& f) { return f.value("event", "") == "console-message"; }));

      // Evaluation. The main window's title is read once its page has loaded (nothing
      // above waited for that page).
      auto title_deadline = std::chrono::steady_clock::now() + 60s;
      // Null means the page is still loading. An error becomes the string "(error)", which ends
      // the loop at once and fails the title check.
      do {
        title = call("win.eval", {{"code", "document.readyState === 'complete' ? document.title : null"}})
                    .value_or("(error)");
        if (!title.is_null()) break;
        std::this_thread::sleep_for(50ms);
      } while (std::chrono::steady_clock::now() < title_deadline);
      // The order matters, hence a vector and not a map: the entries run in the same page one
      // after another, "hostile" replaces its JSON.stringify and Promise for good, and
      // "afterHostile" relies on that having happened.
      const std::vector<std::pair<std::string, std::string>> table{
          {"number", "1+1"},
          {"string", "'a' + 'b'"},
          {"promise", "new Promise((r) => setTimeout(() => r({x: 1, y: [2]}), 50))"},
          {"undefined", "undefined"},
          {"thrown", "(() => { throw new Error('boom'); })()"},
          {"syntax", "JSON.parse('{')"},
          {"statement", "var a = 1; a"},
          {"never", "new Promise(() => {})"},
          {"function", "({a: 1, f() {}})"},
          {"cycle", "(() => { const o = {}; o.o = o; return o; })()"},
          // Nesting: the bound is 256 levels; deeper values are refused with a clear
          // error, far deeper ones already by the page's own serialiser.
          {"depth255", nested(255)},
          {"depth256", nested(256)},
          {"depth257", nested(257)},
          {"depth100k", nested(100000)},
          // A page that replaces what the old mechanism used cannot change the outcome.
          {"hostile",
           "(() => { JSON.stringify = () => '{\"ok\":true,\"value\":\"spoofed\"}'; window.Promise = function () {};"
           " window.__dravikEvals = new Proxy({}, {get: () => ({ok: true, value: 'spoofed'})}); return 'real'; })()"},
          // The page's own Promise is gone now: the engine's code takes the built-in one.
          {"afterHostile",
           "(async () => { const P = (async () => {})().constructor;"
           " return await new P((r) => setTimeout(() => r('still real'), 1)); })()"},
      };
      for (auto& [name, code_text] : table) {
        auto began = std::chrono::steady_clock::now();
        // "never" can end only by its time-out, so it gets a short one. The others get ten
        // seconds, far more than they need.
        int timeout = name == "never" ? 300 : 10000;
        evals[name] = call("win.evalAsync", {{"code", code_text}, {"timeoutMs", timeout}});
        took[name] = std::chrono::steady_clock::now() - began;
      }
      // A time-out of 0 still finds an outcome the page already has.
      evals["zero"] = call("win.evalAsync", {{"code", "6 * 7"}, {"timeoutMs", 0}});
      // The plain method goes through the depth limits too, since it has its own way of returning
      // a value.
      evals["plainDepth257"] = call("win.eval", {{"code", nested(257)}});
      evals["plainDepth100k"] = call("win.eval", {{"code", nested(100000)}});
      // The first evaluation settles after 200 ms, the second at once, so both are under way in
      // the same page together. Outcomes matched to the wrong request would show up swapped. The
      // detour to the constructor is needed because "hostile" has replaced window.Promise.
      auto fa = asio::co_spawn(
          pool.io(),
          handlers::dispatch(ctx, "win.evalAsync",
                            {{"code",
                              "(async () => { const P = (async () => {})().constructor;"
                              " return await new P((r) => setTimeout(() => r('first'), 200)); })()"}}),
          asio::use_future);
      auto fb =
          asio::co_spawn(pool.io(), handlers::dispatch(ctx, "win.evalAsync", {{"code", "'second'"}}), asio::use_future);
      concurrent_b = fb.get();
      concurrent_a = fa.get();

      // A tab on an outside page: it cannot reach the shell.
      call("webview.create", {{"label", "web"}, {"bounds", {{"x", 10}, {"y", 10}, {"width", 300}, {"height", 200}}}});
      call("webview.method", {{"label", "web"},
                              {"method", "loadUrl"},
                              {"url", fmt::format("http://127.0.0.1:{}/outside.html", http_port)}});
      // "web--main" is the tab "web" in the window "main". The empty title and "loading" can come
      // before the page has finished its fetch, so both are passed over.
      tab_title = frame_where([&](const json& f) {
        return f.value("label", "") == "web--main" && f.value("event", "") == "page-title-updated" &&
               f["args"][1] != "loading" && f["args"][1] != "";
      });
      // The same reader for tabs.
      auto ev = handlers::page_evaluator(*ctx);
      // Runs the same code by name in the tab, so that windows and tabs are held to the same
      // limits and errors.
      for (const char* name : {"depth255", "depth257", "depth100k", "thrown", "statement"}) {
        tab_evals[name] = run_sync(pool, ev->eval_async(EvalView::Tab, "web--main", table_code(table, name), 10000));
      }
      tab_evals["plain"] = run_sync(pool, ev->eval(EvalView::Tab, "web--main", "document.title"));
      // Comes last, because the evaluations above need the main loop running. It makes app->run
      // return 0.
      app->quit(0);
    });
  });
  // Must precede the checks: until the driver has ended, it may still be writing the results they
  // read.
  driver.join();
  EXPECT_EQ(code, 0);

  EXPECT_EQ(adopted["adopted"], true) << adopted;
  EXPECT_EQ(adopted["url"], "mirel://localhost/index.html");
  EXPECT_EQ(made["adopted"], false) << made;
  // The preload script saw the guard but not yet the mirror, while the finished page has both.
  // That fixes the order as guard, preload, mirror.
  EXPECT_EQ(seen["pre"], json::parse(R"({"guard":true,"mirror":false})")) << seen;
  EXPECT_EQ(seen["guard"], true);
  EXPECT_EQ(seen["mirror"], 1);
  EXPECT_EQ(popup, json({{"t", "wincb"},
                         {"label", made["label"]},
                         {"event", "window-open"},
                         {"args", {{{"url", "https://example.invalid/pop"}}}}}));
  EXPECT_EQ(labels_after_popup.size(), 2u) << labels_after_popup;
  ASSERT_EQ(mirrored.size(), 2u);
  EXPECT_EQ(mirrored[0], json({{"t", "wincb"},
                               {"label", made["label"]},
                               {"event", "console-message"},
                               {"args", {json::object(), 3, "burst 0", 0, ""}}}));
  // Ten errors less the one forwarded leaves the 9 in this line.
  EXPECT_EQ(mirrored[1]["args"][2], "[console-mirror] 限频:窗内另有 9 条 error 未转发(首条已记录)") << mirrored[1];
  EXPECT_EQ(title, "handlers");
  EXPECT_EQ(evals["number"].value_or("(error)"), 2);
  EXPECT_EQ(evals["string"].value_or("(error)"), "ab");
  EXPECT_EQ(evals["promise"].value_or("(error)"), json::parse(R"({"x":1,"y":[2]})"));
  // JSON has no undefined, so it arrives as null.
  EXPECT_EQ(evals["undefined"].value_or("(error)"), nullptr);
  ASSERT_FALSE(evals["thrown"]);
  EXPECT_NE(evals["thrown"].error().find("boom"), std::string::npos) << evals["thrown"].error();
  // This code compiles, and its SyntaxError arises only while it runs. The expected outcome is
  // null, unlike "thrown", which gives an error.
  EXPECT_EQ(evals["syntax"].value_or("(error)"), nullptr);
  // Code that does not compile is answered at once with the compiler's message.
  ASSERT_FALSE(evals["statement"]);
  EXPECT_TRUE(evals["statement"].error().starts_with("dravik-eval-")) << evals["statement"].error();
  EXPECT_NE(evals["statement"].error().find("SyntaxError"), std::string::npos) << evals["statement"].error();
  // Well under the ten-second time-out, which shows that the compile error was reported and not
  // waited out.
  EXPECT_LT(took["statement"], 5s);
  ASSERT_FALSE(evals["never"]);
  EXPECT_EQ(evals["never"].error(), "executeJavaScript 超时");
  for (const char* name : {"function", "cycle", "depth257", "depth100k", "plainDepth257"}) {
    // error() may be called only when there is no value, so a success has to stop the test here.
    // The streamed value() is evaluated only when the assertion fails.
    ASSERT_FALSE(evals[name]) << name << ": " << evals[name].value();
    EXPECT_TRUE(evals[name].error().starts_with("executeJavaScript 失败: ")) << name << ": " << evals[name].error();
  }
  // One level over the bound gives this exact text. "depth100k" is checked for its prefix only, as
  // the page's serialiser refuses it first in its own words.
  EXPECT_EQ(evals["depth257"].error(), "executeJavaScript 失败: 结果嵌套超过 256 层");
  EXPECT_EQ(evals["plainDepth257"].error(), "executeJavaScript 失败: 结果嵌套超过 256 层");
  // The webview itself refuses to hand over a value this deep: plain evaluation has no value then.
  EXPECT_EQ(evals["plainDepth100k"].value_or("(error)"), nullptr);
  EXPECT_EQ(depth_of(evals["depth255"].value_or(nullptr)), 255u);
  // The bound is inclusive: 256 levels still pass.
  EXPECT_EQ(depth_of(evals["depth256"].value_or(nullptr)), 256u);
  // Neither the replaced JSON.stringify nor the planted __dravikEvals reaches the outcome, or it
  // would read "spoofed".
  EXPECT_EQ(evals["hostile"].value_or("(error)"), "real");
  EXPECT_EQ(evals["afterHostile"].value_or("(error)"), "still real");
  EXPECT_EQ(evals["zero"].value_or("(error)"), 42);
  EXPECT_EQ(depth_of(tab_evals["depth255"].value_or(nullptr)), 255u);
  for (const char* name : {"depth257", "depth100k", "thrown", "statement"}) {
    EXPECT_FALSE(tab_evals[name]) << name << ": " << tab_evals[name].value();
  }
  // Gives an empty string for a success, so the comparisons below fail normally where calling
  // error() on a value would be undefined.
  auto error_of = [](const handlers::Outcome& o) { return o ? std::string() : o.error(); };
  EXPECT_EQ(error_of(tab_evals["depth257"]), "executeJavaScript 失败: 结果嵌套超过 256 层");
  EXPECT_NE(error_of(tab_evals["thrown"]).find("boom"), std::string::npos);
  EXPECT_EQ(tab_evals["plain"].value_or("(error)"), "isolated:unreachable");
  EXPECT_EQ(concurrent_a.value_or("(error)"), "first");
  EXPECT_EQ(concurrent_b.value_or("(error)"), "second");
  // frame_where returns null when no frame came, and the next line indexes into the object, so
  // this check has to be fatal.
  ASSERT_TRUE(tab_title.is_object()) << tab_title;
  EXPECT_EQ(tab_title["args"][1], "isolated:unreachable");

  http.close_stdin();
  std::filesystem::remove_all(root);
  // The pool is stopped and joined first because its tasks reach the app, the windows and the tabs
  // through plain pointers in ctx. The tabs and the window control were made from the app and go
  // before it.
  pool.stop();
  pool.join();
  tabs.reset();
  wc.reset();
  app.reset();
}

}  // namespace
}  // namespace dravik::test
