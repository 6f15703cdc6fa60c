// The real backend under a display: runs only when MIREL_GTK_SMOKE=1 (the end-to-end
// script tests/e2e/mirel_gtk.sh starts it under Xvfb). Everything is checked from the
// page itself, through eval results.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtk/gtk.h>

#include <mirel/app.hpp>

#include "asset_fixture.hpp"
#include "gtk_app_fixture.hpp"
#include "icon_fixture.hpp"

using mirel::json;

namespace {

// The module script is a relative URL, so it loads from the same asset store as the page. Being a
// module, it runs after the document has been parsed and may use static imports.
const char* kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>smoke</title>
<script type="module" src="./main.js"></script></head><body>smoke</body></html>)";

// Each asynchronous answer goes under its own key of window.__results, which the driver thread
// polls. The unwanted outcome is recorded in a different shape, such as {rejected: e} for echo or
// {resolved: v} for fail, so it shows up in a comparison instead of leaving the key unset. The
// ready command is sent only after listen() has resolved, because the native side emits its events
// while answering ready.
const char* kMain = R"(import { value } from './dep.js';
const out = window.__results = { module: value, origin: location.origin };
const M = window.__MIREL__;
out.label = M.metadata.currentWindow.label;
out.webviewLabel = M.webviewWindow.getCurrentWebviewWindow().label;
const w = new Worker('./worker.mjs', { type: 'module' });
w.onmessage = (e) => { out.worker = e.data; };
w.onerror = (e) => { out.worker = 'error: ' + e.message; };
M.core.invoke('echo', { x: 1 }).then((v) => { out.echo = v; }, (e) => { out.echo = { rejected: e }; });
M.core.invoke('fail').then((v) => { out.fail = { resolved: v }; }, (e) => { out.fail = e; });
M.core.invoke('missing').then((v) => { out.missing = { resolved: v }; }, (e) => { out.missing = e; });
// A message without the global script's token (what a frame inside the page could send) is refused.
window.webkit.messageHandlers.mirel.postMessage(JSON.stringify({ cmd: 'echo', args: {}, token: 'forged' }))
  .then((r) => { out.forged = JSON.parse(r); });
M.core.invoke('plugin:app|version').then((v) => { out.version = v; });
fetch('ra-rezed://blob/x.txt').then((r) => r.text().then((t) => { out.scheme = { status: r.status, text: t }; }),
                                    (e) => { out.scheme = 'error: ' + e; });
M.event.listen('smoke-event', (ev) => { (out.events = out.events || []).push(ev); }).then((unlisten) => {
  out.unlisten = typeof unlisten;
  return M.core.invoke('ready');
});
)";

const char* kWorker = R"(import { value } from './dep.js';
postMessage('worker:' + value + ':' + self.location.origin);
)";

// Imported by both the page and the worker, so its value ends up in results.module and in the
// worker's message.
const char* kDep = "export const value = 'dep';\n";

using EvalResult = std::expected<json, std::string>;

// WebKit's web processes among this process's children.
int web_processes() {
  // A task's children file lists only the children which that one thread started, so the count has
  // to add up every thread of this process.
  int n = 0;
  // With the error code, a /proc directory that cannot be opened gives an empty walk and a count
  // of 0 instead of an exception.
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid; children >> pid;) {
      // A child may exit between the two reads. The open then fails, name stays empty and the
      // child is not counted.
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      // The kernel cuts comm to 15 characters, which is why the name lacks its last letters. The
      // comparison adds 1 for a match and 0 otherwise.
      n += name.rfind("WebKitWebProces", 0) == 0;
    }
  }
  return n;
}

