// Shell operations on the GTK backend. Opening goes through GIO's default handler for
// the file's type or the address's scheme (mimeapps.list), asynchronously, given up
// after a time-out. Revealing asks the file manager over D-Bus
// (org.freedesktop.FileManager1.ShowItems) and opens the parent folder when no file
// manager answers. The trash is GIO's (the XDG trash), which never deletes for good.
#include <mirel/shell_ops.hpp>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "base/glib_ptr.hpp"

namespace mirel {
namespace {

using detail::GErrorPtr;

// Turns paths and addresses into asynchronous launches or D-Bus requests and reports each outcome
// through a done callback. launch_default is the shared end point: open_path and open_uri go
// straight to it, while reveal passes through on_reveal_bus and on_shown and reaches it only as a
// fallback. A heap-allocated Launch or Reveal holds the callback while a request is pending and is
// freed by the last callback that uses it. Trashing stands apart: it is synchronous and returns
// its result directly.
constexpr int kCallTimeoutMs = 5000;
constexpr guint kLaunchTimeoutMs = 10000;

struct Launch {
  ShellOps::Done done;
  GCancellable* cancel = g_cancellable_new();
  guint timer = 0;
  ~Launch() { g_object_unref(cancel); }
};

void on_launched(GObject*, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Launch> l(static_cast<Launch*>(data));
  // The timer holds a raw pointer to this Launch, so it must go before the Launch is freed on
  // return.
  if (l->timer) g_source_remove(l->timer);
  GErrorPtr err;
  if (g_app_info_launch_default_for_uri_finish(res, err.out())) return l->done({});
  if (g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return l->done(std::unexpected(std::string("the default handler did not start in time")));
  l->done(std::unexpected(err.message("no default handler")));
}

void launch_default(const std::string& uri, ShellOps::Done done) {
  auto* l = new Launch{std::move(done)};
  l->timer = g_timeout_add(
      kLaunchTimeoutMs,
      [](gpointer p) {
        auto* launch = static_cast<Launch*>(p);
        // Cleared because returning G_SOURCE_REMOVE ends the source; on_launched would otherwise
        // remove an id that no longer exists. The cancelled launch still completes through
        // on_launched, which reports the time-out and frees the Launch.
        launch->timer = 0;
        g_cancellable_cancel(launch->cancel);
        return G_SOURCE_REMOVE;
      },
      l);
  GdkDisplay* d = gdk_display_get_default();
  GdkAppLaunchContext* ctx = d ? gdk_display_get_app_launch_context(d) : nullptr;
  g_app_info_launch_default_for_uri_async(uri.c_str(), ctx ? G_APP_LAUNCH_CONTEXT(ctx) : nullptr, l->cancel,
                                          &on_launched, l);
  if (ctx) g_object_unref(ctx);
}

std::string file_uri(const std::string& path) {
  GFile* f = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(f);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(f);
  return out;
}

struct Reveal {
  std::string path;
  ShellOps::Done done;
};

// Owns the Reveal in both of its uses: as the reply handler of ShowItems, and when on_reveal_bus
// calls it directly with a null src and res because there is no bus.
void on_shown(GObject* src, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Reveal> r(static_cast<Reveal*>(data));
  GErrorPtr err;
  GVariant* out = src ? g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, err.out()) : nullptr;
  if (out) {
    g_variant_unref(out);
    return r->done({});
  }
  // No file manager on the bus (or it failed): the folder itself, with the default handler.
  GFile* f = g_file_new_for_path(r->path.c_str());
  GFile* parent = g_file_get_parent(f);
  g_object_unref(f);
  // The root folder has no parent, so a reveal of / that no file manager answered ends here.
  if (!parent) return r->done(std::unexpected(std::string("the item has no parent folder")));
  gchar* uri = g_file_get_uri(parent);
  g_object_unref(parent);
  std::string folder = uri;
  g_free(uri);
  launch_default(folder, std::move(r->done));
}

void on_reveal_bus(GObject*, GAsyncResult* res, gpointer data) {
  GErrorPtr err;
  GDBusConnection* bus = g_bus_get_finish(res, err.out());
  if (!bus) return on_shown(nullptr, nullptr, data);
  auto* r = static_cast<Reveal*>(data);
  const gchar* uris[] = {nullptr, nullptr};
  std::string uri = file_uri(r->path);
  uris[0] = uri.c_str();
  // The "^as" part copies the null-terminated array into the message, so uris and uri may go out
  // of scope before the reply. Ownership of r passes to on_shown.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &on_shown, r);
  g_object_unref(bus);
}

class GtkShellOps final : public ShellOps {
 public:
  explicit GtkShellOps(App& app) : app_(app) {}

  void open_path(std::string path, Done done) override {
    if (path.empty()) return done(std::unexpected(std::string("empty path")));
    // The path is handed on as a C string, which ends at the first NUL: /tmp/a followed by a NUL
    // and more text would open /tmp/a instead.
    if (path.find('\0') != std::string::npos) return done(std::unexpected(std::string("invalid path")));
    launch_default(file_uri(path), std::move(done));
  }

  void open_uri(std::string uri, Done done) override {
    if (uri.find('\0') != std::string::npos) return done(std::unexpected(std::string("invalid address")));
    launch_default(uri, std::move(done));
  }

  void reveal(std::string path, Done done) override {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &on_reveal_bus, new Reveal{std::move(path), std::move(done)});
  }

  std::expected<void, std::string> trash(const std::string& path) override {
    GFile* f = g_file_new_for_path(path.c_str());
    GErrorPtr err;
    bool ok = g_file_trash(f, nullptr, err.out());
    g_object_unref(f);
    if (!ok) return std::unexpected(err.message("the item could not be moved to the trash"));
    return {};
  }

 private:
  App& app_;
};

}  // namespace

std::unique_ptr<ShellOps> make_gtk_shell_ops(App& app) { return std::make_unique<GtkShellOps>(app); }

}  // namespace mirel
