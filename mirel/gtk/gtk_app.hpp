// The real backend: GTK 3 windows, each holding one WebKitGTK webview. The class is
// declared here and defined by concern: the application and its main loop (app.cpp),
// windows and their events (windows.cpp), webviews and web contexts (webviews.cpp),
// URI schemes (schemes.cpp), page messages (messages.cpp), dialogs (dialogs.cpp).
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <mirel/app.hpp>

#include "base/glib_ptr.hpp"
#include "base/main_queue.hpp"
#include "base/router.hpp"

namespace mirel::detail {
template <>
struct RefTraits<WebKitUserScript> {
  static void ref(WebKitUserScript* p) { webkit_user_script_ref(p); }
  static void unref(WebKitUserScript* p) { webkit_user_script_unref(p); }
};
template <>
struct RefTraits<WebKitScriptMessageReply> {
  static void ref(WebKitScriptMessageReply* p) { webkit_script_message_reply_ref(p); }
  static void unref(WebKitScriptMessageReply* p) { webkit_script_message_reply_unref(p); }
};
}  // namespace mirel::detail

namespace mirel::gtk {

using detail::GObjectPtr;

// The page's command channel: window.webkit.messageHandlers.<kHandlerName>.
inline constexpr const char* kHandlerName = "mirel";

inline constexpr auto kJsonReplace = nlohmann::json::error_handler_t::replace;

std::string no_window(std::string_view label);

class GtkApp;

// Events on their way to one page. At most one script evaluation of them is in flight;
// what comes meanwhile waits, in order, in message lists of at most kEventScriptBytes,
// and the next list goes as soon as the page has answered the last. A page that keeps
// up gets each event at once; a flood reaches it in few, large evaluations.
struct EventDelivery {
  bool in_flight = false;
  std::deque<std::string> waiting;  // comma-joined JSON messages, oldest first
};
inline constexpr std::size_t kEventScriptBytes = 1 << 20;

struct GtkWin {
  GtkApp* app = nullptr;
  std::string label;
  std::string window_label;
  GtkWidget* window = nullptr;    // owned by GTK's toplevel list until destroyed
  WebKitWebView* view = nullptr;  // a child of window
  GObjectPtr<WebKitUserContentManager> ucm;
  GObjectPtr<GtkCssProvider> css;
  bool local_content = true;
  std::shared_ptr<EventDelivery> events = std::make_shared<EventDelivery>();
  std::string token;         // proves a message comes from the top frame's global script
  std::string browser_args;  // switches WebKitGTK has no equivalent for, kept as given
  int x = 0, y = 0, width = 0, height = 0;
  bool placed = false;
  bool reveal_pending = false;  // the webview waits for its first commit to go on screen
};

struct SchemeReg {
  GtkApp* app;
  std::string name;
  SchemeHandler handler;
};

class GtkApp final : public App {
 public:
  explicit GtkApp(AppConfig cfg);
  ~GtkApp() override;

  // ---- registration (app.cpp, schemes.cpp)
  void set_admission(AdmissionFn fn) override { router_.set_admission(std::move(fn)); }
  void set_invoke_handler(InvokeHandler fn) override { router_.set_handler(std::move(fn)); }
  void set_window_event_handler(WindowEventHandler fn) override { window_events_ = std::move(fn); }
  std::expected<void, std::string> register_scheme(std::string name, SchemeHandler handler) override;

  // ---- loop (app.cpp)
  int run(std::function<void()> on_ready) override;
  void quit(int code) override;
  void post(std::function<void()> fn) override { queue_->push(std::move(fn)); }
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_id_; }

