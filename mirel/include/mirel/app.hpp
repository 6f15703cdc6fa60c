// mirel: the desktop framework the shell stands on. One interface, two backends:
// GTK 3 + WebKitGTK (the real one) and a headless one that records calls for tests.
//
// Threading: every method of App must be called on the main thread, except post(),
// post_after(), on_main_thread(), quit() and emit(), which are safe from any thread. Callbacks
// registered here run on the main thread. run_on_main() below is the blocking form
// for plain threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <mirel/assets.hpp>

namespace mirel {

using json = nlohmann::json;

// The app scheme the embedded front-end is served from: origin "<kAppScheme>://localhost".
inline constexpr std::string_view kAppScheme = "mirel";
inline constexpr std::string_view kAppOrigin = "mirel://localhost";

namespace js {
// The page-side `__MIREL__` global (mirel/js/global_api.js).
extern const std::string_view kGlobalApiScript;
}  // namespace js

// ---- scripts in webviews ----------------------------------------------------

// Script results are read with this nesting bound: a page can't make the reader (or
// anything that later walks the value) recurse deeper.
inline constexpr std::size_t kScriptResultMaxDepth = 257;
inline constexpr std::string_view kScriptResultTooDeep = "script result nested too deep";

struct ScriptError {
  enum class Kind {
    Script,       // the script did not compile, or it failed in a way the page did not catch
    Unsupported,  // the value can't leave the page (a function, a node, a cycle, too big)
    TooDeep,      // nested deeper than kScriptResultMaxDepth
    NoView,       // no such webview
  };
  Kind kind = Kind::Script;
  std::string message;
};
using ScriptCallback = std::function<void(std::expected<json, ScriptError>)>;

// ---- windows --------------------------------------------------------------

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowOptions {
  std::string label;  // window and webview label
  std::string url;    // app-relative ("index.html") or absolute URL
  std::string title;
  double width = 800, height = 600;  // logical size of the inner area
  std::optional<double> x, y;        // logical position; centred when absent
  std::optional<double> min_width, min_height;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;
  std::optional<Rgba> background;         // window and webview background
  std::vector<std::string> init_scripts;  // top frame, document start, in order
  std::string browser_args;   // additional browser switches (recorded; mapped where the engine understands them)
  bool local_content = true;  // false: an outside site; own web context, no schemes, no commands
  // The label of a window whose web process this webview joins, when that window exists
  // and both show local content; its own scripts and settings stay its own. Empty: a web
  // process of its own. (A page that starts beside another one then costs no second
  // process start.)
  std::string share_process_with;
  // The webview goes on screen once its first page has committed (or finished failing);
  // until then the window shows its background, which is all an uncommitted page shows.
  // A webview on screen makes its web process set up drawing for it while it starts, so a
  // window that appears before its page (a splash beside the main window) does not slow
  // the other page's start.
  bool reveal_on_commit = false;
};

enum class WindowEventKind {
  CloseRequested,  // the user asked to close; the handler may prevent it
  Destroyed,
  Focused,
  Blurred,
  Moved,
  Resized,
  ScaleChanged,
  ThemeChanged,
  PageLoaded,    // a page load of the window's webview finished; text holds its URL
  TitleChanged,  // the page's document title changed; text holds the title
  DragDrop,      // files dropped: paths and the physical drop position (x, y)
};

struct WindowEvent {
  std::string label;
  WindowEventKind kind;
  double x = 0, y = 0, width = 0, height = 0;  // Moved / Resized (physical pixels)
  double scale = 1;                            // ScaleChanged
  bool dark = false;                           // ThemeChanged
  std::string text;                            // PageLoaded (URL), TitleChanged (title)
  std::vector<std::string> paths;              // DragDrop
  // CloseRequested only: set to true to keep the window open.
  bool* prevent_close = nullptr;
};

// ---- page -> shell commands --------------------------------------------------

// The answer of one invoke: resolve with a value or reject with any JSON error value.
// Exactly one of the two takes effect; later calls are ignored. Either may be called
// from any thread. Dropping the last copy without answering rejects with "no reply".
class Reply {
 public:
  struct State;
  explicit Reply(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void resolve(json value) const;
  void reject(json error) const;

 private:
  std::shared_ptr<State> s_;
};

struct Invoke {
  std::string cmd;            // exactly as the page sent it
  json args;                  // the named-argument object (null when none)
  std::string webview_label;  // from the shell's own registry, never from the page
  std::string window_label;
  std::string url;     // the calling page's URL
  bool local = false;  // the page lies within the application's own origin
  Reply reply;
};

// Admission: nullopt admits; a text refuses with that error (before any handler runs).
using AdmissionFn = std::function<std::optional<std::string>(const Invoke&)>;
// The shell's command handler: true when it took the command (and will answer reply),
// false when it does not know the name ("Command {} not found").
using InvokeHandler = std::function<bool(Invoke&)>;
using WindowEventHandler = std::function<void(WindowEvent&)>;

// ---- custom URI schemes ------------------------------------------------------

struct SchemeRequest {
  std::string method;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string webview_label;
};

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answer may be called once, from any thread.
using SchemeResponder = std::function<void(SchemeResponse)>;
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

// ---- the application ------------------------------------------------------------

// What the application is, as the program built on the seam tells it.
struct AppConfig {
  std::string identifier;  // reverse-DNS name; folders and the data of web contexts are kept under it
  std::string product_name;
  std::string version;
  const AssetStore* assets = nullptr;  // served on the app scheme
  // The default icon of every window, as PNG bytes; shown at the system's icon size.
  // Empty, or bytes that do not decode, leave the desktop's own icon.
  std::string icon_png;
  // The page global, injected at document start into the application's own pages (app
  // origin, development host) in webviews with local content.
  std::string global_api_script = std::string(js::kGlobalApiScript);
  std::string dev_url;  // development front-end, also a local origin
};

class App {
 public:
  virtual ~App() = default;

