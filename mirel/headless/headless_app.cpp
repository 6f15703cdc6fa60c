// The headless backend.
#include <mirel/headless.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/icon.hpp"
#include "base/main_queue.hpp"
#include "base/router.hpp"
#include "base/util.hpp"

namespace mirel {

namespace {

// The form in which create_window() records its options. Optional fields are left out when unset,
// so a test can tell "no x given" from x = 0.
json options_json(const WindowOptions& o) {
  json j{{"label", o.label},
         {"url", o.url},
         {"title", o.title},
         {"width", o.width},
         {"height", o.height},
         {"visible", o.visible},
         {"resizable", o.resizable},
         {"decorations", o.decorations},
         {"transparent", o.transparent},
         {"always_on_top", o.always_on_top},
         {"skip_taskbar", o.skip_taskbar},
         {"focus", o.focus},
         {"init_scripts", o.init_scripts},
         {"browser_args", o.browser_args},
         {"local_content", o.local_content}};
  if (o.x) j["x"] = *o.x;
  if (o.y) j["y"] = *o.y;
  if (o.min_width) j["min_width"] = *o.min_width;
  if (o.min_height) j["min_height"] = *o.min_height;
  if (o.background) j["background"] = {o.background->r, o.background->g, o.background->b, o.background->a};
  return j;
}

std::string no_window(std::string_view label) { return fmt::format("no window labelled {}", label); }

}  // namespace

// The state a desktop window would have, held in memory. opts stays as given at creation except
// for the background, while title, position, size and visibility live on in the fields beside it.
struct HeadlessWindow {
  WindowOptions opts;
  // The address after resolve_app_url(), not the text the caller passed.
  std::string url;
  std::string title;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  double x = 0, y = 0, width = 0, height = 0;
  uint64_t document = 1;  // a new document on every navigation
};

// Owned by the app, whose reference the router's callback captures. The app's config_ has to be
// set before this is built, which holds because it belongs to the base class.
struct HeadlessApp::Impl {
  Impl(HeadlessApp& app)
      : queue(std::make_shared<detail::MainQueue>()),
        router(app.config_, [&app](std::string_view e, const json& p, std::string_view t) { app.emit(e, p, t); }),
        main_id(std::this_thread::get_id()) {}

  // Shared because the reply functions of invoke_async() and request() keep a copy: one that
  // answers late still has a queue object to push to, even when the app is gone.
  detail::MainQueuePtr queue;
  detail::Router router;
  // std::less<> allows lookups by string_view without building a string. Pointers into a map
  // survive inserts, so one from find() is good until that window is erased.
  std::map<std::string, HeadlessWindow, std::less<>> windows;
  std::map<std::string, SchemeHandler, std::less<>> schemes;
  // The constructing thread at first; run() changes it to the thread that calls it.
  std::thread::id main_id;
  std::atomic<bool> quitting{false};
  std::atomic<int> exit_code{0};

  // Tasks of post_after waiting for their time, by time and then by posting order.
  using Clock = std::chrono::steady_clock;
  // Guards delayed and delayed_seq.
  mutable std::mutex delayed_lock;
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> delayed;
  // Breaks ties between equal times: of two tasks due at the same instant, number 4 runs before
  // number 5. It also keeps the map keys unique, so no task is lost.
  uint64_t delayed_seq = 0;

  // Moves the tasks whose time has come to the queue, in time order. Returns how long
  // until the next one's time, when one waits.
  std::optional<std::chrono::milliseconds> queue_due() {
    // Due tasks are gathered under the lock and pushed after it is released, so delayed_lock is
    // not held while the queue does its own work.
    std::vector<std::function<void()>> due;
    std::optional<std::chrono::milliseconds> next;
    {
      std::lock_guard g(delayed_lock);
      auto now = Clock::now();
      while (!delayed.empty() && delayed.begin()->first.first <= now) {
        due.push_back(std::move(delayed.begin()->second));
        delayed.erase(delayed.begin());
      }
      // Rounded up, because 0.3 ms cut down to 0 would make the caller wait for nothing and spin
      // until the task is due.
      if (!delayed.empty()) next = std::chrono::ceil<std::chrono::milliseconds>(delayed.begin()->first.first - now);
    }
    for (auto& fn : due) queue->push(std::move(fn));
    return next;
  }