  // ---- windows (windows.cpp)
  std::expected<void, std::string> create_window(const WindowOptions& o) override;
  bool has_window(std::string_view label) const override { return windows_.contains(label); }
  // The widgets of a window, for the facilities that work on existing windows.
  const GtkWin* find_window(std::string_view label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  std::vector<std::string> window_labels() const override;
  // Runs for every window made from now on, once its widgets exist (the facilities that
  // dress windows, such as the application-wide menu bar).
  void add_window_created_hook(std::function<void(const GtkWin&)> fn) { created_hooks_.push_back(std::move(fn)); }
  std::expected<void, std::string> show(std::string_view label) override;
  std::expected<void, std::string> hide(std::string_view label) override;
  std::expected<void, std::string> set_focus(std::string_view label) override;
  std::expected<void, std::string> minimize(std::string_view label) override;
  std::expected<void, std::string> unminimize(std::string_view label) override;
  std::expected<bool, std::string> is_visible(std::string_view label) const override;
  std::expected<void, std::string> close(std::string_view label) override;
  std::expected<void, std::string> destroy(std::string_view label) override;
  std::expected<void, std::string> set_title(std::string_view label, std::string_view title) override;
  std::expected<void, std::string> set_background(std::string_view label, Rgba c) override;

  // ---- webviews (webviews.cpp)
  void eval(std::string_view label, std::string script, EvalCallback cb) override;
  void call_async(std::string_view label, std::string body, std::string source_uri, ScriptCallback cb) override;
  std::expected<std::string, std::string> url(std::string_view label) const override;
  std::expected<void, std::string> navigate(std::string_view label, std::string_view url) override;
  void emit(std::string_view event, const json& payload, std::string_view target) override;
  void emit_batch(std::string_view event, std::vector<json> payloads, std::string_view target) override;

  // ---- dialogs (dialogs.cpp)
  void pick_folder(std::string title, FolderCallback done) override;

 private:
  template <class F>
  std::expected<void, std::string> with(std::string_view label, F&& f) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(no_window(label));
    f(*it->second);
    return {};
  }

  // app.cpp
  static gboolean drain_queue(gpointer data);
  static gboolean queue_delayed(gpointer data);
  void load_default_icon();
  void use_default_icon(GdkPixbuf* icon);
  // Work that would hold up the main thread: unpacking assets, decoding the icon. A job
  // answers through the main queue.
  void run_on_worker(std::function<void()> job);
  static void run_worker_job(gpointer data, gpointer user);

  // windows.cpp
  void connect_window_signals(GtkWin& w);
  void fire(WindowEvent& ev);
  void request_close(GtkWin& w);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* e, gpointer data);
  static void on_scale(GObject* obj, GParamSpec*, gpointer data);

  // webviews.cpp
  void create_webview(GtkWin& w, const WindowOptions& o, const std::optional<Rgba>& bg);
  std::vector<std::string> local_patterns() const;
  std::string global_script_for(const GtkWin& w) const;
  WebKitWebContext* context(bool local);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data);
  static void on_title(GObject* obj, GParamSpec*, gpointer data);

  // schemes.cpp
  void add_app_scheme(WebKitWebContext* ctx);
  static void add_scheme(WebKitWebContext* ctx, SchemeReg& s);
  static void on_app_scheme(WebKitURISchemeRequest* req, gpointer data);
  static void on_shell_scheme(WebKitURISchemeRequest* req, gpointer data);

  // messages.cpp
  void listen_for_messages(GtkWin& w);
  void stop_listening(GtkWin& w);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  void page_message(GtkWin& w, JSCValue* value, WebKitScriptMessageReply* reply);

  detail::MainQueuePtr queue_;
  detail::Router router_;
  std::thread::id main_id_;
  detail::GMainLoopPtr loop_;
  std::atomic<bool> quitting_{false};
  std::atomic<int> exit_code_{0};
  bool shutting_down_ = false;
  WindowEventHandler window_events_;
  std::vector<std::function<void(const GtkWin&)>> created_hooks_;
  std::map<std::string, std::unique_ptr<GtkWin>, std::less<>> windows_;
  std::map<WebKitWebView*, GtkWin*> by_view_;
  std::vector<std::unique_ptr<SchemeReg>> schemes_;
  GObjectPtr<WebKitWebContext> local_ctx_;
  GObjectPtr<WebKitWebContext> remote_ctx_;
  GThreadPool* workers_ = nullptr;
};

}  // namespace mirel::gtk
