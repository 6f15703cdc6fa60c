// Window control on the GTK backend: geometry and frame of existing windows, reload,
// and the webview's navigation and new-window hooks.
#include <mirel/window_control.hpp>

#include <algorithm>

#include <gdk/gdkx.h>

#include <fmt/format.h>

#include "gtk/gtk_app.hpp"
#include "gtk/gtk_native.hpp"

namespace mirel {

// Turns a window label into its GTK window and web view, then changes or reports them through
// direct GTK, GDK and WebKit calls. The control keeps no window pointers: each of its methods
// looks the label up again here, and an unknown label becomes an error string. What GTK cannot
// report back, such as a stripped frame or a disabled minimise button, is kept as flags in the
// GObject's own data, where later calls read it. Page hooks run the other way: WebKit signals
// reach static callbacks, which ask the caller's functions and turn the answers into WebKit
// decisions.
std::optional<gtk::NativeWindow> gtk::native_window(App& app, std::string_view label) {
  // A failed cast means another backend runs the app; the caller then sees the same nullopt as for
  // an unknown label.
  auto* g = dynamic_cast<GtkApp*>(&app);
  if (!g) return std::nullopt;
  const GtkWin* w = g->find_window(label);
  if (!w) return std::nullopt;
  return NativeWindow{w->window, w->view};
}

// Returns false on another backend, and fn is then dropped without being called. The wrapper
// narrows the backend's own window record to the label and the two native pointers.
bool gtk::on_window_created(App& app, std::function<void(std::string_view, const NativeWindow&)> fn) {
  auto* g = dynamic_cast<GtkApp*>(&app);
  if (!g) return false;
  g->add_window_created_hook([fn = std::move(fn)](const GtkWin& w) { fn(w.label, NativeWindow{w.window, w.view}); });
  return true;
}

namespace {

// One per set_page_hooks call, passed as user data to the four web view signals.
struct HookData {
  std::string label;
  PageHooks hooks;
};

// Per-window switches that live as long as the GtkWindow (object data).
constexpr const char* kStripped = "mirel-frame-stripped";
constexpr const char* kNoMinimize = "mirel-no-minimize";
constexpr const char* kNoMaximize = "mirel-no-maximize";
// Kept on the web view, unlike the other three flags, which sit on the window.
constexpr const char* kInspectorOpen = "mirel-inspector-open";

bool flag(gpointer obj, const char* key) { return g_object_get_data(G_OBJECT(obj), key) != nullptr; }
// Storing nullptr removes the entry, so a flag switched off reads the same as one never set.
void set_flag(gpointer obj, const char* key, bool on) {
  g_object_set_data(G_OBJECT(obj), key, on ? GINT_TO_POINTER(1) : nullptr);
}

// The window manager's functions of a window: what its frame offers (move, resize,
// minimise, maximise, close), as the switches of the window control leave them.
void apply_functions(GtkWidget* window) {
  // An unrealized window has no GdkWindow yet. Nothing is sent then, but the flags stay on the
  // widget and the next call picks them up.
  GdkWindow* gw = gtk_widget_get_window(window);
  if (!gw) return;
  // The mask is rebuilt from nothing on each call, so one switch cannot undo another. With
  // minimising off on a resizable, closable window it holds move, resize, maximise and close.
  // GDK_FUNC_ALL must stay out, since it inverts the meaning of the other bits.
  int f = GDK_FUNC_MOVE;
  if (gtk_window_get_resizable(GTK_WINDOW(window))) f |= GDK_FUNC_RESIZE;
  if (!flag(window, kNoMinimize)) f |= GDK_FUNC_MINIMIZE;
  if (!flag(window, kNoMaximize)) f |= GDK_FUNC_MAXIMIZE;
  if (gtk_window_get_deletable(GTK_WINDOW(window))) f |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gw, GdkWMFunction(f));
}

// Grants a request when the hook is set and says yes. The hook is not told what is being asked
// for, so its answer covers any kind of permission.
gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto* d = static_cast<HookData*>(data);
  if (d->hooks.allow_permission && d->hooks.allow_permission()) {
    webkit_permission_request_allow(request);
    // TRUE ends the signal here, so WebKit's default handler does not decide a request that is
    // already allowed.
    return TRUE;
  }
  return FALSE;  // the default: denied
}

