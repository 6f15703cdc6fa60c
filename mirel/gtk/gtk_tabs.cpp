// Tabs on the GTK backend: child webviews laid over the host window's own webview in
// a GtkOverlay, each placed by its margins, each with a web context of its own that
// has neither the application's schemes nor the page command interface.
#include <mirel/tabs.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <filesystem>

#include "gtk/gtk_native.hpp"
#include "gtk/script_result.hpp"

namespace mirel {

namespace {

// Keeps a set of labelled webviews, one GtkTab each, and forwards their signals to the hooks given
// at creation. create builds the view, records the tab and lays it over the host's webview through
// tab_layer and place; the methods that act on a tab look it up by label and report an unknown
// one. Signal handlers get the GtkTab as a raw pointer, which stays valid because the map holds it
// by unique_ptr. While GtkTabs lives, a tab leaves the map only through on_destroy, when its
// widget is destroyed by close or along with its window.
struct GtkTab {
  std::string label;
  TabHooks hooks;
  WebKitWebView* view = nullptr;
  class GtkTabs* owner = nullptr;
};

// The host window's layer for tabs: its webview moves into an overlay on first use.
// The webview may sit in the window itself or below a menu bar: the overlay takes its place.
GtkOverlay* tab_layer(const gtk::NativeWindow& n) {
  GtkWidget* view = GTK_WIDGET(n.view);
  GtkWidget* parent = gtk_widget_get_parent(view);
  if (parent && GTK_IS_OVERLAY(parent)) return GTK_OVERLAY(parent);
  if (!parent) parent = n.window;
  // Removing the view drops the container's reference, which may be the last; this one keeps the
  // view alive until the overlay holds it.
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(parent), view);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), view);
  g_object_unref(view);
  // In the box that holds a menu bar, the overlay is appended after the bar and takes the spare
  // space, so the bar stays on top at its own height.
  if (GTK_IS_BOX(parent)) gtk_box_pack_start(GTK_BOX(parent), overlay, TRUE, TRUE, 0);
  else gtk_container_add(GTK_CONTAINER(parent), overlay);
  gtk_widget_show(overlay);
  return GTK_OVERLAY(overlay);
}

// The caller has brought the values into range (finite, within the window system's limits).
void place(GtkWidget* w, double x, double y, double width, double height) {
  // With the default fill alignment the overlay would stretch the view over its whole area; start
  // alignment lets the margins and the size request decide.
  gtk_widget_set_halign(w, GTK_ALIGN_START);
  gtk_widget_set_valign(w, GTK_ALIGN_START);
  // Fractions are cut off and low values raised: an x of -5.7 becomes a margin of 0, 12.9 becomes
  // 12, and a width of 0.4 becomes 1.
  gtk_widget_set_margin_start(w, std::max(0, static_cast<int>(x)));
  gtk_widget_set_margin_top(w, std::max(0, static_cast<int>(y)));
  gtk_widget_set_size_request(w, std::max(1, static_cast<int>(width)), std::max(1, static_cast<int>(height)));
}

class GtkTabs final : public Tabs {
 public:
  explicit GtkTabs(App& app) : app_(app) {}
  // The views can outlive this object inside their windows. Without the disconnect, a later
  // destroy would call on_destroy with a freed GtkTab.
  ~GtkTabs() override {
    for (auto& [label, t] : tabs_) g_signal_handlers_disconnect_by_data(t->view, t.get());
  }