  // Registration, before run().
  virtual void set_admission(AdmissionFn fn) = 0;
  virtual void set_invoke_handler(InvokeHandler fn) = 0;
  virtual void set_window_event_handler(WindowEventHandler fn) = 0;
  // A custom URI scheme for pages with local content (secure and CORS-enabled, like the
  // app scheme). Refused: names that are not RFC 3986 schemes, the app scheme itself,
  // and the schemes the web engine handles (http, https, file, data, blob, about, ...).
  virtual std::expected<void, std::string> register_scheme(std::string name, SchemeHandler handler) = 0;

  // Runs the main loop on this thread; on_ready runs once when the loop has started.
  // Returns the exit code given to quit().
  virtual int run(std::function<void()> on_ready) = 0;
  // Ends the loop (any thread).
  virtual void quit(int code) = 0;
  // Queues fn on the main thread (any thread); tasks run in the order they were posted.
  // A task still queued when the App is destroyed is dropped without running.
  virtual void post(std::function<void()> fn) = 0;
  // Queues fn on the main thread once `delay` has passed (any thread); no thread waits
  // for it meanwhile. Tasks whose times have come run in the order of those times (the
  // order they were posted in when equal), after the tasks already queued. A task still
  // waiting when the App is destroyed is dropped without running.
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // Windows (one webview each; more webviews inside one window come later).
  virtual std::expected<void, std::string> create_window(const WindowOptions& opts) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual std::expected<void, std::string> show(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide(std::string_view label) = 0;
  virtual std::expected<void, std::string> set_focus(std::string_view label) = 0;
  virtual std::expected<void, std::string> minimize(std::string_view label) = 0;
  virtual std::expected<void, std::string> unminimize(std::string_view label) = 0;
  virtual std::expected<bool, std::string> is_visible(std::string_view label) const = 0;
  // Asks to close: a CloseRequested event runs first and may keep the window.
  virtual std::expected<void, std::string> close(std::string_view label) = 0;
  // Destroys at once, with no CloseRequested.
  virtual std::expected<void, std::string> destroy(std::string_view label) = 0;
  virtual std::expected<void, std::string> set_title(std::string_view label, std::string_view title) = 0;
  virtual std::expected<void, std::string> set_background(std::string_view label, Rgba c) = 0;

  // Webviews.
  using EvalCallback = std::function<void(std::expected<json, std::string>)>;
  // Evaluates a script in the webview's top frame; cb gets its JSON result (may be null).
  // A result nested deeper than kScriptResultMaxDepth is an error whose text begins with
  // kScriptResultTooDeep.
  virtual void eval(std::string_view label, std::string script, EvalCallback cb = nullptr) = 0;
  // Runs `body` as the body of an asynchronous function in the webview's top frame (the
  // page's own world) and hands cb the value its promise settles with, once it settles.
  // `source_uri` names the function in the page's debugging tools. Nothing is polled:
  // the webview awaits the promise. The default backend has no webviews.
  virtual void call_async(std::string_view label, std::string body, std::string source_uri, ScriptCallback cb) {
    cb(std::unexpected(ScriptError{ScriptError::Kind::NoView, std::string(label)}));
  }
  virtual std::expected<std::string, std::string> url(std::string_view label) const = 0;
  virtual std::expected<void, std::string> navigate(std::string_view label, std::string_view url) = 0;

  // Events to pages: runs the page-side listeners of `event` with {event, payload, id}.
  // target empty: every webview with local content; else the webview or window with
  // that label. Only pages within the application's own origin receive events.
  // Safe from any thread (queued to the main thread when called elsewhere).
  virtual void emit(std::string_view event, const json& payload, std::string_view target = {}) = 0;
  // Several events of one name in one go, in order: each page gets them in one script
  // evaluation and its listeners run once per event, as with emit. Safe from any thread.
  virtual void emit_batch(std::string_view event, std::vector<json> payloads, std::string_view target = {}) {
    for (const auto& p : payloads) emit(event, p, target);
  }

  // Dialogs. The system's folder picker, without filters or starting folder; `done`
  // runs on the main thread with the chosen folder, or nothing when cancelled. Main
  // thread only; it never runs a nested loop. The default has no dialog: nothing chosen.
  using FolderCallback = std::function<void(std::optional<std::string>)>;
  virtual void pick_folder(std::string title, FolderCallback done) { done(std::nullopt); }

  // Later: tray, menus, clipboard, notifications, global shortcuts, displays and screen
  // capture join this interface here.

  const AppConfig& config() const { return config_; }

 protected:
  explicit App(AppConfig cfg) : config_(std::move(cfg)) {}
  AppConfig config_;
};

// Runs fn on the main thread and waits for its result (plain threads; inline when
// already on the main thread). Exceptions of fn reach the caller. Throws
// std::future_error (broken_promise) when the App drops the task unrun. Never call it
// from a thread the main thread is itself waiting for.
template <class F>
auto run_on_main(App& app, F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (app.on_main_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto fut = task->get_future();
  app.post([task] { (*task)(); });
  return fut.get();
}

// The backends. make_gtk_app starts GTK (GDK_BACKEND=x11 unless the variable is set;
// call it on the main thread before any other thread exists); nullptr when no display
// can be opened.
std::unique_ptr<App> make_gtk_app(AppConfig cfg, int& argc, char**& argv);
class HeadlessApp;
std::unique_ptr<HeadlessApp> make_headless_app(AppConfig cfg);

// Resolves an app-relative URL ("index.html?x=1") against the app origin; absolute
// URLs (with a scheme) pass unchanged.
std::string resolve_app_url(std::string_view url);
// Whether a page URL lies within the application's own origin (the app scheme, or
// the development URL's origin when one is configured).
bool is_local_url(std::string_view url, std::string_view dev_url = {});

}  // namespace mirel
