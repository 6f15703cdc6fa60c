// Webviews: their scripts, settings and web contexts, script evaluation, navigation,
// and events delivered to pages.
#include "gtk/gtk_app.hpp"

#include <algorithm>

#include "common/json_limits.hpp"
#include "gtk/script_result.hpp"

#include <mirel/paths.hpp>

#include "base/util.hpp"

namespace mirel::gtk {
namespace {

void add_script(WebKitUserContentManager* ucm, const std::string& source, const std::vector<std::string>& allow = {}) {
  std::vector<const char*> list;
  for (const auto& p : allow) list.push_back(p.c_str());
  list.push_back(nullptr);
  auto s = detail::GRef<WebKitUserScript>::adopt(webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      allow.empty() ? nullptr : list.data(), nullptr));
  webkit_user_content_manager_add_script(ucm, s.get());
}

void queue_event(EventDelivery& d, std::string msg) {
  if (d.waiting.empty() || d.waiting.back().size() + msg.size() >= kEventScriptBytes) {
    d.waiting.push_back(std::move(msg));
    return;
  }
  d.waiting.back() += ',';
  d.waiting.back() += msg;
}

void deliver_events(WebKitWebView* view, const std::shared_ptr<EventDelivery>& d);

// The list goes as an argument, a string the page's global script parses as JSON: none of
// it is compiled as script, which for a large list costs the page many times JSON.parse.
constexpr std::string_view kDeliverEvents = "var api = window.__MIREL__; if (api) api.__deliver(list);";

// The page has run (or dropped, when it went away) the last list: the next one goes.
void on_events_delivered(GObject* src, GAsyncResult* res, gpointer data) {
  std::unique_ptr<std::weak_ptr<EventDelivery>> weak(static_cast<std::weak_ptr<EventDelivery>*>(data));
  detail::GErrorPtr err;
  (void)detail::adopt_object(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, err.out()));
  auto d = weak->lock();
  if (!d) return;  // the window is gone
  d->in_flight = false;
  deliver_events(WEBKIT_WEB_VIEW(src), d);
}

void deliver_events(WebKitWebView* view, const std::shared_ptr<EventDelivery>& d) {
  if (d->in_flight || d->waiting.empty()) return;
  std::string list = "[" + d->waiting.front() + "]";  // messages are JSON, valid UTF-8
  d->waiting.pop_front();
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "list", g_variant_new_string(list.c_str()));
  d->in_flight = true;
  webkit_web_view_call_async_javascript_function(view, kDeliverEvents.data(), static_cast<gssize>(kDeliverEvents.size()),
                                                 g_variant_builder_end(&args), nullptr, nullptr, nullptr,
                                                 &on_events_delivered, new std::weak_ptr<EventDelivery>(d));
}

// Where a web context keeps its data: below the application's data folder, or nowhere
// when that folder cannot be made.
GObjectPtr<WebKitWebsiteDataManager> data_manager(const std::string& identifier, const char* name) {
  auto ephemeral = [] { return detail::adopt_object(webkit_website_data_manager_new_ephemeral()); };
  auto root = paths::local_data_dir(identifier);
  if (!root) return ephemeral();
  std::string data = (*root / name).string();
  std::string cache = (std::filesystem::path(g_get_user_cache_dir()) / identifier / name).string();
  if (!paths::ensure_private_dir(data)) return ephemeral();
  return detail::adopt_object(webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                              "base-cache-directory", cache.c_str(), nullptr));
}

}  // namespace

void GtkApp::create_webview(GtkWin& w, const WindowOptions& o, const std::optional<Rgba>& bg) {
  // Scripts first, then settings, then the view itself.
  w.ucm = detail::adopt_object(webkit_user_content_manager_new());
  if (o.local_content) {
    // Only the application's own pages get the global script, and with it the token:
    // an outside page this webview navigates to cannot speak for the shell.
    if (!config_.global_api_script.empty()) add_script(w.ucm.get(), global_script_for(w), local_patterns());
    listen_for_messages(w);
  }
  for (const auto& s : o.init_scripts) add_script(w.ucm.get(), s);

  auto settings = detail::adopt_object(webkit_settings_new());
  auto sw = detail::parse_browser_args(o.browser_args);
  if (sw.disable_gpu) {
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (sw.autoplay_without_gesture) webkit_settings_set_media_playback_requires_user_gesture(settings.get(), FALSE);
  w.browser_args = sw.rest;
  // WebKitGTK keeps no form or password data of its own, so there is no autofill to turn off.

  // A related view runs in the other view's web process and takes its web context, which
  // for two local views is the one local context anyway.
  WebKitWebView* related = nullptr;
  if (o.local_content && !o.share_process_with.empty())
    if (auto it = windows_.find(o.share_process_with);
        it != windows_.end() && it->second.get() != &w && it->second->local_content && it->second->view)
      related = it->second->view;
  w.view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                  "user-content-manager", w.ucm.get(), "settings", settings.get(),
                                                  nullptr))
                   : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(o.local_content),
                                                  "user-content-manager", w.ucm.get(), "settings", settings.get(),
                                                  nullptr));
  if (bg) {
    GdkRGBA c{bg->r / 255.0, bg->g / 255.0, bg->b / 255.0, bg->a / 255.0};
    webkit_web_view_set_background_color(w.view, &c);
  }
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  w.reveal_pending = o.reveal_on_commit;
  if (!w.reveal_pending) gtk_widget_show(GTK_WIDGET(w.view));

  g_signal_connect(w.view, "load-changed", G_CALLBACK(&GtkApp::on_load_changed), &w);
  g_signal_connect(w.view, "notify::title", G_CALLBACK(&GtkApp::on_title), &w);
  // A crashed or killed web process ("web-process-terminated") is reported here later.
}