  HeadlessWindow* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }
};

HeadlessApp::HeadlessApp(AppConfig cfg) : App(std::move(cfg)), impl_(std::make_unique<Impl>(*this)) {
  // No desktop here reports an icon size, so the icon takes the fallback size.
  if (auto icon = detail::window_icon(config_.icon_png, 0)) {
    // Recorded before any window exists, and only when window_icon() gave an icon.
    calls_.push_back({"set_default_icon",
                      {},
                      {{"width", gdk_pixbuf_get_width(icon.get())}, {"height", gdk_pixbuf_get_height(icon.get())}}});
  }
}

HeadlessApp::~HeadlessApp() {
  impl_->queue->close();
  // The waiting tasks are swapped out and destroyed after the lock is released. Destroying one
  // runs the destructors of what it captured, and one of those calling post_after() or
  // delayed_count() would otherwise lock the same mutex twice.
  decltype(impl_->delayed) dropped;
  {
    std::lock_guard g(impl_->delayed_lock);
    dropped.swap(impl_->delayed);
  }
}

std::unique_ptr<HeadlessApp> make_headless_app(AppConfig cfg) { return std::make_unique<HeadlessApp>(std::move(cfg)); }

std::vector<HeadlessApp::Call> HeadlessApp::calls_of(std::string_view op) const {
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

// ---- loop

std::size_t HeadlessApp::pump() {
  std::size_t total = 0;
  // A task that keeps queueing itself would spin forever; stop after a generous bound.
  for (int round = 0; round < 100000; ++round) {
    // Each round picks up delayed tasks that have come due and whatever the previous round queued.
    // The loop ends on an empty queue, without waiting for delayed tasks whose time is still
    // ahead.
    impl_->queue_due();
    if (impl_->queue->empty()) break;
    total += impl_->queue->drain();
  }
  return total;
}

// Counts the tasks still waiting for their time; one that queue_due() has moved to the queue is no
// longer included.
std::size_t HeadlessApp::delayed_count() const {
  std::lock_guard g(impl_->delayed_lock);
  return impl_->delayed.size();
}

// The order of the steps matters: pump, test, then look at the clock. Even a limit of zero
// therefore runs what is queued and tests the predicate once.
bool HeadlessApp::pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pump();
    if (pred()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // The cast cuts off the fraction, so 1 ms is added: 7.6 ms left gives a wait of 8 ms, and 0.4
    // ms gives 1 ms instead of 0. The cap of 20 ms lets the predicate notice changes that come
    // without a push to the queue.
    auto slice = std::min<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1),
        std::chrono::milliseconds(20));
    if (auto next = impl_->queue_due()) slice = std::min(slice, *next);
    impl_->queue->wait_for(slice);
  }
}

// Makes the calling thread the main thread. on_ready goes through the queue, so it runs inside the
// loop and may call quit() like any other task.
int HeadlessApp::run(std::function<void()> on_ready) {
  impl_->main_id = std::this_thread::get_id();
  if (on_ready) post(std::move(on_ready));
  while (!impl_->quitting) {
    // The loop sleeps only when nothing was drained, and until the next delayed task at most: 12
    // ms if one is due in 12 ms, 50 ms if none is. The cap matters because post_after() does not
    // wake the queue, so a task added by another thread during the wait is noticed when it ends.
    auto next = impl_->queue_due();
    if (impl_->queue->drain() == 0)
      impl_->queue->wait_for(std::min(next.value_or(std::chrono::milliseconds(50)), std::chrono::milliseconds(50)));
  }
  return impl_->exit_code;
}

void HeadlessApp::quit(int code) {
  // Stored before the flag, so that run(), once it sees quitting, returns this code.
  impl_->exit_code = code;
  impl_->quitting = true;
  // calls_ has no lock, so a quit from another thread leaves no record.
  if (on_main_thread()) calls_.push_back({"quit", {}, code});
  impl_->queue->push(nullptr);  // wakes the loop
}

