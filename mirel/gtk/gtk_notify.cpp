// Notifications on the GTK backend: org.freedesktop.Notifications on the session bus,
// asked for its capabilities first (a server that reads body markup gets the body
// escaped), then Notify. Both calls are asynchronous with a time-out; the outcome
// comes back on the main thread.
#include <mirel/notify.hpp>

#include <gtk/gtk.h>

#include "base/glib_ptr.hpp"

namespace mirel {
namespace {

using detail::GErrorPtr;

// Sends a notification through a chain of asynchronous D-Bus calls: on_bus gets the connection,
// on_capabilities learns whether markup is read, notify sends the message and on_notified ends the
// chain. A heap-allocated Job carries the notification and the done callback; each step takes it
// into a unique_ptr and releases it only into the next call. The first failure reports through
// done and frees the Job, so done runs once per chain. The work area lookup is separate and
// synchronous.
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 5000;

struct Job {
  Notification n;
  Notifier::Done done;
  GDBusConnection* bus = nullptr;  // owned once the bus is known
  ~Job() {
    if (bus) g_object_unref(bus);
  }
  void fail(const GErrorPtr& err, const char* fallback) { done(std::unexpected(err.message(fallback))); }
};

void on_notified(GObject* src, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  GErrorPtr err;
  GVariant* out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, err.out());
  if (!out) return job->fail(err, "the notification server did not answer");
  g_variant_unref(out);
  job->done({});
}

void notify(std::unique_ptr<Job> job, bool markup) {
  const Notification& n = job->n;
  std::string body = n.body;
  // With markup, "a < b" is sent as "a &lt; b". A server that does not read markup would show the
  // entity literally, so it gets the body unchanged.
  if (markup) {
    gchar* escaped = g_markup_escape_text(n.body.data(), static_cast<gssize>(n.body.size()));
    body = escaped;
    g_free(escaped);
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (n.silent) g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  if (!n.image_path.empty())
    g_variant_builder_add(&hints, "{sv}", "image-path", g_variant_new_string(n.image_path.c_str()));
  // The id 0 asks for a new notification instead of replacing one. A time-out of 0 means that it
  // never expires, and -1 leaves the choice to the server. The strings are copied into the variant
  // and the builder is used up, so the locals need not last until the reply.
  GVariant* args = g_variant_new("(susss@asa{sv}i)", n.app_name.c_str(), 0u, "", n.title.c_str(), body.c_str(),
                                 g_variant_new_strv(nullptr, 0), &hints, n.never_expire ? 0 : -1);
  // Read before the call, because arguments are evaluated in no fixed order and job.release() in
  // the same call leaves job null.
  GDBusConnection* bus = job->bus;
  g_dbus_connection_call(bus, kName, kPath, kName, "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                         kCallTimeoutMs, nullptr, &on_notified, job.release());
}

void on_capabilities(GObject* src, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  GErrorPtr err;
  GVariant* out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, err.out());
  if (!out) return job->fail(err, "the notification server did not answer");
  bool markup = false;
  GVariantIter* it = nullptr;
  g_variant_get(out, "(as)", &it);
  const gchar* cap = nullptr;
  // The "&s" format borrows each string from out, so out must stay referenced until the loop has
  // ended.
  while (g_variant_iter_loop(it, "&s", &cap))
    if (std::string_view(cap) == "body-markup") markup = true;
  g_variant_iter_free(it);
  g_variant_unref(out);
  notify(std::move(job), markup);
}

void on_bus(GObject*, GAsyncResult* res, gpointer data) {
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  GErrorPtr err;
  job->bus = g_bus_get_finish(res, err.out());
  if (!job->bus) return job->fail(err, "no session bus");
  GDBusConnection* bus = job->bus;
  g_dbus_connection_call(bus, kName, kPath, kName, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                         G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &on_capabilities, job.release());
}

class GtkNotifier final : public Notifier {
 public:
  explicit GtkNotifier(App& app) : app_(app) {}

  void show(Notification n, Done done) override {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &on_bus, new Job{std::move(n), std::move(done)});
  }

  // The work area comes from GDK here; it moves to the displays facility once that
  // offers the primary monitor.
  std::optional<Area> primary_work_area() override {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return std::nullopt;
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    // GDK may name no primary monitor, as is usual on Wayland; the first monitor then stands in.
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) return std::nullopt;
    GdkRectangle r{};
    gdk_monitor_get_workarea(m, &r);
    // An empty rectangle counts as no answer, so a returned area has a positive size.
    if (r.width <= 0 || r.height <= 0) return std::nullopt;
    return Area{static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width),
                static_cast<double>(r.height)};
  }

 private:
  App& app_;
};

}  // namespace

std::unique_ptr<Notifier> make_gtk_notifier(App& app) { return std::make_unique<GtkNotifier>(app); }

}  // namespace mirel
