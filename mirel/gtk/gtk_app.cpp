// The real backend: GTK 3 windows, each holding one WebKitGTK webview.
#include <mirel/app.hpp>

#include "common/json_limits.hpp"

#include <sys/random.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <mirel/paths.hpp>

#include "src/main_queue.hpp"
#include "src/router.hpp"
#include "src/util.hpp"

namespace mirel {
namespace {

// The page's command channel: window.webkit.messageHandlers.<kHandlerName>.
constexpr const char* kHandlerName = "mirel";

// Invalid UTF-8 in a string being dumped becomes U+FFFD. With the default handler, dump would
// throw, in places where the caller is often a C callback.
constexpr auto kJsonReplace = nlohmann::json::error_handler_t::replace;

// Returns 16 random bytes as 32 hex digits. getrandom may deliver fewer bytes than asked, so the
// loop goes on from `got` until the buffer is full; an interrupted call adds nothing and is
// repeated.
std::string random_token() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string out;
  // Two digits per byte, zero-padded: the byte 10 gives "0a", which keeps the length at 32
  // whatever the values.
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Compares without stopping at the first difference, so the time taken does not tell how many
// leading characters matched. Each XOR is zero for equal characters, and OR keeps any set bit: 'a'
// against 'c' gives 0x02, and `diff` stays nonzero to the end.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string no_window(std::string_view label) { return fmt::format("no window labelled {}", label); }

// Maps the 0..255 channels to GDK's 0..1 range: 51 becomes 0.2 and 255 becomes 1.0.
GdkRGBA to_gdk(Rgba c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

std::string background_css(Rgba c) {
  return fmt::format("window {{ background-color: rgba({}, {}, {}, {:.4f}); }}", c.r, c.g, c.b, c.a / 255.0);
}

// Finishes a scheme request with a response (main thread); drops the request's reference.
void finish_request(WebKitURISchemeRequest* req, const SchemeResponse& r) {
  // g_bytes_new copies the body, so the engine may go on reading the stream after `r` is gone.
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
  // An empty type is left unset; sanitized() empties it when the given one cannot be sent.
  if (!r.content_type.empty()) webkit_uri_scheme_response_set_content_type(resp, r.content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes h
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  // Balances the g_object_ref made when on_app_scheme or on_shell_scheme accepted the request.
  // Each request must therefore come through here exactly once.
  g_object_unref(req);
}

class GtkApp;

// One window with its webview. Signal handlers get a raw pointer to this struct as their data, so
// it lives on the heap, owned by GtkApp::windows_, and on_destroy disconnects those handlers
// before freeing it. The window and view pointers hold no reference of ours: GTK keeps the
// toplevel, and the window keeps the view.
struct GtkWin {
  GtkApp* app = nullptr;
  std::string label;
  std::string window_label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;  // our reference
  GtkCssProvider* css = nullptr;            // our reference
  // Chosen at creation and not changed by navigation. It decides the web context, the message
  // handler and whether events can be delivered; the page's current URL is checked separately.
  bool local_content = true;
  std::string token;           // proves a message comes from the top frame's global script
  std::string browser_args;    // switches WebKitGTK has no equivalent for, kept as given
  // Geometry from the last configure-event, in GTK's logical pixels, kept to tell moves from
  // resizes.
  int x = 0, y = 0, width = 0, height = 0;
  // False until the first configure-event, which then counts as both a move and a resize.
  bool placed = false;
};

// WebKit gets the address of this record as callback data, so it must not move once registered.
// Replacing the handler in place makes later requests use the new one.
struct SchemeReg {
  GtkApp* app;
  std::string name;
  SchemeHandler handler;
};

// What the asset workers need; lives until the pool has stopped.
struct AssetJobs {
  // Workers get only these two members and no pointer to the GtkApp, whose windows and maps belong
  // to the main thread.
  const AssetStore* store;
  detail::MainQueuePtr queue;
};

// The URI is copied out on the main thread, so the worker only carries `req` along and makes no
// WebKit call on it.
struct AssetJob {
  WebKitURISchemeRequest* req;  // our reference
  std::string uri;
};

// Windows, webviews and contexts are handled on the main thread. Work from elsewhere (asset
// workers, responders, replies) arrives as tasks in `queue_`, which a GLib idle source drains. A
// page's message goes from on_message through page_message to the router, and its reply returns
// through the queue; GTK signals become WindowEvents passed to fire().
class GtkApp final : public App {
 public:
  explicit GtkApp(AppConfig cfg)
      : App(std::move(cfg)),
        queue_(std::make_shared<detail::MainQueue>()),
        router_(config_, [this](std::string_view e, const json& p, std::string_view t) { emit(e, p, t); }),
        main_id_(std::this_thread::get_id()) {
    // The wake function is stored inside the queue, so a strong pointer here would make the queue
    // own itself. Each idle source carries its own heap copy of the weak pointer, deleted when
    // GLib drops the source, and does nothing if the queue has gone by then.
    std::weak_ptr<detail::MainQueue> weak = queue_;
    queue_->set_wake([weak] {
      g_idle_add_full(G_PRIORITY_DEFAULT, &GtkApp::drain_queue, new std::weak_ptr<detail::MainQueue>(weak),
                      [](gpointer p) { delete static_cast<std::weak_ptr<detail::MainQueue>*>(p); });
    });
    loop_ = g_main_loop_new(nullptr, FALSE);
    // The pool receives this struct's address as user data, so it is made first and kept until the
    // pool has been freed.
    jobs_ = std::make_unique<AssetJobs>(AssetJobs{config_.assets, queue_});
    // Two shared threads, so one large file does not hold up every other asset.
    pool_ = g_thread_pool_new(&GtkApp::serve_asset_job, jobs_.get(), 2, FALSE, nullptr);
  }

  // The order matters: windows go first, while the router and the maps still exist; then the
  // workers stop, so that no new answers come; then the queued answers are delivered, which
  // releases their requests; only then are the contexts and the loop released.
  ~GtkApp() override {
    // Set before the windows go, so that fire() no longer calls the application's handler about
    // them.
    shutting_down_ = true;
    // Ends only because on_destroy runs inside gtk_widget_destroy and erases the entry. The
    // iteration starts afresh from begin() each time, as the erased iterator is no longer valid.
    while (!windows_.empty()) {
      GtkWin* w = windows_.begin()->second.get();
      gtk_widget_destroy(w->window);  // on_destroy removes it
    }
    g_thread_pool_free(pool_, FALSE, TRUE);  // finish the queued asset jobs, then stop
    queue_->drain();                         // their answers
    queue_->close();
    // Contexts are made on first use, so either may still be null.
    if (local_ctx_) g_object_unref(local_ctx_);
    if (remote_ctx_) g_object_unref(remote_ctx_);
    g_main_loop_unref(loop_);
  }

  // ---- registration

  void set_admission(AdmissionFn fn) override { router_.set_admission(std::move(fn)); }
  void set_invoke_handler(InvokeHandler fn) override { router_.set_handler(std::move(fn)); }
  void set_window_event_handler(WindowEventHandler fn) override { window_events_ = std::move(fn); }

  std::expected<void, std::string> register_scheme(std::string name, SchemeHandler handler) override {
    // The name comes back lower-cased, so registering "Foo" after "foo" finds the same entry below
    // and replaces its handler.
    auto scheme = detail::custom_scheme_name(name);
    if (!scheme) return std::unexpected(scheme.error());
    for (auto& s : schemes_) {
      if (s->name == *scheme) {  // WebKit keeps the first registration: replace the handler instead
        s->handler = std::move(handler);
        return {};
      }
    }
    schemes_.push_back(std::make_unique<SchemeReg>(SchemeReg{this, *scheme, std::move(handler)}));
    // With the context already made, the scheme is added to it at once. Otherwise context() adds
    // everything collected in `schemes_` when it makes the local context.
    if (local_ctx_) add_scheme(local_ctx_, *schemes_.back());
    return {};
  }

  // ---- loop

  int run(std::function<void()> on_ready) override {
    // Queued rather than called here, so that it runs inside the loop, where quit() can end it.
    if (on_ready) post(std::move(on_ready));
    // A quit() that came before run() is remembered in `quitting_`, and the loop is then not
    // entered at all.
    if (!quitting_) g_main_loop_run(loop_);
    return exit_code_;
  }

  void quit(int code) override {
    // Stored before `quitting_`, so a run() that sees the flag also returns the new code.
    exit_code_ = code;
    quitting_ = true;
    g_main_loop_quit(loop_);
    // Also from inside the loop, in case it was only about to start.
    queue_->push([loop = loop_] { g_main_loop_quit(loop); });
  }

  void post(std::function<void()> fn) override { queue_->push(std::move(fn)); }

  bool on_main_thread() const override { return std::this_thread::get_id() == main_id_; }

  // ---- windows

  std::expected<void, std::string> create_window(const WindowOptions& o) override {
    // Checked before any GTK object is made, so the error returns of this function leave nothing
    // to undo.
    if (!detail::valid_name(o.label)) {
      return std::unexpected(
          fmt::format("invalid window label \"{}\": use A-Z, a-z, 0-9, '-', '/', ':' and '_'", o.label));
    }
    if (windows_.contains(o.label)) return std::unexpected(fmt::format("a window labelled {} already exists", o.label));

    auto w = std::make_unique<GtkWin>();
    w->app = this;
    w->label = o.label;
    w->window_label = o.label;
    w->local_content = o.local_content;
    // A fresh token for each window, so one window's token is not accepted in messages from
    // another.
    w->token = random_token();

    // The window.
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w->window);
    gtk_window_set_title(win, o.title.c_str());
    gtk_window_set_default_size(win, static_cast<int>(o.width), static_cast<int>(o.height));
    // If only one minimum is given, the other becomes 1: a min_width of 400 alone yields a minimum
    // of 400 by 1.
    if (o.min_width || o.min_height) {
      GdkGeometry g{};
      g.min_width = static_cast<int>(o.min_width.value_or(1));
      g.min_height = static_cast<int>(o.min_height.value_or(1));
      gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    // Both coordinates are needed; a lone x or y is ignored and the window is centred.
    if (o.x && o.y) {
      gtk_window_move(win, static_cast<int>(*o.x), static_cast<int>(*o.y));
    } else {
      gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    }
    gtk_window_set_resizable(win, o.resizable);
    gtk_window_set_decorated(win, o.decorations);
    gtk_window_set_keep_above(win, o.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, o.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, o.skip_taskbar);
    gtk_window_set_focus_on_map(win, o.focus);
    if (o.transparent) {
      // The visual has to be chosen before the window is realized. A screen without an RGBA visual
      // leaves the default one in place, and the window is then opaque.
      gtk_widget_set_app_paintable(w->window, TRUE);
      if (GdkVisual* v = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->window))) gtk_widget_set_visual(w->window, v);
    }
    // The window paints the background too, so the first frame is right before the page draws.
    std::optional<Rgba> bg = o.background;
    // Transparency overrides a background given in the options.
    if (o.transparent) bg = Rgba{0, 0, 0, 0};
    if (bg) {
      w->css = gtk_css_provider_new();
      gtk_css_provider_load_from_data(w->css, background_css(*bg).c_str(), -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(w->css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }

    // The webview: scripts first, then settings, then the view itself.
    w->ucm = webkit_user_content_manager_new();
    if (o.local_content) {
      // Only the application's own pages get the global script, and with it the token:
      // an outside page this webview navigates to cannot speak for the shell.
      if (!config_.global_api_script.empty()) add_script(w->ucm, global_script_for(*w), local_patterns());
      // The null world name means the page's own script world, where the global script runs. The
      // handler is registered on local windows only, and on_destroy unregisters it under the same
      // condition.
      webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, kHandlerName, nullptr);
      g_signal_connect(w->ucm, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                       G_CALLBACK(&GtkApp::on_message), w.get());
    }
    // Without an allow list these scripts run in the top frame of every page this webview loads,
    // outside pages included, unlike the global script above.
    for (const auto& s : o.init_scripts) add_script(w->ucm, s);

    WebKitSettings* settings = webkit_settings_new();
    auto sw = detail::parse_browser_args(o.browser_args);
    if (sw.disable_gpu) {
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    if (sw.autoplay_without_gesture) webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    // Only stored: these switches have no effect on the view.
    w->browser_args = sw.rest;
    // WebKitGTK keeps no form or password data of its own, so there is no autofill to turn off.

    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(o.local_content),
                                           "user-content-manager", w->ucm, "settings", settings, nullptr));
    // The view keeps its own reference to the settings.
    g_object_unref(settings);
    // The webview gets the same colour as the window, or its default background would cover the
    // one painted underneath.
    if (bg) {
      GdkRGBA c = to_gdk(*bg);
      webkit_web_view_set_background_color(w->view, &c);
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));

    // All handlers receive the same GtkWin pointer, which lets on_destroy remove them by data. A
    // handler connected to some other object would need its own disconnect there.
    g_signal_connect(w->window, "delete-event", G_CALLBACK(&GtkApp::on_delete), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(&GtkApp::on_destroy), w.get());
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(&GtkApp::on_focus_in), w.get());
    g_signal_connect(w->window, "focus-out-event", G_CALLBACK(&GtkApp::on_focus_out), w.get());
    g_signal_connect(w->window, "configure-event", G_CALLBACK(&GtkApp::on_configure), w.get());
    g_signal_connect(w->window, "notify::scale-factor", G_CALLBACK(&GtkApp::on_scale), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkApp::on_load_changed), w.get());
    g_signal_connect(w->view, "notify::title", G_CALLBACK(&GtkApp::on_title), w.get());
    // A crashed or killed web process ("web-process-terminated") is reported here later.