void HeadlessApp::post(std::function<void()> fn) { impl_->queue->push(std::move(fn)); }

void HeadlessApp::post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard g(impl_->delayed_lock);
  // A negative delay counts as zero. Even then the task is not run here but moved to the queue by
  // the next queue_due().
  auto due = Impl::Clock::now() + std::max(delay, std::chrono::milliseconds(0));
  impl_->delayed.emplace(std::make_pair(due, impl_->delayed_seq++), std::move(fn));
}

bool HeadlessApp::on_main_thread() const { return std::this_thread::get_id() == impl_->main_id; }

// ---- registration

void HeadlessApp::set_admission(AdmissionFn fn) { impl_->router.set_admission(std::move(fn)); }
void HeadlessApp::set_invoke_handler(InvokeHandler fn) { impl_->router.set_handler(std::move(fn)); }
std::expected<void, std::string> HeadlessApp::register_scheme(std::string name, SchemeHandler handler) {
  // The handler is stored under the name this returns, not the one passed in. Registering the same
  // scheme again replaces its handler.
  auto scheme = detail::custom_scheme_name(name);
  if (!scheme) return std::unexpected(scheme.error());
  impl_->schemes[*scheme] = std::move(handler);
  return {};
}

// ---- windows

std::expected<void, std::string> HeadlessApp::create_window(const WindowOptions& opts) {
  if (!detail::valid_name(opts.label)) {
    return std::unexpected(
        fmt::format("invalid window label \"{}\": use A-Z, a-z, 0-9, '-', '/', ':' and '_'", opts.label));
  }
  // Both checks come before the record, so calls_ shows only the windows that were really created.
  if (impl_->find(opts.label)) return std::unexpected(fmt::format("a window labelled {} already exists", opts.label));
  calls_.push_back({"create_window", opts.label, options_json(opts)});
  HeadlessWindow w;
  w.opts = opts;
  w.url = opts.url.empty() ? "about:blank" : resolve_app_url(opts.url);
  w.title = opts.title;
  w.visible = opts.visible;
  // A window created hidden does not start focused, even when focus was asked for. No event is
  // sent for creation: tests play focus and page loading through user_focus() and page_loaded().
  w.focused = opts.visible && opts.focus;
  w.x = opts.x.value_or(0);
  w.y = opts.y.value_or(0);
  w.width = opts.width;
  w.height = opts.height;
  impl_->windows.emplace(opts.label, std::move(w));
  return {};
}

bool HeadlessApp::has_window(std::string_view label) const { return impl_->windows.contains(label); }

// The labels come in the map's sorted order, not in order of creation.
std::vector<std::string> HeadlessApp::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : impl_->windows) out.push_back(label);
  return out;
}

// Declares w in the calling scope, so it can be used once per function, and only where an error
// string can be returned. Standing first in the methods that record a call, it keeps calls for
// unknown windows out of calls_.
#define MIREL_FIND_OR_FAIL(label)         \
  HeadlessWindow* w = impl_->find(label); \
  if (!w) return std::unexpected(no_window(label));

std::expected<void, std::string> HeadlessApp::show(std::string_view label) {
  MIREL_FIND_OR_FAIL(label)
  calls_.push_back({"show", std::string(label), nullptr});
  w->visible = true;
  return {};
}

std::expected<void, std::string> HeadlessApp::hide(std::string_view label) {
  MIREL_FIND_OR_FAIL(label)
  calls_.push_back({"hide", std::string(label), nullptr});
  w->visible = false;
  return {};
}

std::expected<void, std::string> HeadlessApp::set_focus(std::string_view label) {
  MIREL_FIND_OR_FAIL(label)
  calls_.push_back({"set_focus", std::string(label), nullptr});
  // Focusing brings the window into view. The focused flag and the Focused event are left to
  // user_focus(), which plays the desktop's answer.
  w->visible = true;
  w->minimized = false;
  return {};
}

