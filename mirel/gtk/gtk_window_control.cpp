// Window control on the GTK backend: geometry and frame of existing windows, reload,
// and the webview's navigation and new-window hooks.
#include <mirel/window_control.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "gtk/gtk_app.hpp"
#include "gtk/gtk_native.hpp"

namespace mirel {

std::optional<gtk::NativeWindow> gtk::native_window(App& app, std::string_view label) {
  auto* g = dynamic_cast<GtkApp*>(&app);
  if (!g) return std::nullopt;
  const GtkWin* w = g->find_window(label);
  if (!w) return std::nullopt;
  return NativeWindow{w->window, w->view};
}

bool gtk::on_window_created(App& app, std::function<void(std::string_view, const NativeWindow&)> fn) {
  auto* g = dynamic_cast<GtkApp*>(&app);
  if (!g) return false;
  g->add_window_created_hook([fn = std::move(fn)](const GtkWin& w) { fn(w.label, NativeWindow{w.window, w.view}); });
  return true;
}

namespace {

struct HookData {
  std::string label;
  PageHooks hooks;
};

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* d = static_cast<HookData*>(data);
  if (!d->hooks.allow_navigation) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  if (d->hooks.allow_navigation(uri ? uri : "")) return FALSE;  // the default: go on
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* d = static_cast<HookData*>(data);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  if (d->hooks.on_new_window) d->hooks.on_new_window(uri ? uri : "");
  return nullptr;  // refused: no pop-up
}

class GtkWindowControl final : public WindowControl {
 public:
  explicit GtkWindowControl(App& app) : app_(app) {}

  std::expected<void, std::string> set_inner_size(std::string_view label, double w, double h) override {
    return with(label, [&](gtk::NativeWindow n) {
      int iw = std::max(1, static_cast<int>(w)), ih = std::max(1, static_cast<int>(h));
      gtk_window_resize(GTK_WINDOW(n.window), iw, ih);
      gtk_window_set_default_size(GTK_WINDOW(n.window), iw, ih);
    });
  }
  std::expected<void, std::string> set_min_size(std::string_view label, double w, double h) override {
    return with(label, [&](gtk::NativeWindow n) {
      GdkGeometry g{};
      g.min_width = static_cast<int>(w);
      g.min_height = static_cast<int>(h);
      gtk_window_set_geometry_hints(GTK_WINDOW(n.window), nullptr, &g, GDK_HINT_MIN_SIZE);
    });
  }
  std::expected<void, std::string> move(std::string_view label, double x, double y) override {
    return with(label, [&](gtk::NativeWindow n) {
      gtk_window_move(GTK_WINDOW(n.window), static_cast<int>(x), static_cast<int>(y));
    });
  }
  std::expected<void, std::string> set_resizable(std::string_view label, bool on) override {
    return with(label, [&](gtk::NativeWindow n) { gtk_window_set_resizable(GTK_WINDOW(n.window), on); });
  }
  std::expected<void, std::string> set_decorations(std::string_view label, bool on) override {
    return with(label, [&](gtk::NativeWindow n) { gtk_window_set_decorated(GTK_WINDOW(n.window), on); });
  }
  std::expected<void, std::string> set_maximizable(std::string_view label, bool on) override {
    // GTK has no separate switch: a resizable window can be maximised. The window
    // type hint keeps the maximise button when on.
    return with(label, [&](gtk::NativeWindow n) {
      if (on) gtk_window_set_type_hint(GTK_WINDOW(n.window), GDK_WINDOW_TYPE_HINT_NORMAL);
    });
  }
  std::expected<void, std::string> set_focusable(std::string_view label, bool on) override {
    return with(label, [&](gtk::NativeWindow n) {
      gtk_window_set_accept_focus(GTK_WINDOW(n.window), on);
      gtk_window_set_focus_on_map(GTK_WINDOW(n.window), on);
    });
  }
  std::expected<void, std::string> reload(std::string_view label) override {
    return with(label, [](gtk::NativeWindow n) { webkit_web_view_reload(n.view); });
  }
  std::expected<void, std::string> set_page_hooks(std::string_view label, PageHooks hooks) override {
    return with(label, [&](gtk::NativeWindow n) {
      auto* d = new HookData{std::string(label), std::move(hooks)};
      // Script pop-ups reach the hook too, so the engine hears of every request.
      webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(n.view), TRUE);
      g_signal_connect(n.view, "decide-policy", G_CALLBACK(on_decide_policy), d);
      g_signal_connect_data(
          n.view, "create", G_CALLBACK(on_create), d, [](gpointer p, GClosure*) { delete static_cast<HookData*>(p); },
          GConnectFlags(0));
    });
  }

 private:
  template <class F>
  std::expected<void, std::string> with(std::string_view label, F&& f) {
    auto n = gtk::native_window(app_, label);
    if (!n) return std::unexpected(fmt::format("no window labelled {}", label));
    f(*n);
    return {};
  }
  App& app_;
};

}  // namespace

std::unique_ptr<WindowControl> make_gtk_window_control(App& app) { return std::make_unique<GtkWindowControl>(app); }

}  // namespace mirel
