/*
 * Watches logind over a private system bus connection and turns its sleep and lock signals into
 * events. Monitor::run() blocks its thread in a main loop on the monitor's own context, and the
 * work moves on from callback to callback: connect, subscribe to sleep, look up the session,
 * subscribe to it, report ready. The callbacks share one RunState. A failed connection quits the
 * loop and becomes the result of run(), while a missing session costs only the lock events.
 */
#include <mirel/power.hpp>

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <vector>

#include <mirel/paths.hpp>

#include "base/glib_ptr.hpp"

namespace mirel::power {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerIface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionIface = "org.freedesktop.login1.Session";

// The state of one run(). Callbacks hold a reference of their own, so a late
// callback after run() has returned finds `finished` set and does nothing.
struct RunState {
  GMainLoop* loop = nullptr;  // the monitor's
  // Aborts the pending connect on a timeout, and calls still under way when the run ends.
  detail::GObjectPtr<GCancellable> cancel;
  detail::GObjectPtr<GDBusConnection> conn;
  std::function<void(Event)> on_event;
  std::function<void(bool)> on_ready;
  int call_timeout_ms = 5000;
  std::optional<std::string> error;
  std::vector<guint> subscriptions;
  gulong closed_handler = 0;
  // A timeout reaches on_connected as a plain cancellation error; this flag lets it report the
  // real cause.
  bool connect_timed_out = false;
  bool finished = false;

  // The first error is kept, since later ones are often its consequences. Needs `loop` to be set.
  void fail(std::string text) {
    if (!error) error = std::move(text);
    g_main_loop_quit(loop);
  }
};

using StateRef = std::shared_ptr<RunState>;

// A heap copy of the reference for GLib's user data; freed by the callback.
gpointer hold(const StateRef& s) { return new StateRef(s); }
// For callbacks that run once. The copy is made before the heap cell is deleted, so the state
// lives until the callback ends, even when this was the last reference. Calling it twice on one
// pointer would delete twice.
StateRef take(gpointer p) {
  auto* r = static_cast<StateRef*>(p);
  StateRef s = *r;
  delete r;
  return s;
}
// For signal subscriptions, whose callback may run many times: GDBus calls this once the
// subscription has gone, so the handlers themselves only borrow the pointer.
void free_ref(gpointer p) { delete static_cast<StateRef*>(p); }

void on_sleep_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                     gpointer user) {
  auto& s = *static_cast<StateRef*>(user);
  // g_variant_get needs a value of exactly the format's type, so a signal with other arguments is
  // dropped first.
  if (s->finished || !g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
  gboolean start = FALSE;
  g_variant_get(params, "(b)", &start);
  // logind sends true just before the system sleeps and false after it wakes.
  s->on_event(start ? Event::Suspend : Event::Resume);
}

void on_session_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant*,
                       gpointer user) {
  auto& s = *static_cast<StateRef*>(user);
  if (s->finished || !member) return;
  std::string_view m(member);
  if (m == "Lock") s->on_event(Event::LockScreen);
  else if (m == "Unlock") s->on_event(Event::UnlockScreen);
}

// Reached at most once per run: from watch_session() when a lookup succeeds, or from
// without_session() when the last one fails.
void ready(const StateRef& s, bool session_found) {
  if (s->on_ready) s->on_ready(session_found);
}

void watch_session(const StateRef& s, const char* path) {
  // Signals count only from the current owner of logind's name: GDBus matches the
  // sender against that name's owner, not against whoever claims it.
  guint id = g_dbus_connection_signal_subscribe(s->conn.get(), kLogind, kSessionIface, nullptr, path, nullptr,
                                                G_DBUS_SIGNAL_FLAGS_NONE, on_session_signal, hold(s), free_ref);
  s->subscriptions.push_back(id);
  ready(s, true);
}