std::expected<void, std::string> HeadlessApp::minimize(std::string_view label) {
  MIREL_FIND_OR_FAIL(label)
  calls_.push_back({"minimize", std::string(label), nullptr});
  // visible is left alone, so is_visible() still returns true for a minimized window that was
  // shown.
  w->minimized = true;
  return {};
}

std::expected<void, std::string> HeadlessApp::unminimize(std::string_view label) {
  MIREL_FIND_OR_FAIL(label)
  calls_.push_back({"unminimize", std::string(label), nullptr});
  w->minimized = false;
  return {};
}

std::expected<bool, std::string> HeadlessApp::is_visible(std::string_view label) const {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return std::unexpected(no_window(label));
  return it->second.visible;
}

// The program's own request to close. It takes the same path as the user's, so the handler can
// refuse it; destroy() cannot be refused.
std::expected<void, std::string> HeadlessApp::close(std::string_view label) {
  if (!impl_->find(label)) return std::unexpected(no_window(label));
  calls_.push_back({"close", std::string(label), nullptr});
  return user_close(label);
}

std::expected<void, std::string> HeadlessApp::user_close(std::string_view label) {
  if (!impl_->find(label)) return std::unexpected(no_window(label));
  // Copied because label may view a string that the handler or the erase below destroys.
  std::string name(label);
  bool prevent = false;
  WindowEvent ev{name, WindowEventKind::CloseRequested};
  // Points at a local variable, so the handler must set it before it returns.
  ev.prevent_close = &prevent;
  if (window_events_) window_events_(ev);
  if (prevent || !impl_->find(name)) return {};  // kept, or the handler destroyed it itself
  // The window is gone before Destroyed is reported, so the handler no longer finds it and may
  // create a new one under the same label.
  impl_->windows.erase(name);
  impl_->router.forget(name);
  WindowEvent gone{name, WindowEventKind::Destroyed};
  if (window_events_) window_events_(gone);
  return {};
}

// Skips CloseRequested and goes straight to Destroyed.
std::expected<void, std::string> HeadlessApp::destroy(std::string_view label) {
  if (!impl_->find(label)) return std::unexpected(no_window(label));
  std::string name(label);
  calls_.push_back({"destroy", name, nullptr});
  impl_->windows.erase(name);
  impl_->router.forget(name);
  WindowEvent gone{name, WindowEventKind::Destroyed};
  if (window_events_) window_events_(gone);
  return {};
}

std::expected<void, std::string> HeadlessApp::set_title(std::string_view label, std::string_view title) {
  MIREL_FIND_OR_FAIL(label)
  calls_.push_back({"set_title", std::string(label), std::string(title)});
  w->title = std::string(title);
  return {};
}

std::expected<void, std::string> HeadlessApp::set_background(std::string_view label, Rgba c) {
  MIREL_FIND_OR_FAIL(label)
  calls_.push_back({"set_background", std::string(label), {c.r, c.g, c.b, c.a}});
  w->opts.background = c;
  return {};
}

// The user_ methods and the page_ methods play the desktop and the page, so they send events and
// leave calls_ alone. They do not touch w after the handler has run, as the handler may have
// destroyed the window.
std::expected<void, std::string> HeadlessApp::user_focus(std::string_view label, bool focused) {
  MIREL_FIND_OR_FAIL(label)
  w->focused = focused;
  WindowEvent ev{std::string(label), focused ? WindowEventKind::Focused : WindowEventKind::Blurred};
  if (window_events_) window_events_(ev);
  return {};
}

std::expected<void, std::string> HeadlessApp::user_move(std::string_view label, double x, double y) {
  MIREL_FIND_OR_FAIL(label)
  w->x = x;
  w->y = y;
  // The event carries the whole geometry: a move reports the current size along with the new
  // position, and a resize the current position.
  WindowEvent ev{std::string(label), WindowEventKind::Moved, x, y, w->width, w->height};
  if (window_events_) window_events_(ev);
  return {};
}

