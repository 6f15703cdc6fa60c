// Windows: creation, the window operations, and the window events raised to the shell.
#include "gtk/gtk_app.hpp"

#include <sys/random.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/util.hpp"

namespace mirel::gtk {
namespace {

// 16 bytes from the kernel's random source, written as 32 lowercase hex digits. getrandom may
// return fewer bytes than asked or be interrupted, so the loop asks for the rest until the buffer
// is full.
std::string random_token() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// CSS takes colour channels as 0 to 255 but alpha as 0 to 1, so only alpha is divided: 128 becomes
// 0.5020. The doubled braces are fmt's escape for literal ones.
std::string background_css(Rgba c) {
  return fmt::format("window {{ background-color: rgba({}, {}, {}, {:.4f}); }}", c.r, c.g, c.b, c.a / 255.0);
}

// The window's own style provider, made on first use.
GtkCssProvider* css_of(GtkWin& w) {
  // The provider is attached once and kept. Loading new data into it replaces its earlier rules,
  // so repeated background changes don't pile up on the window.
  if (!w.css) {
    w.css = detail::adopt_object(gtk_css_provider_new());
    gtk_style_context_add_provider(gtk_widget_get_style_context(w.window), GTK_STYLE_PROVIDER(w.css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  return w.css.get();
}

}  // namespace

// Builds the GTK window, then its webview, then registers both, and only then loads the page and
// shows the window. Both label checks come before any GTK call, so a refused label leaves nothing
// behind. Success means the load was started, not that the page arrived.
std::expected<void, std::string> GtkApp::create_window(const WindowOptions& o) {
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
  // Must be set before create_webview, which writes the token into the global script of local
  // pages.
  w->token = random_token();

  // The window.
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_set_title(win, o.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(o.width), static_cast<int>(o.height));
  // A minimum given for one side only leaves the other at 1: min_width 400 alone gives 400x1.
  if (o.min_width || o.min_height) {
    GdkGeometry g{};
    g.min_width = static_cast<int>(o.min_width.value_or(1));
    g.min_height = static_cast<int>(o.min_height.value_or(1));
    gtk_window_set_geometry_hints(win, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  // A position needs both coordinates; with only one, the window is centred.
  if (o.x && o.y) {
    gtk_window_move(win, static_cast<int>(*o.x), static_cast<int>(*o.y));
  } else {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }
  if (o.resizable) {
    gtk_window_set_resizable(win, TRUE);
  } else {
    // A GtkWindow that is not resizable takes its content's natural size and ignores its
    // default size; the window keeps its size by pinning it instead.
    GdkGeometry g{};
    g.min_width = g.max_width = std::max(1, static_cast<int>(o.width));
    g.min_height = g.max_height = std::max(1, static_cast<int>(o.height));
    // These hints replace any minimum set above, so a 300x200 window with a minimum width of 400
    // is still pinned at 300x200.
    gtk_window_set_geometry_hints(win, nullptr, &g, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  gtk_window_set_decorated(win, o.decorations);
  gtk_window_set_keep_above(win, o.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, o.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, o.skip_taskbar);
  gtk_window_set_focus_on_map(win, o.focus);
  if (o.transparent) {
    gtk_widget_set_app_paintable(w->window, TRUE);
    // The visual has to be chosen before the window is realized, which is why this comes ahead of
    // showing it. A screen with no alpha visual returns null and the window keeps its default one.
    if (GdkVisual* v = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->window)))
      gtk_widget_set_visual(w->window, v);
  }
  // The window paints the background too, so the first frame is right before the page draws.
  std::optional<Rgba> bg = o.background;
  // Transparency wins over a background given in the options.
  if (o.transparent) bg = Rgba{0, 0, 0, 0};
  if (bg) gtk_css_provider_load_from_data(css_of(*w), background_css(*bg).c_str(), -1, nullptr);

  create_webview(*w, o, bg);
  connect_window_signals(*w);

  // The map takes over the unique_ptr, but the GtkWin itself doesn't move, so this pointer and the
  // one given to the signal handlers stay valid until on_destroy erases the entry.
  GtkWin* raw = w.get();
  by_view_[w->view] = raw;
  windows_.emplace(o.label, std::move(w));

  // Hooks run once the window can be found by label and before its page starts loading. raw is
  // used after them, so a hook must not destroy the window.
  for (auto& hook : created_hooks_) hook(*raw);
  webkit_web_view_load_uri(raw->view, o.url.empty() ? "about:blank" : resolve_app_url(o.url).c_str());
  if (o.visible) {
    gtk_widget_show(raw->window);
    if (o.focus) gtk_window_present(GTK_WINDOW(raw->window));
  }
  return {};
}

std::vector<std::string> GtkApp::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

std::expected<void, std::string> GtkApp::show(std::string_view label) {
  return with(label, [](GtkWin& w) { gtk_widget_show(w.window); });
}
std::expected<void, std::string> GtkApp::hide(std::string_view label) {
  return with(label, [](GtkWin& w) { gtk_widget_hide(w.window); });
}
std::expected<void, std::string> GtkApp::set_focus(std::string_view label) {
  return with(label, [](GtkWin& w) { gtk_window_present(GTK_WINDOW(w.window)); });
}
std::expected<void, std::string> GtkApp::minimize(std::string_view label) {
  return with(label, [](GtkWin& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
}
std::expected<void, std::string> GtkApp::unminimize(std::string_view label) {
  return with(label, [](GtkWin& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}
// This is GTK's visible flag, which hide clears and minimizing does not: a minimized window still
// counts as visible.
std::expected<bool, std::string> GtkApp::is_visible(std::string_view label) const {
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  return static_cast<bool>(gtk_widget_get_visible(it->second->window));
}
// Asks first, through the CloseRequested event. Success means the request was made; the handler
// may have kept the window.
std::expected<void, std::string> GtkApp::close(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  request_close(*it->second);
  return {};
}
// Skips CloseRequested, so no handler can prevent it; the cleanup still happens in on_destroy.
std::expected<void, std::string> GtkApp::destroy(std::string_view label) {
  return with(label, [](GtkWin& w) { gtk_widget_destroy(w.window); });
}
std::expected<void, std::string> GtkApp::set_title(std::string_view label, std::string_view title) {
  return with(label, [t = std::string(title)](GtkWin& w) { gtk_window_set_title(GTK_WINDOW(w.window), t.c_str()); });
}
// Colours the view and the window behind it alike, so the window doesn't show another colour where
// the page hasn't drawn. GdkRGBA wants channels from 0 to 1: 51 becomes 0.2.
std::expected<void, std::string> GtkApp::set_background(std::string_view label, Rgba c) {
  return with(label, [c](GtkWin& w) {
    GdkRGBA g{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(w.view, &g);
    gtk_css_provider_load_from_data(css_of(w), background_css(c).c_str(), -1, nullptr);
  });
}

// ---- window events

void GtkApp::connect_window_signals(GtkWin& w) {
  // Every handler gets &w as its data, which is also the key on_destroy uses to disconnect them
  // before w is freed.
  g_signal_connect(w.window, "delete-event", G_CALLBACK(&GtkApp::on_delete), &w);
  g_signal_connect(w.window, "destroy", G_CALLBACK(&GtkApp::on_destroy), &w);
  g_signal_connect(w.window, "focus-in-event", G_CALLBACK(&GtkApp::on_focus_in), &w);
  g_signal_connect(w.window, "focus-out-event", G_CALLBACK(&GtkApp::on_focus_out), &w);
  g_signal_connect(w.window, "configure-event", G_CALLBACK(&GtkApp::on_configure), &w);
  g_signal_connect(w.window, "notify::scale-factor", G_CALLBACK(&GtkApp::on_scale), &w);
}

// Events are dropped when there is no handler or the application is shutting down. ev is not
// const, and a handler answers CloseRequested through its prevent_close pointer.
void GtkApp::fire(WindowEvent& ev) {
  if (window_events_ && !shutting_down_) window_events_(ev);
}

// Shared by close and the window manager's close button. The handler may free w, so the label is
// copied first and w isn't touched after fire. prevent_close points at a local and is valid only
// during the event. If nobody handles the event, prevent stays false and the window closes.
void GtkApp::request_close(GtkWin& w) {
  std::string label = w.label;
  bool prevent = false;
  WindowEvent ev{label, WindowEventKind::CloseRequested};
  ev.prevent_close = &prevent;
  fire(ev);
  if (prevent) return;
  auto it = windows_.find(label);  // the handler may have destroyed it already
  if (it != windows_.end()) gtk_widget_destroy(it->second->window);
}

gboolean GtkApp::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  w->app->request_close(*w);
  return TRUE;  // request_close destroyed the window itself, or kept it
}

// The one place a window leaves the maps, whichever way it was destroyed. Signals are disconnected
// first so none can arrive with a freed w, and what needs w->view or the label runs before the
// erase. Destroyed is fired last, when the label is no longer listed, so it uses the copied label
// and self.
void GtkApp::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  GtkApp* self = w->app;
  std::string label = w->label;
  g_signal_handlers_disconnect_by_data(w->window, w);
  g_signal_handlers_disconnect_by_data(w->view, w);
  self->stop_listening(*w);
  self->by_view_.erase(w->view);
  self->router_.forget(label);
  self->windows_.erase(label);  // frees w with its references
  WindowEvent ev{label, WindowEventKind::Destroyed};
  self->fire(ev);
}

// Returning FALSE here and in on_focus_out lets GTK go on with its own focus handling.
gboolean GtkApp::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  WindowEvent ev{w->label, WindowEventKind::Focused};
  w->app->fire(ev);
  return FALSE;
}

gboolean GtkApp::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  WindowEvent ev{w->label, WindowEventKind::Blurred};
  w->app->fire(ev);
  return FALSE;
}

// GTK sends this for moves and resizes alike, so the last geometry is kept to tell them apart; the
// first one raises both events. Stored values are in GTK's logical units, while events carry
// device pixels: x 100 at scale 2 is reported as 200.
gboolean GtkApp::on_configure(GtkWidget* widget, GdkEventConfigure* e, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  double s = gtk_widget_get_scale_factor(widget);
  bool moved = !w->placed || e->x != w->x || e->y != w->y;
  bool resized = !w->placed || e->width != w->width || e->height != w->height;
  w->x = e->x;
  w->y = e->y;
  w->width = e->width;
  w->height = e->height;
  w->placed = true;
  // Copied before any event, because a Moved handler may destroy the window and free w.
  std::string label = w->label;
  GtkApp* self = w->app;
  if (moved) {
    WindowEvent ev{label, WindowEventKind::Moved, e->x * s, e->y * s, e->width * s, e->height * s};
    self->fire(ev);
  }
  // The label is looked up again so that a window destroyed during Moved gets no Resized.
  if (resized && self->windows_.contains(label)) {
    WindowEvent ev{label, WindowEventKind::Resized, e->x * s, e->y * s, e->width * s, e->height * s};
    self->fire(ev);
  }
  return FALSE;
}

void GtkApp::on_scale(GObject* obj, GParamSpec*, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  WindowEvent ev{w->label, WindowEventKind::ScaleChanged};
  ev.scale = gtk_widget_get_scale_factor(GTK_WIDGET(obj));
  w->app->fire(ev);
}

}  // namespace mirel::gtk
