// The tray on the GTK backend: each icon is an org.kde.StatusNotifierItem exported on
// the session bus at an object path of its own, with its menu beside it as
// com.canonical.dbusmenu (libdbusmenu-glib). Icons are registered with the
// StatusNotifierWatcher whenever one owns its name (followed through the bus's name
// changes); an icon counts as shown while the watcher reports a registered host.
//
// A StatusNotifierItem has no double click: a second Activate within the desktop's
// double-click time adds a double click after its click. Everything here runs on the
// main thread (GDBus delivers calls and replies to the main context that made them).
#include <mirel/tray.hpp>

#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <fmt/format.h>

#include "base/glib_ptr.hpp"

namespace mirel {
namespace {

using detail::adopt_object;
using detail::GErrorPtr;
using detail::GObjectPtr;

// Publishes tray icons over D-Bus and turns the calls a desktop makes on them into TrayEvents and
// menu activations. Icons may be added before the bus connection arrives: on_bus exports those
// waiting and on_watcher_appeared registers them, while add does both at once when it can. Whether
// a watcher is present, whether it has a host and whether an icon was accepted are tracked
// separately and joined by update_shown. Asynchronous callbacks hold a weak pointer to alive_, so
// one that arrives after the tray is destroyed only cleans up.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr int kCallTimeoutMs = 5000;

constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

class GtkTray;

// One tray icon with the state its D-Bus object answers from. GDBus holds its address from
// export_icon on, so an Icon must not move; icons_ keeps each by unique_ptr, which lets the vector
// grow.
struct Icon {
  GtkTray* tray = nullptr;
  TrayIconId key = 0;
  TrayIconOptions opts;
  bool item_is_menu = true;
  std::string path, menu_path;
  // 0 means not exported, which emit, register_icon and the destructor test for.
  guint registration = 0;
  bool registered = false;  // accepted by the current watcher
  GObjectPtr<DbusmenuServer> menu_server;
  gint64 last_activate_us = 0;  // the last Activate not yet paired into a double click
};

// Returns an array with one pixmap, or an empty array when the image is missing or has a zero
// side. The empty array is still a valid property value, so callers need no special case.
GVariant* pixmap_variant(const std::optional<Image>& img) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  if (img && img->width && img->height) {
    // ARGB32 in network byte order.
    std::string argb(img->rgba.size(), '\0');
    // Moves alpha from last to first: the RGBA bytes 10 20 30 80 become 80 10 20 30. The bound
    // keeps a partial pixel at the end from being read: with 10 bytes, only the pixels at 0 and 4
    // are converted.
    for (std::size_t i = 0; i + 3 < img->rgba.size(); i += 4) {
      argb[i] = img->rgba[i + 3];
      argb[i + 1] = img->rgba[i];
      argb[i + 2] = img->rgba[i + 1];
      argb[i + 3] = img->rgba[i + 2];
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", static_cast<gint32>(img->width), static_cast<gint32>(img->height), bytes);
  }
  return g_variant_builder_end(&b);
}

// dbusmenu labels mark mnemonics with "_": a literal one is doubled.
std::string dbusmenu_label(std::string_view text) {
  std::string out;
  for (char c : text) {
    // So "save_as" is sent as "save__as" and displayed as "save_as" without a mnemonic.
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

class GtkTray final : public Tray {
 public:
  // Returns before the bus is connected; the rest of the set-up happens in on_bus, which also
  // deletes the weak pointer allocated here.
  GtkTray(App& app, Menus& menus) : app_(app), menus_(menus), alive_(std::make_shared<GtkTray*>(this)) {
    GErrorPtr err;
    node_ = g_dbus_node_info_new_for_xml(kItemXml, err.out());
    // g_error ends the program: the XML is a constant, so a parse failure is a programming mistake
    // and not a condition to recover from.
    if (!node_) g_error("StatusNotifierItem interface: %s", err.message("invalid").c_str());
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &GtkTray::on_bus, new std::weak_ptr<GtkTray*>(alive_));
  }

  ~GtkTray() override {
    // Comes first so that replies still pending find an expired weak pointer. They are not
    // cancelled; they run later and free their own data.
    alive_.reset();
    if (watch_) g_bus_unwatch_name(watch_);
    if (bus_) {
      for (guint s : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_.get(), s);
      // The exported objects hold raw Icon pointers, so they are withdrawn before icons_ is
      // destroyed.
      for (auto& i : icons_)
        if (i->registration) g_dbus_connection_unregister_object(bus_.get(), i->registration);
    }
    g_dbus_node_info_unref(node_);
  }

  // The icon gets its menu server and an empty menu before it is exported, so a host that reads
  // Menu at once finds an object at that path. A failed export discards the icon, though its key
  // is used up. Without a bus yet the call succeeds, and on_bus does the export.
  std::expected<TrayIconId, std::string> add(TrayIconOptions opts) override {
    auto icon = std::make_unique<Icon>();
    icon->tray = this;
    icon->key = next_key_++;
    icon->opts = std::move(opts);
    // The key makes the path unique: key 3 gives a path ending in /3 and a menu at /3/Menu.
    icon->path = fmt::format("/org/dravik/StatusNotifierItem/{}", icon->key);
    icon->menu_path = icon->path + "/Menu";
    icon->menu_server = adopt_object(dbusmenu_server_new(icon->menu_path.c_str()));
    set_root(*icon, {});
    if (bus_) {
      if (auto r = export_icon(*icon); !r) return std::unexpected(r.error());
    }
    // Taken before the move, which leaves icon null; the Icon itself stays where it is on the
    // heap.
    Icon& raw = *icon;
    icons_.push_back(std::move(icon));
    if (bus_ && watcher_present_) register_icon(raw);
    return raw.key;
  }

  // add does not reject an id already in use; the icon added first is the one found.
  std::optional<TrayIconId> find(std::string_view id) const override {
    for (auto& i : icons_)
      if (i->opts.id == id) return i->key;
    return std::nullopt;
  }

  std::expected<void, std::string> set_image(TrayIconId key, std::optional<Image> image) override {
    Icon* i = icon(key);
    if (!i) return std::unexpected(std::string("no such tray icon"));
    i->opts.image = std::move(image);
    emit(*i, "NewIcon");
    return {};
  }

  std::expected<void, std::string> set_tooltip(TrayIconId key, std::string text) override {
    Icon* i = icon(key);
    if (!i) return std::unexpected(std::string("no such tray icon"));
    i->opts.tooltip = std::move(text);
    emit(*i, "NewToolTip");
    return {};
  }

  // Replaces the whole menu. The dbusmenu server announces the new layout itself, so nothing is
  // emitted here as it is for the image and the tooltip.
  std::expected<void, std::string> set_menu(TrayIconId key, Menu menu) override {
    Icon* i = icon(key);
    if (!i) return std::unexpected(std::string("no such tray icon"));
    set_root(*i, menu);
    return {};
  }

  std::expected<void, std::string> set_menu_on_left_click(TrayIconId key, bool on) override {
    Icon* i = icon(key);
    if (!i) return std::unexpected(std::string("no such tray icon"));
    i->item_is_menu = on;
    return {};
  }

  // A missing icon and one that fails to decode give the same empty result.
  std::optional<Image> default_image() const override {
    if (app_.config().icon_png.empty()) return std::nullopt;
    auto img = decode_image(app_.config().icon_png);
    if (!img) return std::nullopt;
    return std::move(*img);
  }

  bool shown() const override { return shown_.load(); }

 private:
  Icon* icon(TrayIconId key) {
    for (auto& i : icons_)
      if (i->key == key) return i.get();
    return nullptr;
  }

  // ---- the menu

  static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
    auto* tray = static_cast<GtkTray*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "mirel-id"));
    // Goes through the Menus object, so tray items are reported by id in the same way as items of
    // window menus.
    tray->menus_.item_activated(id ? id : "");
  }