// Where the global script runs: the app origin and the development server's host (the
// engine's patterns carry no port; invokes are still checked against the exact origin).
std::vector<std::string> GtkApp::local_patterns() const {
  std::vector<std::string> out{std::string(kAppOrigin) + "/*"};
  if (auto dev = detail::origin_of(config_.dev_url)) out.push_back(dev->scheme + "://" + dev->host + "/*");
  return out;
}

// The global script inside a function that hands it this webview's identity.
std::string GtkApp::global_script_for(const GtkWin& w) const {
  json meta{{"windowLabel", w.window_label}, {"webviewLabel", w.label}, {"token", w.token}};
  return "(function () {\nvar __mirelMeta = " + meta.dump(-1, ' ', false, kJsonReplace) + ";\n" +
         config_.global_api_script + "\n})();";
}

// Pages with local content share one context that serves the app scheme and the
// shell's schemes; outside sites get their own, with neither.
WebKitWebContext* GtkApp::context(bool local) {
  GObjectPtr<WebKitWebContext>& ctx = local ? local_ctx_ : remote_ctx_;
  if (ctx) return ctx.get();
  auto mgr = data_manager(config_.identifier, local ? "webview" : "webview-remote");
  ctx = detail::adopt_object(webkit_web_context_new_with_website_data_manager(mgr.get()));
  if (local) {
    add_app_scheme(ctx.get());
    for (auto& s : schemes_) add_scheme(ctx.get(), *s);
  }
  return ctx.get();
}

void GtkApp::eval(std::string_view label, std::string script, EvalCallback cb) {
  auto it = windows_.find(label);
  if (it == windows_.end()) {
    if (cb) post([cb = std::move(cb), e = no_window(label)] { cb(std::unexpected(e)); });
    return;
  }
  gtk::evaluate(it->second->view, script, std::move(cb));
}

void GtkApp::call_async(std::string_view label, std::string body, std::string source_uri, ScriptCallback cb) {
  auto it = windows_.find(label);
  if (it == windows_.end()) {
    post([cb = std::move(cb), e = no_window(label)] {
      cb(std::unexpected(ScriptError{ScriptError::Kind::NoView, e}));
    });
    return;
  }
  gtk::call_async(it->second->view, body, source_uri, std::move(cb));
}

std::expected<std::string, std::string> GtkApp::url(std::string_view label) const {
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  const char* u = webkit_web_view_get_uri(it->second->view);
  return std::string(u ? u : "");
}

std::expected<void, std::string> GtkApp::navigate(std::string_view label, std::string_view url) {
  return with(label, [u = resolve_app_url(url)](GtkWin& w) { webkit_web_view_load_uri(w.view, u.c_str()); });
}

void GtkApp::emit(std::string_view event, const json& payload, std::string_view target) {
  if (!on_main_thread()) {
    post([this, e = std::string(event), p = payload, t = std::string(target)] { emit(e, p, t); });
    return;
  }
  emit_batch(event, std::vector<json>{payload}, target);
}

void GtkApp::emit_batch(std::string_view event, std::vector<json> payloads, std::string_view target) {
  if (!on_main_thread()) {
    post([this, e = std::string(event), p = std::move(payloads), t = std::string(target)]() mutable {
      emit_batch(e, std::move(p), t);
    });
    return;
  }
  auto eligible = [this](const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end() || !it->second->local_content) return false;
    const char* u = webkit_web_view_get_uri(it->second->view);
    return u && is_local_url(u, config_.dev_url);
  };
  // Each webview's messages in order, each dispatched as emit would.
  std::vector<GtkWin*> touched;
  for (const auto& payload : payloads) {
    for (const auto& [label, msg] : router_.route_emit(event, payload, target, eligible)) {
      GtkWin* w = windows_.find(label)->second.get();
      if (std::find(touched.begin(), touched.end(), w) == touched.end()) touched.push_back(w);
      queue_event(*w->events, msg.dump(-1, ' ', false, kJsonReplace));
    }
  }
  for (GtkWin* w : touched) deliver_events(w->view, w->events);
}

void GtkApp::on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  if (w->reveal_pending && (load == WEBKIT_LOAD_COMMITTED || load == WEBKIT_LOAD_FINISHED)) {
    w->reveal_pending = false;
    gtk_widget_show(GTK_WIDGET(view));
  }
  if (load != WEBKIT_LOAD_FINISHED) return;
  WindowEvent ev{w->label, WindowEventKind::PageLoaded};
  const char* u = webkit_web_view_get_uri(view);
  ev.text = u ? u : "";
  w->app->fire(ev);
}

void GtkApp::on_title(GObject* obj, GParamSpec*, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  WindowEvent ev{w->label, WindowEventKind::TitleChanged};
  const char* t = webkit_web_view_get_title(WEBKIT_WEB_VIEW(obj));
  ev.text = t ? t : "";
  w->app->fire(ev);
}

}  // namespace mirel::gtk