// The icon the window manager sees on a window: the first image of its _NET_WM_ICON
// (width, height, then ARGB pixels), as width and height.
std::optional<std::pair<long, long>> net_wm_icon(GtkWidget* window) {
  // A widget has no GdkWindow until it is realized.
  GdkWindow* gw = gtk_widget_get_window(window);
  if (!gw) return std::nullopt;
  GdkAtom type;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  // Asks for at most 16777216 bytes from offset 0. The FALSE leaves the property on the window
  // after it is read.
  if (!gdk_property_get(gw, gdk_atom_intern_static_string("_NET_WM_ICON"), gdk_atom_intern_static_string("CARDINAL"), 0,
                        1ul << 24, FALSE, &type, &format, &length, &data))
    return std::nullopt;
  std::optional<std::pair<long, long>> out;
  // 32-bit items come as C longs, as Xlib hands them over.
  const auto* items = reinterpret_cast<const long*>(data);
  // GDK gives the length in bytes, with each 32-bit item widened to a long. Where a long has 8
  // bytes, a 48x48 image is 2 + 2304 = 2306 items, or 18448 bytes.
  std::size_t n = static_cast<std::size_t>(length) / sizeof(long);
  // The n >= 2 test has to come first, since the size check reads items[0] and items[1]. More
  // items than the first image needs are accepted, because further images may follow it.
  if (format == 32 && n >= 2 && n >= 2 + static_cast<std::size_t>(items[0] * items[1])) out = {{items[0], items[1]}};
  g_free(data);
  return out;
}

// Whether the webview inside the window titled `title` is shown (main thread).
bool webview_shown(const char* title) {
  // Stays false when no window has this title or the window has no child. The search does not stop
  // at a match, so with equal titles the last window listed decides.
  bool shown = false;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(w);
    // A window without a title returns null here, which must not reach the std::string
    // constructor.
    if (!t || std::string(t) != title) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    // Reads the child's own visible flag, not whether it is on screen. A hidden webview in a shown
    // window therefore gives false.
    shown = child && gtk_widget_get_visible(child);
  }
  // Frees the list alone; the windows in it are not owned here.
  g_list_free(tops);
  return shown;
}

}  // namespace