std::expected<void, std::string> HeadlessApp::user_resize(std::string_view label, double width, double height) {
  MIREL_FIND_OR_FAIL(label)
  w->width = width;
  w->height = height;
  WindowEvent ev{std::string(label), WindowEventKind::Resized, w->x, w->y, width, height};
  if (window_events_) window_events_(ev);
  return {};
}

std::expected<void, std::string> HeadlessApp::page_loaded(std::string_view label) {
  MIREL_FIND_OR_FAIL(label)
  WindowEvent ev{std::string(label), WindowEventKind::PageLoaded};
  // Reports the address last set by create_window() or navigate(). Neither sends this event, so a
  // test calls page_loaded() when the load should finish.
  ev.text = w->url;
  if (window_events_) window_events_(ev);
  return {};
}

std::expected<void, std::string> HeadlessApp::page_title(std::string_view label, std::string_view title) {
  MIREL_FIND_OR_FAIL(label)
  WindowEvent ev{std::string(label), WindowEventKind::TitleChanged};
  // The page's title goes out in the event alone; the window's own title changes through
  // set_title().
  ev.text = std::string(title);
  if (window_events_) window_events_(ev);
  return {};
}

#undef MIREL_FIND_OR_FAIL

// ---- webviews

void HeadlessApp::eval(std::string_view label, std::string script, EvalCallback cb) {
  // Recorded before the label is looked up, so unlike the window operations an eval for an unknown
  // window does appear in calls_.
  calls_.push_back({"eval", std::string(label), script});
  // The result is a JSON null when the window exists but no responder is set.
  std::expected<json, std::string> result = json(nullptr);
  if (!impl_->find(label)) {
    result = std::unexpected(no_window(label));
  } else if (eval_responder_) {
    result = eval_responder_(label, script);
  }
  // The responder runs at once but the callback is posted, so the caller does not see it run
  // before eval() returns.
  if (cb) post([cb = std::move(cb), result = std::move(result)] { cb(result); });
}

void HeadlessApp::call_async(std::string_view label, std::string body, std::string source_uri, ScriptCallback cb) {
  calls_.push_back({"call_async", std::string(label), json{{"body", body}, {"source", source_uri}}});
  if (!impl_->find(label)) {
    post([cb = std::move(cb), e = no_window(label)] {
      cb(std::unexpected(ScriptError{ScriptError::Kind::NoView, e}));
    });
    return;
  }
  // The responder receives the callback itself and decides when, and with what, to answer.
  if (call_responder_) call_responder_(label, body, std::move(cb));
}

std::expected<std::string, std::string> HeadlessApp::url(std::string_view label) const {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return std::unexpected(no_window(label));
  return it->second.url;
}

std::expected<void, std::string> HeadlessApp::navigate(std::string_view label, std::string_view url) {
  HeadlessWindow* w = impl_->find(label);
  if (!w) return std::unexpected(no_window(label));
  w->url = resolve_app_url(url);
  // Part of the client name given to the router, so commands from the new page come from "main#2"
  // where the old page's came from "main#1".
  ++w->document;
  calls_.push_back({"navigate", std::string(label), w->url});
  return {};
}

void HeadlessApp::pick_folder(std::string title, FolderCallback done) {
  calls_.push_back({"pick_folder", "", title});
  std::optional<std::string> chosen = folder_responder_ ? folder_responder_(title) : std::nullopt;
  // The answer comes later, as the user's would.
  post([done = std::move(done), chosen = std::move(chosen)] { done(chosen); });
}

void HeadlessApp::emit(std::string_view event, const json& payload, std::string_view target) {
  if (!on_main_thread()) {
    // The arguments are views and references that may be gone when the task runs, so it takes
    // copies. Recording and routing then both happen on the main thread.
    post([this, e = std::string(event), p = payload, t = std::string(target)] { emit(e, p, t); });
    return;
  }
  calls_.push_back({"emit", std::string(target), {{"event", event}, {"payload", payload}, {"target", target}}});
  // The window must have been created for local content and also be showing a local page now. One
  // that navigated to an outside site gets no events until it returns.
  auto eligible = [this](const std::string& label) {
    HeadlessWindow* w = impl_->find(label);
    return w && w->opts.local_content && is_local_url(w->url, config_.dev_url);
  };
  for (auto& [label, msg] : impl_->router.route_emit(event, payload, target, eligible)) {
    calls_.push_back({"deliver", label, std::move(msg)});
  }
}