    GtkWin* raw = w.get();
    // Entered before the load starts, so that on_shell_scheme can name the webview for the page's
    // very first request. `raw` is needed because the next line moves `w` into the map.
    by_view_[w->view] = raw;
    windows_.emplace(o.label, std::move(w));

    // The load starts even for a window that stays hidden, so its page can be ready when show() is
    // called.
    webkit_web_view_load_uri(raw->view, o.url.empty() ? "about:blank" : resolve_app_url(o.url).c_str());
    if (o.visible) {
      gtk_widget_show(raw->window);
      if (o.focus) gtk_window_present(GTK_WINDOW(raw->window));
    }
    return {};
  }

  // The map's transparent comparison looks up the string_view directly, without building a
  // std::string.
  bool has_window(std::string_view label) const override { return windows_.contains(label); }

  std::vector<std::string> window_labels() const override {
    // Labels come out in the map's sorted order, not in order of creation.
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) out.push_back(label);
    return out;
  }

  std::expected<void, std::string> show(std::string_view label) override {
    return with(label, [](GtkWin& w) { gtk_widget_show(w.window); });
  }
  std::expected<void, std::string> hide(std::string_view label) override {
    return with(label, [](GtkWin& w) { gtk_widget_hide(w.window); });
  }
  std::expected<void, std::string> set_focus(std::string_view label) override {
    // Presenting also shows a hidden window and restores a minimized one, so this does more than
    // move the focus.
    return with(label, [](GtkWin& w) { gtk_window_present(GTK_WINDOW(w.window)); });
  }
  std::expected<void, std::string> minimize(std::string_view label) override {
    return with(label, [](GtkWin& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
  }
  std::expected<void, std::string> unminimize(std::string_view label) override {
    return with(label, [](GtkWin& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
  }
  std::expected<bool, std::string> is_visible(std::string_view label) const override {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(no_window(label));
    // GTK's own visible flag: a minimized or covered window still counts as visible.
    return static_cast<bool>(gtk_widget_get_visible(it->second->window));
  }
  // The polite way: the application's handler is asked first and may keep the window, and success
  // is returned in that case too. destroy() does not ask.
  std::expected<void, std::string> close(std::string_view label) override {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(no_window(label));
    request_close(*it->second);
    return {};
  }
  std::expected<void, std::string> destroy(std::string_view label) override {
    return with(label, [](GtkWin& w) { gtk_widget_destroy(w.window); });
  }
  std::expected<void, std::string> set_title(std::string_view label, std::string_view title) override {
    // A string_view need not end in a NUL, which GTK requires, hence the copy.
    return with(label, [t = std::string(title)](GtkWin& w) { gtk_window_set_title(GTK_WINDOW(w.window), t.c_str()); });
  }
  std::expected<void, std::string> set_background(std::string_view label, Rgba c) override {
    return with(label, [c](GtkWin& w) {
      GdkRGBA g = to_gdk(c);
      webkit_web_view_set_background_color(w.view, &g);
      // A window made without a background has no provider yet. It is added once and reloaded from
      // then on, so repeated calls do not pile up providers; on_destroy releases it.
      if (!w.css) {
        w.css = gtk_css_provider_new();
        gtk_style_context_add_provider(gtk_widget_get_style_context(w.window), GTK_STYLE_PROVIDER(w.css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      }
      gtk_css_provider_load_from_data(w.css, background_css(c).c_str(), -1, nullptr);
    });
  }

  // ---- webviews

  void eval(std::string_view label, std::string script, EvalCallback cb) override {
    auto it = windows_.find(label);
    if (it == windows_.end()) {
      // Even this failure is reported through the queue, so the callback does not run before
      // eval() has returned.
      if (cb) post([cb = std::move(cb), e = no_window(label)] { cb(std::unexpected(e)); });
      return;
    }
    // Ownership passes to on_eval_done, which frees it. Without a callback no completion function
    // is given and the result is dropped.
    auto* holder = cb ? new EvalCallback(std::move(cb)) : nullptr;
    webkit_web_view_evaluate_javascript(it->second->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, holder ? &GtkApp::on_eval_done : nullptr, holder);
  }

  std::expected<std::string, std::string> url(std::string_view label) const override {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(no_window(label));
    const char* u = webkit_web_view_get_uri(it->second->view);
    // WebKit returns null while nothing has been loaded; callers get an empty string.
    return std::string(u ? u : "");
  }

  std::expected<void, std::string> navigate(std::string_view label, std::string_view url) override {
    return with(label, [u = resolve_app_url(url)](GtkWin& w) { webkit_web_view_load_uri(w.view, u.c_str()); });
  }

  void pick_folder(std::string title, FolderCallback done) override {
    GtkWindow* parent = nullptr;
    // The first visible window in label order becomes the parent, which need not be the focused
    // one.
    for (auto& [label, w] : windows_)
      if (gtk_widget_get_visible(w->window)) {
        parent = GTK_WINDOW(w->window);
        break;
      }
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                            nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), parent != nullptr);
    auto* cb = new FolderCallback(std::move(done));
    // This handler owns both the callback and the dialog's only reference, and depends on being
    // called once. The callback is freed after it has run, even if it throws.
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       std::unique_ptr<FolderCallback> cb(static_cast<FolderCallback*>(data));
                       std::optional<std::string> chosen;
                       // Every other response, such as cancelling or closing the dialog, leaves
                       // `chosen` empty.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           chosen = f;
                           g_free(f);
                         }
                       }
                       g_object_unref(d);
                       (*cb)(std::move(chosen));
                     }),
                     cb);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
  }

  void emit(std::string_view event, const json& payload, std::string_view target) override {
    // Off the main thread the call repeats itself through the queue. The arguments are copied,
    // because the string_views may point at memory the caller frees as soon as this returns.
    if (!on_main_thread()) {
      post([this, e = std::string(event), p = payload, t = std::string(target)] { emit(e, p, t); });
      return;
    }
    // Two conditions: the window was made for local content, and the page it shows right now is
    // local. A local window that has navigated to an outside site gets no events until it returns.
    auto eligible = [this](const std::string& label) {
      auto it = windows_.find(label);
      if (it == windows_.end() || !it->second->local_content) return false;
      const char* u = webkit_web_view_get_uri(it->second->view);
      return u && is_local_url(u, config_.dev_url);
    };
    for (const auto& [label, msg] : router_.route_emit(event, payload, target, eligible)) {
      // The guard makes this a no-op on a page where the global script has not run. The message is
      // compact JSON, which is valid as a JavaScript argument as it stands.
      std::string script = "window.__MIREL__&&window.__MIREL__.__dispatch(" + msg.dump(-1, ' ', false, kJsonReplace) + ")";
      webkit_web_view_evaluate_javascript(windows_.find(label)->second->view, script.data(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    }
  }

 private:
  // Finds the window and runs `f` on it, or reports the missing label. Neither the iterator nor
  // the window is touched after `f`, which is what allows destroy() to free the window from inside
  // it.
  template <class F>
  std::expected<void, std::string> with(std::string_view label, F&& f) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(no_window(label));
    f(*it->second);
    return {};
  }

  // Runs once for each wake and then removes its source; GLib frees the weak pointer with it.
  static gboolean drain_queue(gpointer data) {
    if (auto q = static_cast<std::weak_ptr<detail::MainQueue>*>(data)->lock()) q->drain();
    return G_SOURCE_REMOVE;
  }

  // Adds a script at document start, in the top frame only. WebKit expects a null-terminated array
  // of patterns, and a null array means every page, so an empty `allow` must become null rather
  // than an empty list.
  static void add_script(WebKitUserContentManager* ucm, const std::string& source,
                         const std::vector<std::string>& allow = {}) {
    std::vector<const char*> list;
    for (const auto& p : allow) list.push_back(p.c_str());
    list.push_back(nullptr);
    WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                 allow.empty() ? nullptr : list.data(), nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  }

  // Where the global script runs: the app origin and the development server's host (the
  // engine's patterns carry no port; invokes are still checked against the exact origin).
  std::vector<std::string> local_patterns() const {
    std::vector<std::string> out{std::string(kAppOrigin) + "/*"};
    if (auto dev = detail::origin_of(config_.dev_url)) out.push_back(dev->scheme + "://" + dev->host + "/*");
    return out;
  }

  // The global script inside a function that hands it this webview's identity.
  std::string global_script_for(const GtkWin& w) const {
    // The enclosing function keeps `__mirelMeta`, and with it the token, out of the page's global
    // scope. The line break before the closing brace keeps a final line comment in the script from
    // swallowing it.
    json meta{{"windowLabel", w.window_label}, {"webviewLabel", w.label}, {"token", w.token}};
    return "(function () {\nvar __mirelMeta = " + meta.dump(-1, ' ', false, kJsonReplace) + ";\n" +
           config_.global_api_script + "\n})();";
  }

  // ---- web contexts and schemes

  static WebKitWebsiteDataManager* data_manager(const char* name) {
    // Without a data directory, or if it cannot be made private, the webview still works, but on
    // an ephemeral manager: cookies and storage last only as long as the process.
    auto root = paths::local_data_dir();
    if (!root) return webkit_website_data_manager_new_ephemeral();
    std::string data = (*root / name).string();
    std::string cache = (std::filesystem::path(g_get_user_cache_dir()) / paths::kIdentifier / name).string();
    if (!paths::ensure_private_dir(data)) return webkit_website_data_manager_new_ephemeral();
    return webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
                                           nullptr);
  }

  // Pages with local content share one context that serves the app scheme and the
  // shell's schemes; outside sites get their own, with neither.
  WebKitWebContext* context(bool local) {
    // A reference to the member, so the context made below is stored there and shared by all later
    // windows of the same kind.
    WebKitWebContext*& ctx = local ? local_ctx_ : remote_ctx_;
    if (ctx) return ctx;
    WebKitWebsiteDataManager* mgr = data_manager(local ? "webview" : "webview-remote");
    ctx = webkit_web_context_new_with_website_data_manager(mgr);
    g_object_unref(mgr);
    if (local) {
      std::string app_scheme(kAppScheme);
      webkit_web_context_register_uri_scheme(ctx, app_scheme.c_str(), &GtkApp::on_app_scheme, this, nullptr);
      WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
      webkit_security_manager_register_uri_scheme_as_secure(sm, app_scheme.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, app_scheme.c_str());
      // Schemes registered before the first local window are added here; later ones are added by
      // register_scheme itself.
      for (auto& s : schemes_) add_scheme(ctx, *s);
    }
    return ctx;
  }

  // `s` must be the record held in `schemes_`, as its address stays with WebKit. Marking the
  // scheme secure and CORS-enabled lets app pages, themselves of a secure scheme, load from it
  // without being blocked as mixed content and request it across origins.
  static void add_scheme(WebKitWebContext* ctx, SchemeReg& s) {
    webkit_web_context_register_uri_scheme(ctx, s.name.c_str(), &GtkApp::on_shell_scheme, &s, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sm, s.name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, s.name.c_str());
  }

  static void on_app_scheme(WebKitURISchemeRequest* req, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    // Unpacking can take a while for big files: a worker does it, the main thread answers.
    auto* job = new AssetJob{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(req)), webkit_uri_scheme_request_get_uri(req)};
    g_thread_pool_push(self->pool_, job, nullptr);
  }

  // Runs on a pool thread. The response is prepared here, and the request itself is finished by a
  // task on the main thread.
  static void serve_asset_job(gpointer data, gpointer user) {
    std::unique_ptr<AssetJob> job(static_cast<AssetJob*>(data));
    auto* jobs = static_cast<AssetJobs*>(user);
    SchemeResponse r = detail::sanitized(detail::serve_asset(jobs->store, job->uri));
    jobs->queue->push([req = job->req, r = std::move(r)] { finish_request(req, r); });
  }

  static void on_shell_scheme(WebKitURISchemeRequest* req, gpointer data) {
    auto* reg = static_cast<SchemeReg*>(data);
    SchemeRequest r;
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    // A request without a stated method is treated as a GET.
    r.method = method ? method : "GET";
    r.uri = webkit_uri_scheme_request_get_uri(req);
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
      soup_message_headers_foreach(
          h,
          [](const char* name, const char* value, gpointer out) {
            static_cast<decltype(r.headers)*>(out)->emplace_back(name, value);
          },
          &r.headers);
    }
    // The label stays empty when the request has no webview, or one that is no longer in
    // `by_view_`.
    if (WebKitWebView* v = webkit_uri_scheme_request_get_web_view(req)) {
      auto it = reg->app->by_view_.find(v);
      if (it != reg->app->by_view_.end()) r.webview_label = it->second->label;
    }
    // The handler may answer long after this callback returns, so the request is kept alive until
    // finish_request drops this reference.
    g_object_ref(req);
    // The responder captures the queue itself, not the app, and finishes the request only in a
    // queued task. The handler may therefore answer from another thread.
    auto responder = detail::make_responder([q = reg->app->queue_, req](SchemeResponse resp) {
      q->push([req, resp = std::move(resp)] { finish_request(req, resp); });
    });
    // The caller is WebKit's C code, which an exception must not pass through.
    try {
      reg->handler(std::move(r), std::move(responder));
    } catch (...) {
      // A handler that throws lost its responder; the request is answered as unanswered.
    }
  }

  // ---- page messages

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    w->app->page_message(*w, value, reply);
    // TRUE tells WebKit that the reply is taken care of, even if it comes later.
    return TRUE;
  }

  void page_message(GtkWin& w, JSCValue* value, WebKitScriptMessageReply* reply) {
    // Both the script context and the reply object are used after this callback returns, so each
    // gets a reference, dropped once the answer has been delivered.
    JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    // The answer is turned into text on whichever thread gives it, while the JavaScript value is
    // made in the queued task on the main thread. The page receives a string holding JSON, not an
    // object.
    Reply r = detail::make_reply([q = queue_, reply, ctx](json env) {
      std::string text = env.dump(-1, ' ', false, kJsonReplace);
      q->push([reply, ctx, text = std::move(text)] {
        JSCValue* v = jsc_value_new_string(ctx, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
      });
    });

    json msg;
    // The page must send JSON as a string. Any other value leaves `msg` null and ends as a
    // malformed message below.
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      auto parsed = dravik::rt::parse_json_bounded(text ? text : "");
      g_free(text);
      // Only excessive nesting gets its own error text; other parse failures fall through to the
      // malformed case.
      if (!parsed && parsed.error().too_deep()) return r.reject(parsed.error().display());
      if (parsed) msg = std::move(*parsed);
    }
    // Indexing an object without "cmd" inserts a null there, which the is_string test below then
    // turns away.
    const json* cmd = msg.is_object() ? &msg["cmd"] : nullptr;
    const json* token = msg.is_object() && msg.contains("token") ? &msg["token"] : nullptr;
    if (!cmd || !cmd->is_string()) {
      r.reject("Malformed command message");
      return;
    }
    // Only the global script of the top frame knows the token: a frame inside the page
    // cannot speak for it.
    if (!token || !token->is_string() || !same_token(token->get<std::string>(), w.token)) {
      r.reject(fmt::format("Command {} not allowed from this frame", cmd->get<std::string>()));
      return;
    }
    // The page address comes from the webview, not from the message, so a page cannot claim a
    // different one. `doc`, by contrast, is the page's own word, and becomes empty if it is not a
    // string.
    const char* u = webkit_web_view_get_uri(w.view);
    std::string page = u ? u : "";
    std::string doc = msg.contains("doc") && msg["doc"].is_string() ? msg["doc"].get<std::string>() : "";
    // `r` is moved into the invoke, so from here on the answer is up to the router.
    Invoke inv{cmd->get<std::string>(), msg.contains("args") ? msg["args"] : json(nullptr), w.label, w.window_label,
               page, is_local_url(page, config_.dev_url), std::move(r)};
    router_.dispatch(std::move(inv), doc);
  }

  static void on_eval_done(GObject* src, GAsyncResult* res, gpointer data) {
    // Takes ownership first, so the callback is freed on each path out.
    std::unique_ptr<EvalCallback> cb(static_cast<EvalCallback*>(data));
    GError* err = nullptr;
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
    if (!v) {
      std::string text = err && err->message ? err->message : "script evaluation failed";
      if (err) g_error_free(err);
      (*cb)(std::unexpected(text));
      return;
    }
    json out = nullptr;
    // `undefined` has no JSON form and is reported as null, as is a result that cannot be parsed
    // within the limits. The callback sees an error only when the evaluation itself failed.
    if (!jsc_value_is_undefined(v)) {
      if (char* s = jsc_value_to_json(v, 0)) {
        auto parsed = dravik::rt::parse_json_bounded(s);
        out = parsed ? std::move(*parsed) : json(nullptr);
        g_free(s);
      }
    }
    g_object_unref(v);
    (*cb)(std::move(out));
  }

  // ---- window events

  void fire(WindowEvent& ev) {
    if (window_events_ && !shutting_down_) window_events_(ev);
  }

  // The handler decides by setting `*prevent_close` before it returns, as the flag lives on this
  // stack frame. The label is copied first because the handler may destroy the window and `w` with
  // it.
  void request_close(GtkWin& w) {
    std::string label = w.label;
    bool prevent = false;
    WindowEvent ev{label, WindowEventKind::CloseRequested};
    ev.prevent_close = &prevent;
    fire(ev);
    if (prevent) return;
    auto it = windows_.find(label);  // the handler may have destroyed it already
    if (it != windows_.end()) gtk_widget_destroy(it->second->window);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    w->app->request_close(*w);
    return TRUE;  // request_close destroyed the window itself, or kept it
  }

  // Reached from every way a window ends: destroy(), an accepted close and the destructor. The
  // handlers are disconnected and our references dropped while `w` is still valid, then the maps
  // forget it. The label is copied at the start because the event needs it after `w` has been
  // freed.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    GtkApp* self = w->app;
    std::string label = w->label;
    g_signal_handlers_disconnect_by_data(w->window, w);
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_signal_handlers_disconnect_by_data(w->ucm, w);
    if (w->local_content) webkit_user_content_manager_unregister_script_message_handler(w->ucm, kHandlerName);
    g_object_unref(w->ucm);
    if (w->css) g_object_unref(w->css);
    self->by_view_.erase(w->view);
    self->router_.forget(label);
    self->windows_.erase(label);  // frees w
    // Sent last, when has_window() already says no, so the handler may create a new window under
    // the same label.
    WindowEvent ev{label, WindowEventKind::Destroyed};
    self->fire(ev);
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    WindowEvent ev{w->label, WindowEventKind::Focused};
    w->app->fire(ev);
    // FALSE lets GTK's own focus handling run as well.
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    WindowEvent ev{w->label, WindowEventKind::Blurred};
    w->app->fire(ev);
    return FALSE;
  }

  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* e, gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    double s = gtk_widget_get_scale_factor(widget);
    // Compared in logical pixels, before scaling. A configure-event that changes nothing fires no
    // event.
    bool moved = !w->placed || e->x != w->x || e->y != w->y;
    bool resized = !w->placed || e->width != w->width || e->height != w->height;
    // Stored before the events fire, so a configure-event caused by a handler is compared with the
    // new geometry.
    w->x = e->x;
    w->y = e->y;
    w->width = e->width;
    w->height = e->height;
    w->placed = true;
    std::string label = w->label;
    GtkApp* self = w->app;
    if (moved) {
      // Events carry physical pixels: x = 100 at a scale factor of 2 is reported as 200.
      WindowEvent ev{label, WindowEventKind::Moved, e->x * s, e->y * s, e->width * s, e->height * s};
      self->fire(ev);
    }
    // The handler for the move may have destroyed the window, so `w` is not used again and the
    // label is looked up first.
    if (resized && self->windows_.contains(label)) {
      WindowEvent ev{label, WindowEventKind::Resized, e->x * s, e->y * s, e->width * s, e->height * s};
      self->fire(ev);
    }
    return FALSE;
  }

  static void on_scale(GObject* obj, GParamSpec*, gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    WindowEvent ev{w->label, WindowEventKind::ScaleChanged};
    ev.scale = gtk_widget_get_scale_factor(GTK_WIDGET(obj));
    w->app->fire(ev);
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
    // Earlier stages of a load are ignored. WebKit also reports the finished stage after a load
    // that failed.
    if (load != WEBKIT_LOAD_FINISHED) return;
    auto* w = static_cast<GtkWin*>(data);
    WindowEvent ev{w->label, WindowEventKind::PageLoaded};
    const char* u = webkit_web_view_get_uri(view);
    ev.text = u ? u : "";
    w->app->fire(ev);
  }

  static void on_title(GObject* obj, GParamSpec*, gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    WindowEvent ev{w->label, WindowEventKind::TitleChanged};
    const char* t = webkit_web_view_get_title(WEBKIT_WEB_VIEW(obj));
    // A page without a title gives null, reported as an empty string.
    ev.text = t ? t : "";
    w->app->fire(ev);
  }

  // Declared before the router and the windows, so it is destroyed after them.
  detail::MainQueuePtr queue_;
  detail::Router router_;
  // The thread that constructs the app counts as the main one, so it must also be the one that
  // calls run().
  std::thread::id main_id_;
  GMainLoop* loop_ = nullptr;
  // Atomic, like the exit code, so quit() may set them from another thread than the one in run().
  std::atomic<bool> quitting_{false};
  std::atomic<int> exit_code_{0};
  bool shutting_down_ = false;
  WindowEventHandler window_events_;
  std::map<std::string, std::unique_ptr<GtkWin>, std::less<>> windows_;
  // Non-owning; on_destroy erases the entry together with the one in `windows_`.
  std::map<WebKitWebView*, GtkWin*> by_view_;
  std::vector<std::unique_ptr<SchemeReg>> schemes_;
  WebKitWebContext* local_ctx_ = nullptr;
  WebKitWebContext* remote_ctx_ = nullptr;
  std::unique_ptr<AssetJobs> jobs_;
  GThreadPool* pool_ = nullptr;
};

}  // namespace

std::unique_ptr<App> make_gtk_app(AppConfig cfg, int& argc, char**& argv) {
  // X11 by default (window positions, global grabs and capture need it); XWayland
  // serves it under Wayland. Set before GTK starts and before any thread exists.
  bool defaulted = false;
  // A backend the user has chosen is respected, and the fallback below does not override it.
  if (!std::getenv("GDK_BACKEND")) {
    setenv("GDK_BACKEND", "x11", 0);
    defaulted = true;
  }
  if (!gtk_init_check(&argc, &argv)) {
    // When the user's own choice fails, the start fails. Only our default is worth a second
    // attempt without the variable.
    if (!defaulted) return nullptr;
    unsetenv("GDK_BACKEND");  // no X server: let GTK pick what the session offers
    if (!gtk_init_check(&argc, &argv)) return nullptr;
  }
  // Made only once GTK is initialized. A null result from this function therefore means that no
  // display could be opened.
  return std::make_unique<GtkApp>(std::move(cfg));
}

}  // namespace mirel