// The main loop runs on the test's thread while a driver thread polls the pages through eval and
// stores what it finds in locals. Nearly all assertions wait until the loop has ended and the
// threads are joined, so a failed check cannot leave the driver running behind it.
TEST(mirelGtkSmoke, PageTalksToTheShell) {
  const char* on = std::getenv("MIREL_GTK_SMOKE");
  if (!on || std::string(on) != "1") GTEST_SKIP() << "needs a display: run tests/e2e/mirel_gtk.sh";

  mirel::test::AssetFixture assets(std::map<std::string, std::string>{
      {"/index.html", kIndex}, {"/main.js", kMain}, {"/worker.mjs", kWorker}, {"/dep.js", kDep}});
  mirel::AppConfig cfg;
  cfg.assets = assets.store();
  cfg.identifier = "org.example.mirel-smoke";
  cfg.version = "1.2.3";
  cfg.icon_png = mirel::test::png_of_size(256, 256);
  auto app = mirel::test::make_test_gtk_app(cfg, "test_mirel");
  ASSERT_TRUE(app) << "no display";

  // The handlers fill these without a lock, which relies on the invoke and scheme handlers never
  // running at the same time. The test reads them after the loop has ended.
  std::vector<mirel::Invoke> invokes;
  std::vector<std::thread> threads;
  app->set_invoke_handler([&](mirel::Invoke& inv) {
    invokes.push_back(inv);
    if (inv.cmd == "echo") {
      // answered from another thread, as the shell's workers do
      threads.emplace_back([r = inv.reply, label = inv.webview_label, args = inv.args, local = inv.local] {
        r.resolve(json{{"label", label}, {"args", args}, {"local", local}});
      });
    } else if (inv.cmd == "fail") {
      inv.reply.reject(json{{"name", "TimeoutError"}, {"message", "too slow"}});
    } else if (inv.cmd == "ready") {
      // The listener is in place by now, since the page sends ready only once its listen() call
      // has resolved.
      app->emit("smoke-event", json{{"n", 42}});
      app->emit("smoke-event", json{{"n", 0}}, "elsewhere");  // another target: not delivered here
      inv.reply.resolve(nullptr);
    } else {
      // Declines the command. The page's call to missing ends here and is rejected with "Command
      // missing not found".
      return false;
    }
    return true;
  });
  app->register_scheme("ra-rezed", [&](mirel::SchemeRequest req, mirel::SchemeResponder respond) {
    threads.emplace_back([respond, label = req.webview_label] {
      mirel::SchemeResponse r;
      r.content_type = "text/plain";
      r.headers = {{"Access-Control-Allow-Origin", "*"}};
      r.body = "scheme for " + label;
      respond(r);
    });
  });
  // Needs no lock because it is read only after the loop has ended. The loaded set does need one,
  // as the driver polls it while the handler inserts.
  std::vector<mirel::WindowEventKind> main_events;
  std::mutex loaded_lock;
  std::set<std::string> loaded;  // windows whose page load finished
  app->set_window_event_handler([&](mirel::WindowEvent& ev) {
    if (ev.label == "main") main_events.push_back(ev.kind);
    if (ev.kind == mirel::WindowEventKind::PageLoaded) {
      std::lock_guard g(loaded_lock);
      loaded.insert(ev.label);
    }
    // Vetoes each close request, whichever window it is for. The direct destroy of "outside" below
    // does not depend on this answer.
    if (ev.kind == mirel::WindowEventKind::CloseRequested) *ev.prevent_close = true;
  });

  // Evaluations from the driver thread: post to the main thread, wait for the answer.
  auto eval = [&](const std::string& label, const std::string& script) -> EvalResult {
    // The promise is shared so that an answer arriving after the 20 second wait still has a live
    // object to write to. Call this helper from the driver only: on the main thread the wait would
    // block the loop that has to deliver the answer.
    auto p = std::make_shared<std::promise<EvalResult>>();
    auto f = p->get_future();
    app->post([&, p, label, script] { app->eval(label, script, [p](EvalResult r) { p->set_value(std::move(r)); }); });
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::unexpected("eval timed out");
    return f.get();
  };

  json results;
  EvalResult thrown, remote_global, remote_channel, main_url, navigated_global;
  std::string remote_url;
  bool closed_while_prevented = false;
  std::vector<std::optional<std::pair<long, long>>> icons;  // of every mapped window
  int icon_size = 0;
  std::optional<std::pair<bool, std::chrono::steady_clock::duration>> delayed;  // on the main thread, after
  int processes_before_joined = 0, processes_with_joined = 0;
  EvalResult joined_scripts;
  bool reveal_waits = false, revealed = false;
  // A window on screen before the loop runs, and so before the icon, decoded off the main
  // thread, can have arrived: it is given the icon once it does.
  mirel::WindowOptions r;
  r.label = "outside";
  r.url = "about:blank";
  r.local_content = false;
  ASSERT_TRUE(app->create_window(r));
  std::thread driver;
  int code = app->run([&] {
    mirel::WindowOptions o;
    o.label = "main";
    o.url = "index.html";
    o.background = mirel::Rgba{0x25, 0x28, 0x2e, 255};
    o.browser_args = "--disable-gpu --autoplay-policy=no-user-gesture-required --lang=zh-CN";
    // The first script can record "object" only if the global script ran before it. The second
    // needs the array the first one made, so a swapped order would throw and leave "second" out.
    o.init_scripts = {"window.__initOrder = [typeof window.__MIREL__];", "window.__initOrder.push('second');"};
    ASSERT_TRUE(app->create_window(o));
    mirel::WindowOptions n;  // an application window that shows something else
    n.label = "navigated";
    // local_content keeps its default here, yet the page is not the application's own. The check
    // at the end expects no global script in it, while eval can still read its body text.
    n.url = "data:text/html,<p>elsewhere</p>";
    n.visible = false;
    ASSERT_TRUE(app->create_window(n));

    driver = std::thread([&] {
      // A delayed task from this thread runs on the main loop, not before its time.
      {
        auto posted_at = std::chrono::steady_clock::now();
        auto p = std::make_shared<std::promise<std::pair<bool, std::chrono::steady_clock::duration>>>();
        auto f = p->get_future();
        // posted_at is taken before the task is posted, so the measured time cannot come out
        // shorter than the requested delay.
        app->post_after(std::chrono::milliseconds(100), [&, p, posted_at] {
          p->set_value({app->on_main_thread(), std::chrono::steady_clock::now() - posted_at});
        });
        if (f.wait_for(std::chrono::seconds(60)) == std::future_status::ready) delayed = f.get();
      }
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < deadline) {
        // Gives null until main.js has created __results, then a merged copy that includes the
        // init script order.
        auto r = eval("main", "window.__results ? Object.assign({init: window.__initOrder}, window.__results) : null");
        // Waits just for the keys that are filled asynchronously. Module, origin and the labels
        // are set in the script's first run, and unlisten is set before ready is sent, so events
        // implies it.
        if (r && r->is_object() && r->contains("echo") && r->contains("fail") && r->contains("missing") &&
            r->contains("worker") && r->contains("events") && r->contains("scheme") && r->contains("version") &&
            r->contains("forged")) {
          results = *r;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // The other windows are read once their pages have finished loading.
      auto deadline_loaded = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (;;) {
        {
          // The inner scope releases the lock before the sleep; otherwise the window event handler
          // would be held up on the main thread.
          std::lock_guard g(loaded_lock);
          if (loaded.contains("outside") && loaded.contains("navigated")) break;
        }
        if (std::chrono::steady_clock::now() > deadline_loaded) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // A window that joins main's web process starts no process of its own and keeps its
      // own scripts.
      processes_before_joined = web_processes();
      mirel::run_on_main(*app, [&] {
        mirel::WindowOptions j;
        j.label = "joined";
        j.url = "data:text/html,<p>joined</p>";
        j.visible = false;
        j.share_process_with = "main";
        j.init_scripts = {"window.__joined = 1;"};
        (void)app->create_window(j);
      });
      // The sleep sits in the loop's step expression, so the guard in the body is already released
      // when it runs.
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
           std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        std::lock_guard g(loaded_lock);
        if (loaded.contains("joined")) break;
      }
      processes_with_joined = web_processes();
      // Webviews that wait for their page: off screen until it has committed, also when
      // it cannot load at all; their windows are on screen at once.
      mirel::run_on_main(*app, [&] {
        for (const char* label : {"revealed", "unloadable"}) {
          mirel::WindowOptions v;
          v.label = label;
          v.title = label;
          v.url = std::string(label) == "revealed" ? "data:text/html,<p>revealed</p>" : "nowhere-scheme://x/";
          v.reveal_on_commit = true;
          (void)app->create_window(v);
        }
        // Read in the same main-thread task that created the windows, before control returns to
        // the loop. Both webviews must still be hidden.
        reveal_waits = !webview_shown("revealed") && !webview_shown("unloadable");
      });
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
           std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        std::lock_guard g(loaded_lock);
        if (loaded.contains("revealed") && loaded.contains("unloadable")) break;
      }
      mirel::run_on_main(*app, [&] { revealed = webview_shown("revealed") && webview_shown("unloadable"); });
      // Must give "undefined:1": main's init scripts do not run in the window that shares its
      // process, while its own script does.
      joined_scripts = eval("joined", "typeof window.__initOrder + ':' + window.__joined");
      thrown = eval("main", "throw new Error('boom')");
      main_url = eval("main", "location.href");
      remote_global = eval("outside", "typeof window.__MIREL__");
      remote_channel = eval(
          "outside", "typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.mirel)");
      navigated_global =
          eval("navigated", "typeof window.__MIREL__ + ':' + (document.body ? document.body.textContent : '')");
      mirel::run_on_main(*app, [&] {
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next) {
          auto* w = GTK_WIDGET(l->data);
          // Windows made with visible = false are never mapped and are skipped, so their icons are
          // not checked.
          if (gtk_widget_get_mapped(w)) icons.push_back(net_wm_icon(w));
        }
        g_list_free(tops);
        int iw = 0, ih = 0;
        // If the lookup fails, icon_size stays 0 and the check after the loop reports it.
        if (gtk_icon_size_lookup(GTK_ICON_SIZE_DIALOG, &iw, &ih)) icon_size = std::max(iw, ih);
        app->close("main");  // the handler keeps it
        closed_while_prevented = app->has_window("main");
        // Read before the window is destroyed. An error becomes an empty string, which then fails
        // the comparison with about:blank.
        remote_url = app->url("outside").value_or("");
        app->destroy("outside");
      });
      app->quit(0);
    });
  });
  driver.join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(code, 0);

  ASSERT_TRUE(delayed) << "a delayed task never ran";
  EXPECT_TRUE(delayed->first);
  EXPECT_GE(delayed->second, std::chrono::milliseconds(100));
  ASSERT_TRUE(results.is_object()) << "the page never finished: " << results.dump();
  EXPECT_EQ(results["origin"], "mirel://localhost");
  EXPECT_EQ(results["module"], "dep");
  EXPECT_EQ(results["worker"], "worker:dep:mirel://localhost");
  EXPECT_EQ(results["label"], "main");
  EXPECT_EQ(results["webviewLabel"], "main");
  EXPECT_EQ(results["init"], json({"object", "second"}));  // the global script first, then in order
  EXPECT_EQ(results["echo"], json({{"label", "main"}, {"args", {{"x", 1}}}, {"local", true}}));
  EXPECT_EQ(results["fail"], json({{"name", "TimeoutError"}, {"message", "too slow"}}));
  EXPECT_EQ(results["missing"], "Command missing not found");
  EXPECT_EQ(results["version"], cfg.version);
  EXPECT_EQ(results["scheme"], json({{"status", 200}, {"text", "scheme for main"}}));
  EXPECT_EQ(results["unlisten"], "function");
  EXPECT_EQ(results["forged"], json({{"ok", false}, {"error", "Command echo not allowed from this frame"}}));
  // The second emit was aimed at "elsewhere", so a count of 2 would mean that targeting is
  // ignored.
  ASSERT_EQ(results["events"].size(), 1u) << results["events"].dump();
  EXPECT_EQ(results["events"][0]["event"], "smoke-event");
  EXPECT_EQ(results["events"][0]["payload"], json({{"n", 42}}));

  ASSERT_FALSE(thrown.has_value());
  EXPECT_NE(thrown.error().find("boom"), std::string::npos) << thrown.error();
  EXPECT_EQ(main_url, json("mirel://localhost/index.html"));
  EXPECT_EQ(remote_global, json("undefined"));
  EXPECT_EQ(remote_channel, json("undefined"));
  EXPECT_EQ(remote_url, "about:blank");
  EXPECT_EQ(navigated_global, json("undefined:elsewhere"));
  EXPECT_TRUE(closed_while_prevented);
  EXPECT_GE(processes_before_joined, 2);  // main's and the navigated window's at least
  EXPECT_EQ(processes_with_joined, processes_before_joined);
  EXPECT_EQ(joined_scripts, json("undefined:1"));
  EXPECT_TRUE(reveal_waits);
  EXPECT_TRUE(revealed);
  // Every window shows the application's icon at the theme's large icon size.
  EXPECT_GT(icon_size, 0);
  EXPECT_GE(icons.size(), 2u);  // main and outside at least
  for (const auto& icon : icons) {
    ASSERT_TRUE(icon) << "no _NET_WM_ICON on a mapped window";
    // The icon given was 256x256, but the window must carry the size looked up from GTK: with an
    // icon_size of 48, each one has to read (48, 48).
    EXPECT_EQ(*icon, std::make_pair(long{icon_size}, long{icon_size}));
  }
  ASSERT_FALSE(invokes.empty());
  for (const auto& inv : invokes) {
    EXPECT_EQ(inv.webview_label, "main");
    EXPECT_EQ(inv.url, "mirel://localhost/index.html");
  }
  EXPECT_NE(std::find(main_events.begin(), main_events.end(), mirel::WindowEventKind::PageLoaded), main_events.end());
  EXPECT_NE(std::find(main_events.begin(), main_events.end(), mirel::WindowEventKind::CloseRequested),
            main_events.end());
  // The handlers refer to locals declared after app, which would be destroyed before it at the end
  // of the scope. Resetting here ends the app while they still exist.
  app.reset();
}