// ---- pages

void HeadlessApp::invoke_async(std::string_view label, std::string_view cmd, json args,
                               std::function<void(json)> on_reply, std::optional<std::string> url) {
  // Failures are posted like real replies, so on_reply does not run before invoke_async() returns.
  auto fail = [&](std::string text) {
    post([on_reply, text = std::move(text)] { on_reply(json{{"ok", false}, {"error", text}}); });
  };
  HeadlessWindow* w = impl_->find(label);
  if (!w) return fail(no_window(label));
  // Outside-site webviews have no command channel at all.
  if (!w->opts.local_content) return fail(fmt::format("webview {} has no command channel", label));
  // A given url replaces the window's address for this one command, so a test can play a call from
  // another page. It also decides whether the command counts as local.
  std::string page = url ? *url : w->url;
  Invoke inv{std::string(cmd),
             std::move(args),
             std::string(label),
             std::string(label),
             page,
             is_local_url(page, config_.dev_url),
             detail::make_reply([q = impl_->queue, on_reply](json env) {
               // A handler may reply from another thread; pushing to the queue brings on_reply
               // back to the thread that drains it. The lambda holds the queue and not the app.
               q->push([on_reply, env = std::move(env)] { on_reply(env); });
             })};
  impl_->router.dispatch(std::move(inv), fmt::format("{}#{}", label, w->document));
}

std::optional<json> HeadlessApp::invoke(std::string_view label, std::string_view cmd, json args,
                                        std::optional<std::string> url, std::chrono::milliseconds limit) {
  // Shared with the reply, which may come after the limit has passed and this function has
  // returned nullopt. A reference to a local would then dangle.
  auto result = std::make_shared<std::optional<json>>();
  invoke_async(
      label, cmd, std::move(args), [result](json env) { *result = std::move(env); }, std::move(url));
  pump_until([&] { return result->has_value(); }, limit);
  return *result;
}

std::optional<SchemeResponse> HeadlessApp::request(std::string_view uri, std::string_view label, std::string method,
                                                   std::vector<std::pair<std::string, std::string>> headers,
                                                   std::chrono::milliseconds limit) {
  std::string scheme;
  if (auto colon = uri.find(':'); colon != std::string_view::npos) scheme = std::string(uri.substr(0, colon));
  // Scheme names ignore case, so "ABC:x" finds the handler of "abc". The cast matters because
  // tolower() is undefined for negative char values.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // With an empty label the request belongs to no window and this check is skipped.
  if (!label.empty()) {
    HeadlessWindow* w = impl_->find(label);
    // Outside-site webviews have neither the app scheme nor the shell's schemes.
    if (!w || !w->opts.local_content) return std::nullopt;
  }
  // App assets are answered directly, without the queue or the time limit.
  if (scheme == kAppScheme) return detail::sanitized(detail::serve_asset(config_.assets, uri));
  auto it = impl_->schemes.find(scheme);
  if (it == impl_->schemes.end()) return std::nullopt;
  // Shared for the same reason as in invoke(): the handler may answer after the limit.
  auto result = std::make_shared<std::optional<SchemeResponse>>();
  SchemeRequest req{std::move(method), std::string(uri), std::move(headers), std::string(label)};
  it->second(std::move(req), detail::make_responder([q = impl_->queue, result](SchemeResponse r) {
               q->push([result, r = std::move(r)] { *result = r; });
             }));
  pump_until([&] { return result->has_value(); }, limit);
  return *result;
}

// The pointer is good until the window is closed or destroyed.
const WindowOptions* HeadlessApp::options(std::string_view label) const {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : &it->second.opts;
}

std::vector<uint64_t> HeadlessApp::listeners(std::string_view label, std::string_view event) const {
  return impl_->router.listeners(label, event);
}

}  // namespace mirel
