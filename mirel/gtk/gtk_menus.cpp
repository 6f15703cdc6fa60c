// Menus on the GTK backend: context menus are GtkMenus placed at the pointer's position
// inside the target window's own GDK window (so a title bar or frame never shifts
// them); the application-wide menu is a GtkMenuBar above the content of the windows it
// applies to that have a frame. X11 has no application-wide menu of its own.
#include <mirel/menu.hpp>

#include <gtk/gtk.h>

#include <fmt/format.h>

#include "gtk/gtk_native.hpp"

namespace mirel {
namespace {

// Builds GTK menu widgets from Menu values and shows them as a popup or as a bar inside a window.
// build and item recurse through the menu tree and route activations through on_activate to
// item_activated. The last application menu and its window filter are kept, so set_app_menu covers
// the windows that exist and the creation callback covers later ones; both end in attach_bar.
// kBarBox marks the box that attach_bar inserts, which lets a later call replace the bar instead
// of wrapping the content again.
constexpr const char* kBarBox = "mirel-menubar-box";

class GtkMenus final : public Menus {
 public:
  explicit GtkMenus(App& app) : app_(app) {
    gtk::on_window_created(app_, [this](std::string_view label, const gtk::NativeWindow& n) {
      if (app_menu_ && applies_ && applies_(label)) attach_bar(n);
    });
  }

  // Stores the menu and filter first, because attach_bar reads app_menu_ and windows made later
  // consult both. An empty filter puts the bar on no window, and a label without widgets is passed
  // over.
  std::expected<void, std::string> set_app_menu(Menu menu, std::function<bool(std::string_view)> applies) override {
    app_menu_ = std::move(menu);
    applies_ = std::move(applies);
    for (const auto& label : app_.window_labels()) {
      if (!applies_ || !applies_(label)) continue;
      if (auto n = gtk::native_window(app_, label)) attach_bar(*n);
    }
    return {};
  }

  std::expected<bool, std::string> has_focus(std::string_view label) override {
    auto n = gtk::native_window(app_, label);
    if (!n) return std::unexpected(fmt::format("no window labelled {}", label));
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(n->window)));
  }