void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* d = static_cast<HookData*>(data);
  if (!d->hooks.on_process_terminated) return;
  // Also the text for any reason not named below.
  const char* text = "crashed";
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) text = "out-of-memory";
  else if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) text = "terminated";
  d->hooks.on_process_terminated(text);
}

// Runs as well when the user closes the inspector by hand, which keeps the next Toggle from trying
// to close it again.
void on_inspector_closed(WebKitWebInspector*, gpointer view) { set_flag(view, kInspectorOpen, false); }

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // New-window and response decisions pass through to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* d = static_cast<HookData*>(data);
  if (!d->hooks.allow_navigation) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  if (d->hooks.allow_navigation(uri ? uri : "")) return FALSE;  // the default: go on
  // The decision has to be settled before TRUE is returned, because TRUE stops the default handler
  // that would otherwise settle it.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Reports the wanted address, or an empty string if there is none. The hook may act on it, but its
// result cannot make WebKit open a view.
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
      // Fractions are cut off and the result is held at 1 or more, since GTK rejects sizes of zero
      // or below: 640.9 gives 640 and 0.4 gives 1.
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
      // The mask tells GTK to read just the two minimum fields; the zeroed rest of the struct is
      // ignored.
      gtk_window_set_geometry_hints(GTK_WINDOW(n.window), nullptr, &g, GDK_HINT_MIN_SIZE);
    });
  }
  // Takes logical pixels, while geometry() reports them multiplied by the scale. At scale 2 a
  // window moved to x 100 reads back as 200, so divide before feeding a reported position in
  // again.
  std::expected<void, std::string> move(std::string_view label, double x, double y) override {
    return with(label, [&](gtk::NativeWindow n) {
      gtk_window_move(GTK_WINDOW(n.window), static_cast<int>(x), static_cast<int>(y));
    });
  }
  std::expected<void, std::string> set_resizable(std::string_view label, bool on) override {
    return with(label, [&](gtk::NativeWindow n) { gtk_window_set_resizable(GTK_WINDOW(n.window), on); });
  }
  std::expected<void, std::string> set_decorations(std::string_view label, bool on) override {
    return with(label, [&](gtk::NativeWindow n) {
      // A stripped frame stays stripped.
      if (on && flag(n.window, kStripped)) return;
      gtk_window_set_decorated(GTK_WINDOW(n.window), on);
    });
  }
  std::expected<void, std::string> set_maximizable(std::string_view label, bool on) override {
    return with(label, [&](gtk::NativeWindow n) {
      set_flag(n.window, kNoMaximize, !on);
      apply_functions(n.window);
    });
  }
  std::expected<void, std::string> set_minimizable(std::string_view label, bool on) override {
    return with(label, [&](gtk::NativeWindow n) {
      set_flag(n.window, kNoMinimize, !on);
      apply_functions(n.window);
    });
  }
  std::expected<void, std::string> set_closable(std::string_view label, bool on) override {
    return with(label, [&](gtk::NativeWindow n) {
      // Must come before apply_functions, which reads the deletable state back from the window.
      gtk_window_set_deletable(GTK_WINDOW(n.window), on);
      apply_functions(n.window);
    });
  }
  // A request to the window manager, which answers later with a window-state event; state() may
  // show the old value until then.
  std::expected<void, std::string> set_maximized(std::string_view label, bool on) override {
    return with(label, [&](gtk::NativeWindow n) {
      if (on) gtk_window_maximize(GTK_WINDOW(n.window));
      else gtk_window_unmaximize(GTK_WINDOW(n.window));
    });
  }
  std::expected<void, std::string> set_fullscreen(std::string_view label, bool on) override {
    return with(label, [&](gtk::NativeWindow n) {
      if (on) gtk_window_fullscreen(GTK_WINDOW(n.window));
      else gtk_window_unfullscreen(GTK_WINDOW(n.window));
    });
  }
  std::expected<void, std::string> set_keep_above(std::string_view label, bool on) override {
    return with(label, [&](gtk::NativeWindow n) { gtk_window_set_keep_above(GTK_WINDOW(n.window), on); });
  }
  std::expected<void, std::string> set_skip_taskbar(std::string_view label, bool on) override {
    return with(label, [&](gtk::NativeWindow n) {
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(n.window), on);
      gtk_window_set_skip_pager_hint(GTK_WINDOW(n.window), on);
    });
  }
  std::expected<void, std::string> set_click_through(std::string_view label, bool on) override {
    return with(label, [&](gtk::NativeWindow n) {
      if (!on) {
        // A null region removes the input shape, so the whole window takes the pointer again. An
        // empty region, as below, leaves no spot that does, and clicks fall through.
        gtk_widget_input_shape_combine_region(n.window, nullptr);
        return;
      }
      cairo_region_t* empty = cairo_region_create();
      gtk_widget_input_shape_combine_region(n.window, empty);
      // GTK does not take ownership of the region, so it is released here.
      cairo_region_destroy(empty);
    });
  }
  std::expected<void, std::string> inspector(std::string_view label, InspectorOp op) override {
    return with(label, [&](gtk::NativeWindow n) {
      // The inspector is available only with developer extras on, so they are enabled before it is
      // fetched and shown.
      WebKitSettings* settings = webkit_web_view_get_settings(n.view);
      if (!webkit_settings_get_enable_developer_extras(settings))
        webkit_settings_set_enable_developer_extras(settings, TRUE);
      WebKitWebInspector* insp = webkit_web_view_get_inspector(n.view);
      // The mark on the inspector keeps repeated calls from connecting the closed handler again.
      if (!g_object_get_data(G_OBJECT(insp), "mirel-watched")) {
        g_object_set_data(G_OBJECT(insp), "mirel-watched", GINT_TO_POINTER(1));
        g_signal_connect(insp, "closed", G_CALLBACK(on_inspector_closed), n.view);
      }
      bool open = flag(n.view, kInspectorOpen);
      // Toggle on an open inspector gives false and leads to the close branch; a close request on
      // one that is not open does nothing.
      bool want = op == InspectorOp::Open || (op == InspectorOp::Toggle && !open);
      if (want) {
        webkit_web_inspector_show(insp);
        set_flag(n.view, kInspectorOpen, true);
      } else if (open) {
        webkit_web_inspector_close(insp);
        set_flag(n.view, kInspectorOpen, false);
      }
    });
  }
  std::expected<Stripped, std::string> strip_frame(std::string_view label) override {
    auto n = gtk::native_window(app_, label);
    if (!n) return std::unexpected(fmt::format("no window labelled {}", label));
    // Realizing creates the GdkWindow, so a window that was never shown has an X11 id too.
    gtk_widget_realize(n->window);
    GdkWindow* gw = gtk_widget_get_window(n->window);
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return std::unexpected(std::string("not an X11 window"));
    // The second field is true on the first call for a window and false afterwards, so the flag
    // must be read before the next line sets it. Nothing here clears it again.
    Stripped out{static_cast<uint64_t>(gdk_x11_window_get_xid(gw)), !flag(n->window, kStripped)};
    set_flag(n->window, kStripped, true);
    gtk_window_set_decorated(GTK_WINDOW(n->window), FALSE);
    return out;
  }
  std::expected<WindowGeometry, std::string> geometry(std::string_view label) override {
    auto n = gtk::native_window(app_, label);
    if (!n) return std::unexpected(fmt::format("no window labelled {}", label));
    WindowGeometry g;
    GdkWindow* gw = gtk_widget_get_window(n->window);
    // Before realization there is no GdkWindow, and the widget's own scale stands in.
    g.scale = gw ? gdk_window_get_scale_factor(gw) : gtk_widget_get_scale_factor(n->window);
    if (g.scale <= 0) g.scale = 1;
    GdkRectangle r{};
    if (gw && gtk_widget_get_mapped(n->window)) {
      gdk_window_get_frame_extents(gw, &r);  // the outer frame, in logical pixels
    } else {
      // Without a mapped window there are no frame extents to ask for, so the outer size equals
      // the inner size here.
      gtk_window_get_position(GTK_WINDOW(n->window), &r.x, &r.y);
      gtk_window_get_size(GTK_WINDOW(n->window), &r.width, &r.height);
    }
    int iw = 0, ih = 0;
    gtk_window_get_size(GTK_WINDOW(n->window), &iw, &ih);
    // GTK sizes are logical; the results are device pixels. An inner size of 800 by 600 at scale 2
    // is reported as 1600 by 1200.
    g.inner_width = iw * g.scale;
    g.inner_height = ih * g.scale;
    g.x = r.x * g.scale;
    g.y = r.y * g.scale;
    g.width = r.width * g.scale;
    g.height = r.height * g.scale;
    return g;
  }
  std::expected<WindowState, std::string> state(std::string_view label) override {
    auto n = gtk::native_window(app_, label);
    if (!n) return std::unexpected(fmt::format("no window labelled {}", label));
    WindowState st;
    st.visible = gtk_widget_get_visible(n->window);
    st.focused = gtk_window_is_active(GTK_WINDOW(n->window));
    st.decorated = gtk_window_get_decorated(GTK_WINDOW(n->window));
    st.resizable = gtk_window_get_resizable(GTK_WINDOW(n->window));
    // Without a GdkWindow the four fields set inside keep the defaults of WindowState.
    if (GdkWindow* gw = gtk_widget_get_window(n->window)) {
      // The state the window's last window-state events left.
      GdkWindowState s = gdk_window_get_state(gw);
      st.maximized = s & GDK_WINDOW_STATE_MAXIMIZED;
      st.minimized = s & GDK_WINDOW_STATE_ICONIFIED;
      st.fullscreen = s & GDK_WINDOW_STATE_FULLSCREEN;
      st.above = s & GDK_WINDOW_STATE_ABOVE;
      // A withdrawn window is not on screen, whatever the widget's visible property says.
      if (s & GDK_WINDOW_STATE_WITHDRAWN) st.visible = false;
    }
    return st;
  }
  std::expected<std::string, std::string> title(std::string_view label) override {
    auto n = gtk::native_window(app_, label);
    if (!n) return std::unexpected(fmt::format("no window labelled {}", label));
    const char* t = gtk_window_get_title(GTK_WINDOW(n->window));
    return std::string(t ? t : "");
  }
  std::expected<void, std::string> set_focusable(std::string_view label, bool on) override {
    return with(label, [&](gtk::NativeWindow n) {
      // The first hint covers focus in general, the second the moment the window is mapped.
      gtk_window_set_accept_focus(GTK_WINDOW(n.window), on);
      gtk_window_set_focus_on_map(GTK_WINDOW(n.window), on);
    });
  }
  std::expected<void, std::string> reload(std::string_view label) override {
    return with(label, [](gtk::NativeWindow n) { webkit_web_view_reload(n.view); });
  }
  std::expected<void, std::string> set_page_hooks(std::string_view label, PageHooks hooks) override {
    return with(label, [&](gtk::NativeWindow n) {
      // Allocated after the lookup has succeeded, so an unknown label leaves nothing to free.
      auto* d = new HookData{std::string(label), std::move(hooks)};
      // Script pop-ups reach the hook too, so the engine hears of every request.
      webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(n.view), TRUE);
      g_signal_connect(n.view, "decide-policy", G_CALLBACK(on_decide_policy), d);
      g_signal_connect(n.view, "permission-request", G_CALLBACK(on_permission), d);
      g_signal_connect(n.view, "web-process-terminated", G_CALLBACK(on_terminated), d);
      // This connection owns d and deletes it when its closure is destroyed; the three above
      // merely borrow it. Disconnecting this one alone would leave them with a dangling pointer.
      g_signal_connect_data(
          n.view, "create", G_CALLBACK(on_create), d, [](gpointer p, GClosure*) { delete static_cast<HookData*>(p); },
          GConnectFlags(0));
    });
  }

 private:
  // Runs f at once, before returning, which is why the callers may capture their arguments by
  // reference. What f does is not checked: success means that the window was found.
  template <class F>
  std::expected<void, std::string> with(std::string_view label, F&& f) {
    auto n = gtk::native_window(app_, label);
    if (!n) return std::unexpected(fmt::format("no window labelled {}", label));
    f(*n);
    return {};
  }
  // Not owned; the app has to outlive the control.
  App& app_;
};

}  // namespace

// Accepts any App. With one from another backend the control is still built, but its methods
// return the unknown-label error.
std::unique_ptr<WindowControl> make_gtk_window_control(App& app) { return std::make_unique<GtkWindowControl>(app); }

}  // namespace mirel