  // The host must exist and the label must be new; both are checked before a WebKit object is
  // made, so a failed call leaves nothing behind. Labels are unique across all windows, not per
  // host.
  std::expected<void, std::string> create(const TabOptions& o, TabHooks hooks) override {
    auto host = gtk::native_window(app_, o.host);
    if (!host) return std::unexpected(fmt::format("no window labelled {}", o.host));
    if (tabs_.contains(o.label)) return std::unexpected(fmt::format("a webview labelled {} already exists", o.label));

    WebKitWebsiteDataManager* mgr;
    // With a folder, the tab's data persists there and its cache goes into a cache subfolder. A
    // missing or empty folder gives an ephemeral manager, which writes nothing to disk.
    if (o.data_dir && !o.data_dir->empty()) {
      std::string cache = (std::filesystem::path(*o.data_dir) / "cache").string();
      mgr = webkit_website_data_manager_new("base-data-directory", o.data_dir->c_str(), "base-cache-directory",
                                            cache.c_str(), nullptr);
    } else {
      mgr = webkit_website_data_manager_new_ephemeral();
    }
    // Certificate errors are accepted for this tab's own context only.
    if (o.ignore_cert) webkit_website_data_manager_set_tls_errors_policy(mgr, WEBKIT_TLS_ERRORS_POLICY_IGNORE);
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(mgr);
    g_object_unref(mgr);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    g_object_unref(ctx);  // the view keeps it
    // Lets scripts open windows without a user gesture, so those requests reach on_create as well
    // as the clicked ones.
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), TRUE);

    auto t = std::make_unique<GtkTab>(GtkTab{o.label, std::move(hooks), view, this});
    GtkTab* raw = t.get();
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkTabs::on_policy), raw);
    g_signal_connect(view, "create", G_CALLBACK(&GtkTabs::on_create), raw);
    g_signal_connect(view, "notify::title", G_CALLBACK(&GtkTabs::on_title), raw);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkTabs::on_load), raw);
    g_signal_connect(view, "destroy", G_CALLBACK(&GtkTabs::on_destroy), raw);
    tabs_.emplace(o.label, std::move(t));

    place(GTK_WIDGET(view), o.x, o.y, o.width, o.height);
    gtk_overlay_add_overlay(tab_layer(*host), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    // The signals are connected by now, so this blank load reaches the hooks too, on_load_finished
    // among them.
    webkit_web_view_load_uri(view, "about:blank");
    return {};
  }

  bool has(std::string_view label) const override { return tabs_.contains(label); }

  std::expected<void, std::string> set_visible(std::string_view label, bool visible) override {
    auto* t = find(label);
    if (!t) return std::unexpected(fmt::format("no webview labelled {}", label));
    gtk_widget_set_visible(GTK_WIDGET(t->view), visible);
    return {};
  }

  std::expected<void, std::string> navigate(std::string_view label, std::string_view url) override {
    auto* t = find(label);
    if (!t) return std::unexpected(fmt::format("no webview labelled {}", label));
    webkit_web_view_load_uri(t->view, std::string(url).c_str());
    return {};
  }

  // t dangles once gtk_widget_destroy returns, because the destroy signal has erased the tab by
  // then.
  std::expected<void, std::string> close(std::string_view label) override {
    auto* t = find(label);
    if (!t) return std::unexpected(fmt::format("no webview labelled {}", label));
    gtk_widget_destroy(GTK_WIDGET(t->view));  // on_destroy forgets it
    return {};
  }

  void eval(std::string_view label, std::string script, App::EvalCallback cb) override {
    auto* t = find(label);
    if (!t) {
      if (cb) cb(std::unexpected(fmt::format("no webview labelled {}", label)));
      return;
    }
    gtk::evaluate(t->view, script, std::move(cb));
  }

  // Unlike in eval, cb must hold a callable: the branch for an unknown label calls it without a
  // test.
  void call_async(std::string_view label, std::string body, std::string source_uri, ScriptCallback cb) override {
    auto* t = find(label);
    if (!t)
      return cb(std::unexpected(ScriptError{ScriptError::Kind::NoView, fmt::format("no webview labelled {}", label)}));
    gtk::call_async(t->view, body, source_uri, std::move(cb));
  }

  std::expected<std::string, std::string> url(std::string_view label) const override {
    auto* t = find(label);
    if (!t) return std::unexpected(fmt::format("no webview labelled {}", label));
    const char* u = webkit_web_view_get_uri(t->view);
    if (!u) return std::unexpected(std::string("the tab has no URL"));
    return std::string(u);
  }

  // Reports what place stored and not the current allocation, so it also answers for a hidden tab
  // or before the next layout. The values are multiplied by the scale: a margin of 10 and a width
  // of 300 at scale 2 give x 20 and width 600, whereas set_bounds takes unscaled values.
  std::expected<TabBounds, std::string> bounds(std::string_view label) const override {
    auto* t = find(label);
    if (!t) return std::unexpected(fmt::format("no webview labelled {}", label));
    GtkWidget* w = GTK_WIDGET(t->view);
    int width = 0, height = 0;
    gtk_widget_get_size_request(w, &width, &height);
    TabBounds b;
    b.scale = std::max(1, gtk_widget_get_scale_factor(w));
    b.x = gtk_widget_get_margin_start(w) * b.scale;
    b.y = gtk_widget_get_margin_top(w) * b.scale;
    b.width = width * b.scale;
    b.height = height * b.scale;
    return b;
  }

  std::expected<void, std::string> set_bounds(std::string_view label, double x, double y, double width,
                                              double height) override {
    auto* t = find(label);
    if (!t) return std::unexpected(fmt::format("no webview labelled {}", label));
    place(GTK_WIDGET(t->view), x, y, width, height);
    return {};
  }

  std::expected<void, std::string> focus(std::string_view label) override {
    auto* t = find(label);
    if (!t) return std::unexpected(fmt::format("no webview labelled {}", label));
    gtk_widget_grab_focus(GTK_WIDGET(t->view));
    return {};
  }

 private:
  GtkTab* find(std::string_view label) const {
    auto it = tabs_.find(label);
    return it == tabs_.end() ? nullptr : it->second.get();
  }

  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer data) {
    // Other decisions, such as those on new windows and responses, are left to WebKit; new windows
    // are reported by on_create.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* t = static_cast<GtkTab*>(data);
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (t->hooks.on_navigate) t->hooks.on_navigate(uri ? uri : "");
    return FALSE;  // always allowed
  }
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* t = static_cast<GtkTab*>(data);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    if (t->hooks.on_new_window) t->hooks.on_new_window(uri ? uri : "");
    // Without a widget WebKit opens no window, so what becomes of the address is up to the hook.
    return nullptr;
  }
  static void on_title(WebKitWebView* v, GParamSpec*, gpointer data) {
    auto* t = static_cast<GtkTab*>(data);
    const char* title = webkit_web_view_get_title(v);
    if (t->hooks.on_title) t->hooks.on_title(title ? title : "");
  }
  static void on_load(WebKitWebView*, WebKitLoadEvent e, gpointer data) {
    auto* t = static_cast<GtkTab*>(data);
    // WebKit reports FINISHED after a failed load too, so the hook does not prove that the page
    // loaded.
    if (e == WEBKIT_LOAD_FINISHED && t->hooks.on_load_finished) t->hooks.on_load_finished();
  }
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* t = static_cast<GtkTab*>(data);
    t->owner->tabs_.erase(t->label);  // t is gone after this
  }

  App& app_;
  // std::less<> allows lookups by string_view without building a std::string.
  std::map<std::string, std::unique_ptr<GtkTab>, std::less<>> tabs_;
};

}  // namespace

std::unique_ptr<Tabs> make_gtk_tabs(App& app) { return std::make_unique<GtkTabs>(app); }

}  // namespace mirel