  // Checks the window and the pointer before building the menu, so the early returns have no
  // widget to release. Success means that the menu is open; the choice arrives later through
  // on_activate.
  std::expected<void, PopupError> popup(std::string_view label, Menu menu) override {
    using K = PopupError::Kind;
    auto n = gtk::native_window(app_, label);
    if (!n) return std::unexpected(PopupError{K::WindowPosition, fmt::format("no window labelled {}", label)});
    GdkWindow* gw = gtk_widget_get_window(n->window);
    if (!gw || !gtk_widget_get_mapped(n->window))
      return std::unexpected(PopupError{K::WindowPosition, "the window is not shown"});
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::unexpected(PopupError{K::Pointer, "no pointer device"});
    GdkScreen* screen = nullptr;
    gdk_device_get_position(pointer, &screen, nullptr, nullptr);
    if (screen && screen != gdk_window_get_screen(gw))
      return std::unexpected(PopupError{K::Pointer, "the pointer is on another screen"});
    // Coordinates relative to gw, the same window the popup rectangle refers to. A pointer at 120,
    // 80 inside it gives the rectangle {120, 80, 1, 1}, and the menu's top-left corner goes on
    // that rectangle's top-left corner.
    int x = 0, y = 0;
    gdk_window_get_device_position(gw, pointer, &x, &y, nullptr);
    GtkWidget* m = build(menu, false);
    gtk_menu_attach_to_widget(GTK_MENU(m), n->window, nullptr);
    // The menu goes once it closes, after the activated item (if any) has run.
    g_signal_connect(m, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                       // The reference taken for the idle callback keeps the shell valid until it
                       // runs; the g_object_unref at the end drops it.
                       g_idle_add_full(
                           G_PRIORITY_DEFAULT_IDLE,
                           [](gpointer w) {
                             gtk_widget_destroy(GTK_WIDGET(w));
                             return G_SOURCE_REMOVE;
                           },
                           g_object_ref(shell), g_object_unref);
                     }),
                     nullptr);
    // A press of the pointer as the trigger: the menu takes the grab with it.
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    // gdk_event_free drops the event's reference to its window, so the event needs one of its own.
    trigger->button.window = GDK_WINDOW(g_object_ref(gw));
    trigger->button.send_event = TRUE;
    trigger->button.time = gtk_get_current_event_time();
    trigger->button.button = 3;
    trigger->button.x = x;
    trigger->button.y = y;
    gdk_event_set_device(trigger, pointer);
    GdkRectangle at{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(m), gw, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
    gdk_event_free(trigger);
    // GTK leaves the menu hidden when the grab fails, so it is destroyed here and not left waiting
    // for a deactivate.
    if (!gtk_widget_get_visible(m)) {
      gtk_widget_destroy(m);
      return std::unexpected(PopupError{K::Show, "the menu could not take the pointer"});
    }
    return {};
  }

 private:
  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<GtkMenus*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "mirel-id"));
    self->item_activated(id ? id : "");
  }

  // Separators carry neither id nor handler. A submenu entry keeps its id but is not connected, so
  // opening it reports nothing.
  GtkWidget* item(const MenuItem& m) {
    if (m.kind == MenuItem::Kind::Separator) return gtk_separator_menu_item_new();
    GtkWidget* w = gtk_menu_item_new_with_label(m.text.c_str());
    gtk_widget_set_sensitive(w, m.enabled);
    // The widget owns a copy of the id, since the Menu given to popup is gone by the time an item
    // is clicked.
    g_object_set_data_full(G_OBJECT(w), "mirel-id", g_strdup(m.id.c_str()), g_free);
    if (m.kind == MenuItem::Kind::Submenu) {
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build(m.children, false));
    } else {
      g_signal_connect(w, "activate", G_CALLBACK(&GtkMenus::on_activate), this);
    }
    return w;
  }

  GtkWidget* build(const Menu& menu, bool bar) {
    GtkWidget* shell = bar ? gtk_menu_bar_new() : gtk_menu_new();
    for (const auto& m : menu) gtk_menu_shell_append(GTK_MENU_SHELL(shell), item(m));
    // On a GtkMenu this shows the items but not the menu itself, so popup can still tell from the
    // menu's visibility whether it opened.
    gtk_widget_show_all(shell);
    return shell;
  }

  // Puts the menu bar above the window's content, replacing an earlier one.
  void attach_bar(const gtk::NativeWindow& n) {
    if (!gtk_window_get_decorated(GTK_WINDOW(n.window))) return;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(n.window));
    GtkWidget* box = nullptr;
    if (child && g_object_get_data(G_OBJECT(child), kBarBox)) {
      box = child;
      GList* kids = gtk_container_get_children(GTK_CONTAINER(box));
      if (kids && GTK_IS_MENU_BAR(kids->data)) gtk_widget_destroy(GTK_WIDGET(kids->data));
      g_list_free(kids);
    } else {
      box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      g_object_set_data(G_OBJECT(box), kBarBox, GINT_TO_POINTER(1));
      if (child) {
        // Removing the child drops the window's reference, which may be the last; this one keeps
        // the content alive until the box holds it.
        g_object_ref(child);
        gtk_container_remove(GTK_CONTAINER(n.window), child);
        gtk_box_pack_start(GTK_BOX(box), child, TRUE, TRUE, 0);
        g_object_unref(child);
      }
      gtk_container_add(GTK_CONTAINER(n.window), box);
      gtk_widget_show(box);
    }
    GtkWidget* bar = build(*app_menu_, true);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    // pack_start appends, so the new bar sits below the content until it is moved to index 0,
    // which is also where the next call looks for the bar to destroy.
    gtk_box_reorder_child(GTK_BOX(box), bar, 0);
  }

  App& app_;
  std::optional<Menu> app_menu_;
  std::function<bool(std::string_view)> applies_;
};

}  // namespace

std::unique_ptr<Menus> make_gtk_menus(App& app) { return std::make_unique<GtkMenus>(app); }

}  // namespace mirel