  // Returns a new reference, which the caller drops after appending the item because the parent
  // takes its own. Submenus recurse, and a submenu entry is not connected, so its activation is
  // not reported.
  DbusmenuMenuitem* menu_item(const MenuItem& m) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (m.kind == MenuItem::Kind::Separator) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
      return item;
    }
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, dbusmenu_label(m.text).c_str());
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, m.enabled);
    g_object_set_data_full(G_OBJECT(item), "mirel-id", g_strdup(m.id.c_str()), g_free);
    if (m.kind == MenuItem::Kind::Submenu) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY, "submenu");
      for (const auto& c : m.children) {
        DbusmenuMenuitem* child = menu_item(c);
        dbusmenu_menuitem_child_append(item, child);
        g_object_unref(child);
      }
    } else {
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&GtkTray::on_item_activated), this);
    }
    return item;
  }

  // The root itself is not displayed; its children are the top-level items. The server keeps its
  // own reference to the root, so the one held here is dropped. An empty menu gives a root without
  // children.
  void set_root(Icon& i, const Menu& menu) {
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const auto& m : menu) {
      DbusmenuMenuitem* item = menu_item(m);
      dbusmenu_menuitem_child_append(root, item);
      g_object_unref(item);
    }
    dbusmenu_server_set_root(i.menu_server.get(), root);
    g_object_unref(root);
  }

  // ---- the item on the bus

  std::expected<void, std::string> export_icon(Icon& i) {
    static const GDBusInterfaceVTable vtable = {&GtkTray::on_method, &GtkTray::on_get_property, nullptr, {}};
    GErrorPtr err;
    i.registration = g_dbus_connection_register_object(bus_.get(), i.path.c_str(), node_->interfaces[0], &vtable, &i,
                                                       nullptr, err.out());
    if (!i.registration) return std::unexpected(err.message("the status icon could not be exported"));
    return {};
  }

  // The signal carries no value: a host responds by reading the property, so callers store the new
  // value first. Before the export it does nothing, as a host that comes later reads the current
  // values anyway.
  void emit(Icon& i, const char* signal) {
    if (!bus_ || !i.registration) return;
    g_dbus_connection_emit_signal(bus_.get(), nullptr, i.path.c_str(), kItemInterface, signal, nullptr, nullptr);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError**, gpointer data) {
    auto* i = static_cast<Icon*>(data);
    std::string_view p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(i->opts.id.c_str());
    if (p == "Title") return g_variant_new_string(i->opts.title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return pixmap_variant(i->opts.image);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmap_variant(std::nullopt);
    if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName")
      return g_variant_new_string("");
    // The tooltip text goes into the title field; the icon and the description stay empty.
    if (p == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", pixmap_variant(std::nullopt), i->opts.tooltip.c_str(), "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(i->item_is_menu);
    if (p == "Menu") return g_variant_new_object_path(i->menu_path.c_str());
    return nullptr;
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* inv, gpointer data) {
    auto* i = static_cast<Icon*>(data);
    // Replies before the handler runs, so a slow handler does not keep the desktop waiting.
    g_dbus_method_invocation_return_value(inv, nullptr);
    std::string_view m = method;
    std::vector<TrayEvent> events;
    if (m == "Activate") {
      events.push_back({TrayEvent::Kind::Click, MouseButton::Left, true});
      gint64 now = g_get_monotonic_time();
      int double_ms = 400;
      if (GtkSettings* s = gtk_settings_get_default()) g_object_get(s, "gtk-double-click-time", &double_ms, nullptr);
      // With a limit of 400 ms, Activates at 1000, 1300 and 1500 ms give a click, a click with a
      // double click, and a click. The second resets the stored time to 0, so the third has no
      // partner although it comes only 200 ms later.
      if (i->last_activate_us && now - i->last_activate_us <= gint64{double_ms} * 1000) {
        events.push_back({TrayEvent::Kind::DoubleClick, MouseButton::Left, true});
        i->last_activate_us = 0;  // a third click starts a new pair
      } else {
        i->last_activate_us = now;
      }
    } else if (m == "SecondaryActivate") {
      events.push_back({TrayEvent::Kind::Click, MouseButton::Middle, true});
    } else if (m == "ContextMenu") {
      events.push_back({TrayEvent::Kind::Click, MouseButton::Right, true});
    }
    auto handler = i->opts.on_event;  // a handler may replace the options
    if (handler)
      for (auto& e : events) handler(e);
  }

  // ---- the watcher

  static GtkTray* self_of(gpointer data) {
    // alive_ points at a cell holding the tray's address. The lock ends on return, which is enough
    // because callbacks and destruction share the main thread.
    auto* weak = static_cast<std::weak_ptr<GtkTray*>*>(data);
    auto alive = weak->lock();
    return alive ? *alive : nullptr;
  }

  static void on_bus(GObject*, GAsyncResult* res, gpointer data) {
    GErrorPtr err;
    GDBusConnection* conn = g_bus_get_finish(res, err.out());
    GtkTray* self = self_of(data);
    // g_bus_get calls back once, so the weak pointer is freed here for every outcome, after self
    // has been read from it.
    delete static_cast<std::weak_ptr<GtkTray*>*>(data);
    if (!conn) return;  // no session bus: icons exist, nothing shows them
    if (!self) {
      g_object_unref(conn);
      return;
    }
    self->bus_ = adopt_object(conn);
    // The export comes before the watch because register_icon skips an icon that is not exported.
    // An icon whose export fails stays in the list but is not registered.
    for (auto& i : self->icons_) (void)self->export_icon(*i);
    auto* weak = new std::weak_ptr<GtkTray*>(self->alive_);
    // The watch also reports the name's present state, so a watcher already running reaches
    // on_watcher_appeared without a change of owner.
    self->watch_ = g_bus_watch_name_on_connection(conn, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  &GtkTray::on_watcher_appeared, &GtkTray::on_watcher_vanished, weak,
                                                  [](gpointer p) { delete static_cast<std::weak_ptr<GtkTray*>*>(p); });
    for (const char* sig : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
      self->subscriptions_.push_back(g_dbus_connection_signal_subscribe(
          conn, kWatcherName, kWatcherName, sig, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          &GtkTray::on_host_signal, new std::weak_ptr<GtkTray*>(self->alive_),
          [](gpointer p) { delete static_cast<std::weak_ptr<GtkTray*>*>(p); }));
    }
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    GtkTray* self = self_of(data);
    if (!self) return;
    self->watcher_present_ = true;
    self->query_host();
    // A watcher that has just started knows none of the items, so the icons accepted by an earlier
    // one are registered again too.
    for (auto& i : self->icons_) self->register_icon(*i);
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    GtkTray* self = self_of(data);
    if (!self) return;
    // The host and the acceptances belonged to the watcher that left, so they are cleared with it.
    // The exported objects stay, ready for the next one.
    self->watcher_present_ = false;
    self->host_registered_ = false;
    for (auto& i : self->icons_) i->registered = false;
    self->update_shown();
  }

  static void on_host_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                             gpointer data) {
    // Both signals lead to a fresh query, since one host leaving does not mean that none is left.
    if (GtkTray* self = self_of(data)) self->query_host();
  }

  // Data for one call to the watcher. The icon is named by key and not by pointer, so
  // on_registered looks it up afresh when the reply comes.
  struct Pending {
    std::weak_ptr<GtkTray*> tray;
    TrayIconId key;
  };

  void query_host() {
    // The Pending gets key 0, which belongs to no icon because next_key_ starts at 1;
    // on_host_answer does not read it.
    g_dbus_connection_call(bus_.get(), kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &GtkTray::on_host_answer,
                           new Pending{alive_, 0});
  }

  static void on_host_answer(GObject* src, GAsyncResult* res, gpointer data) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(data));
    GErrorPtr err;
    GVariant* out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, err.out());
    auto alive = p->tray.lock();
    bool host = false;
    if (out) {
      GVariant* v = nullptr;
      g_variant_get(out, "(v)", &v);
      // A failed call, or a value that is not a boolean, counts as no host.
      if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) host = g_variant_get_boolean(v);
      if (v) g_variant_unref(v);
      g_variant_unref(out);
    }
    if (!alive) return;
    GtkTray* self = *alive;
    // The watcher may have vanished while the call was under way; a late yes must not bring the
    // host back.
    self->host_registered_ = self->watcher_present_ && host;
    self->update_shown();
  }

  void register_icon(Icon& i) {
    if (!i.registration) return;
    g_dbus_connection_call(bus_.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", i.path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                           nullptr, &GtkTray::on_registered, new Pending{alive_, i.key});
  }

  static void on_registered(GObject* src, GAsyncResult* res, gpointer data) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(data));
    GErrorPtr err;
    GVariant* out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, err.out());
    if (out) g_variant_unref(out);
    auto alive = p->tray.lock();
    if (!alive) return;
    GtkTray* self = *alive;
    // out has been released above and is only compared with null here. A failed call leaves the
    // icon marked as not accepted.
    if (Icon* i = self->icon(p->key)) i->registered = out != nullptr && self->watcher_present_;
    self->update_shown();
  }

  void update_shown() {
    // One accepted icon is enough, but a watcher and a host are needed as well: with an accepted
    // icon and no host nothing draws it, so the result is false.
    bool any = false;
    for (auto& i : icons_) any = any || i->registered;
    shown_ = watcher_present_ && host_registered_ && any;
  }

  App& app_;
  Menus& menus_;
  std::shared_ptr<GtkTray*> alive_;  // weakly held by every pending callback
  GDBusNodeInfo* node_ = nullptr;
  GObjectPtr<GDBusConnection> bus_;
  guint watch_ = 0;
  std::vector<guint> subscriptions_;
  std::vector<std::unique_ptr<Icon>> icons_;
  TrayIconId next_key_ = 1;
  bool watcher_present_ = false;
  bool host_registered_ = false;
  // Written by update_shown; being atomic, it can be read through shown() from another thread.
  std::atomic<bool> shown_{false};
};

}  // namespace

std::unique_ptr<Tray> make_gtk_tray(App& app, Menus& menus) { return std::make_unique<GtkTray>(app, menus); }

}  // namespace mirel