// The answer of a session lookup: watch the session it names, or, when there is none,
// run `otherwise`. A monitor that finished meanwhile drops the answer.
void on_session_lookup(GObject* src, GAsyncResult* res, const StateRef& s, void (*otherwise)(const StateRef&)) {
  detail::GErrorPtr err;
  // The result is null for an error reply, a timed-out call and a cancelled one alike.
  auto v = detail::GVariantPtr::adopt(g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, err.out()));
  if (s->finished || !v) {
    if (!s->finished) otherwise(s);
    return;
  }
  const char* path = nullptr;
  // "&o" lends a pointer into v instead of copying, so path may be used only while v lives.
  g_variant_get(v.get(), "(&o)", &path);
  watch_session(s, path);
}

// No session of ours: suspend and resume only.
void without_session(const StateRef& s) { ready(s, false); }

void on_session_by_pid(GObject* src, GAsyncResult* res, gpointer user) {
  on_session_lookup(src, res, take(user), without_session);
}

void find_session_by_pid(const StateRef& s) {
  g_dbus_connection_call(s->conn.get(), kLogind, kManagerPath, kManagerIface, "GetSessionByPID",
                         g_variant_new("(u)", static_cast<guint32>(::getpid())), G_VARIANT_TYPE("(o)"),
                         G_DBUS_CALL_FLAGS_NONE, s->call_timeout_ms, s->cancel.get(), on_session_by_pid, hold(s));
}

// First link of the lookup chain: a session id that logind does not know leads to the lookup by
// process id, and a failure there to without_session().
void on_session_by_id(GObject* src, GAsyncResult* res, gpointer user) {
  on_session_lookup(src, res, take(user), find_session_by_pid);
}

// Gets a bare pointer, not a held reference. That works because run() disconnects this handler
// before it lets go of its own reference.
void on_closed(GDBusConnection*, gboolean, GError* err, gpointer user) {
  auto* s = static_cast<RunState*>(user);
  if (s->finished) return;
  s->fail(std::string("system bus connection closed") + (err && err->message ? std::string(": ") + err->message : ""));
}

void on_connected(GObject*, GAsyncResult* res, gpointer user) {
  StateRef s = take(user);
  detail::GErrorPtr err;
  auto owned = detail::adopt_object(g_dbus_connection_new_for_address_finish(res, err.out()));
  if (s->finished) {
    // The connect succeeded after the run had ended. RunState never received this connection, so
    // it has to be closed here.
    if (owned) g_dbus_connection_close_sync(owned.get(), nullptr, nullptr);
    return;
  }
  if (!owned) {
    std::string text = err.message("cannot connect to the system bus");
    s->fail(s->connect_timed_out ? "connecting to the system bus timed out" : text);
    return;
  }
  s->conn = std::move(owned);
  GDBusConnection* conn = s->conn.get();
  // With exit-on-close set, losing the bus would end the whole process. Switched off, the loss
  // arrives in on_closed and becomes an error of the run.
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  s->closed_handler = g_signal_connect(conn, "closed", G_CALLBACK(on_closed), s.get());

  guint id = g_dbus_connection_signal_subscribe(conn, kLogind, kManagerIface, "PrepareForSleep", kManagerPath, nullptr,
                                                G_DBUS_SIGNAL_FLAGS_NONE, on_sleep_signal, hold(s), free_ref);
  s->subscriptions.push_back(id);

  auto session_id = paths::env_text("XDG_SESSION_ID");
  if (session_id && !session_id->empty()) {
    g_dbus_connection_call(conn, kLogind, kManagerPath, kManagerIface, "GetSession",
                           g_variant_new("(s)", session_id->c_str()), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                           s->call_timeout_ms, s->cancel.get(), on_session_by_id, hold(s));
  } else {
    find_session_by_pid(s);
  }
}

// Limits the connect step only; once conn is set it does nothing. Cancelling makes the pending
// connect finish with an error, and on_connected then quits the loop.
gboolean on_connect_timeout(gpointer user) {
  auto* s = static_cast<RunState*>(user);
  if (!s->conn) {
    s->connect_timed_out = true;
    g_cancellable_cancel(s->cancel.get());
  }
  return G_SOURCE_REMOVE;
}

gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

struct Monitor::Impl {
  Options opts;
  // Must stay declared before loop, whose initializer uses it.
  detail::GMainContextPtr ctx = detail::GMainContextPtr::adopt(g_main_context_new());
  detail::GMainLoopPtr loop = detail::GMainLoopPtr::adopt(g_main_loop_new(ctx.get(), FALSE));
  // Never cleared again, so a stopped monitor stays stopped and a later run() returns at once
  // without an error.
  std::atomic<bool> stop_requested{false};
};

Monitor::Monitor(Options opts) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(opts); }
Monitor::~Monitor() = default;

void Monitor::stop() {
  // Set before the source is attached, because the loop may quit right after that and run() then
  // reads the flag to tell a stop from a failure.
  impl_->stop_requested = true;
  // A source attached to the context quits the loop whenever it runs, so a stop that
  // comes before the loop has started is not lost.
  auto src = detail::GSourcePtr::adopt(g_idle_source_new());
  g_source_set_callback(src.get(), quit_loop, impl_->loop.get(), nullptr);
  g_source_attach(src.get(), impl_->ctx.get());
}

std::expected<void, std::string> Monitor::run(std::function<void(Event)> on_event) {
  if (impl_->stop_requested) return {};
  // GDBus delivers results and signals to the context that is the thread's default when a call is
  // made. Without this push before the connect, they would go to a context that this loop does not
  // run. The matching pop is at the end.
  g_main_context_push_thread_default(impl_->ctx.get());

  auto s = std::make_shared<RunState>();
  s->loop = impl_->loop.get();
  s->cancel = detail::adopt_object(g_cancellable_new());
  s->on_event = std::move(on_event);
  s->on_ready = impl_->opts.on_ready;
  s->call_timeout_ms = static_cast<int>(impl_->opts.call_timeout.count());

  detail::GSourcePtr timeout;
  detail::GErrorPtr err;
  detail::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, err.out()));
  if (!address) {
    s->error = err.message("no system bus address");
  } else {
    timeout = detail::GSourcePtr::adopt(g_timeout_source_new(static_cast<guint>(impl_->opts.connect_timeout.count())));
    // The bare pointer is good for as long as s lives here, and the source is destroyed during
    // wind-down, before s goes.
    g_source_set_callback(timeout.get(), on_connect_timeout, s.get(), nullptr);
    g_source_attach(timeout.get(), impl_->ctx.get());
    g_dbus_connection_new_for_address(address.get(),
                                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, s->cancel.get(), on_connected, hold(s));
    // Blocks until stop() or RunState::fail() quits the loop.
    g_main_loop_run(impl_->loop.get());
  }

  // Wind down: nothing of this run reaches on_event from here on.
  s->finished = true;
  g_cancellable_cancel(s->cancel.get());
  if (timeout) g_source_destroy(timeout.get());
  timeout.reset();
  if (s->conn) {
    // Unsubscribing and disconnecting come before the close, so that closing our own connection is
    // not reported as a lost bus.
    for (guint id : s->subscriptions) g_dbus_connection_signal_unsubscribe(s->conn.get(), id);
    g_signal_handler_disconnect(s->conn.get(), s->closed_handler);
    g_dbus_connection_close_sync(s->conn.get(), nullptr, nullptr);
    s->conn.reset();
  }
  // Let cancelled calls and released subscriptions finish their callbacks.
  for (int i = 0; i < 100 && g_main_context_iteration(impl_->ctx.get(), FALSE); ++i) {
  }
  s->cancel.reset();
  g_main_context_pop_thread_default(impl_->ctx.get());

  // A requested stop wins over an error that came up meanwhile.
  if (s->error && !impl_->stop_requested) return std::unexpected(*s->error);
  return {};
}

}  // namespace mirel::power
