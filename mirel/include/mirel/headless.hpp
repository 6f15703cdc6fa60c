// The headless backend: in-memory windows with the real backend's semantics, a main
// loop that is a task queue on the calling thread (delayed tasks join it when their
// time comes), and a log of every call. Tests drive it by injecting what a user or a
// page would do.
#pragma once

#include <chrono>
#include <map>

#include <mirel/app.hpp>

namespace mirel {

class HeadlessApp : public App {
 public:
  // The default bound of the waits below: it only ends a hung run, so a busy machine
  // never reaches it.
  static constexpr std::chrono::milliseconds kWaitLimit{std::chrono::seconds(60)};

  // One recorded call: "create_window" (data: the options), "show", "hide",
  // "set_focus", "minimize", "unminimize", "close", "destroy", "set_title" (data: the
  // title), "set_background" (data: [r, g, b, a]), "eval" (data: the script),
  // "navigate" (data: the resolved URL), "emit" (data: {event, payload, target}),
  // "deliver" (one page's dispatch: data {event, payload, ids, doc}), "quit" (data: code),
  // "set_default_icon" (at construction, when AppConfig::icon_png decodes: data {width,
  // height} of the icon every window gets).
  struct Call {
    std::string op;
    std::string label;
    json data;
  };
  // Answers eval(); without one every evaluation yields null.
  using EvalResponder =
      std::function<std::expected<json, std::string>(std::string_view label, std::string_view script)>;

  explicit HeadlessApp(AppConfig cfg);
  ~HeadlessApp() override;

  // ---- the log
  const std::vector<Call>& calls() const { return calls_; }
  std::vector<Call> calls_of(std::string_view op) const;
  void clear_calls() { calls_.clear(); }

  // ---- the loop, for tests that do not call run()
  // Runs queued tasks (delayed ones whose time has come among them), and the tasks they
  // queue, until the queue is empty. Returns how many ran.
  std::size_t pump();
  // Pumps until pred() holds, waiting for tasks queued from other threads; false when
  // the time ran out first.
  bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWaitLimit);
  // Tasks of post_after still waiting for their time (queued ones no longer count).
  std::size_t delayed_count() const;

  // ---- what the user does
  // The user's close button: CloseRequested, then Destroyed unless prevented.
  std::expected<void, std::string> user_close(std::string_view label);
  std::expected<void, std::string> user_focus(std::string_view label, bool focused);
  std::expected<void, std::string> user_move(std::string_view label, double x, double y);
  std::expected<void, std::string> user_resize(std::string_view label, double width, double height);
  // A page load finished (PageLoaded with the webview's URL); a title change.
  std::expected<void, std::string> page_loaded(std::string_view label);
  std::expected<void, std::string> page_title(std::string_view label, std::string_view title);

  // ---- what a page does
  // Invokes a command as the page in webview `label` would, with the page at `url`
  // (default: the webview's current URL). Returns the envelope {ok, value|error} once
  // answered, or nothing when no answer came within the limit.
  std::optional<json> invoke(std::string_view label, std::string_view cmd, json args = json::object(),
                             std::optional<std::string> url = std::nullopt,
                             std::chrono::milliseconds limit = kWaitLimit);
  // The same without waiting: on_reply gets the envelope on the main thread.
  void invoke_async(std::string_view label, std::string_view cmd, json args, std::function<void(json)> on_reply,
                    std::optional<std::string> url = std::nullopt);
  // Requests a URL as webview `label` would (the app scheme or a registered one).
  // Nothing when no answer came within the limit.
  std::optional<SchemeResponse> request(std::string_view uri, std::string_view label = {}, std::string method = "GET",
                                        std::vector<std::pair<std::string, std::string>> headers = {},
                                        std::chrono::milliseconds limit = kWaitLimit);
  void set_eval_responder(EvalResponder fn) { eval_responder_ = std::move(fn); }
  // Acts as the page for call_async() (recorded as "call_async", data: {body, source});
  // it settles the call through `done`, at once, later from any thread, or never.
  // Without one every call stays pending, as a promise that never settles.
  using CallResponder = std::function<void(std::string_view label, std::string_view body, ScriptCallback done)>;
  void set_call_responder(CallResponder fn) { call_responder_ = std::move(fn); }
  // Answers pick_folder() as the user would (recorded as "pick_folder", data: the title);
  // without one the dialog is cancelled.
  using FolderResponder = std::function<std::optional<std::string>(std::string_view title)>;
  void set_folder_responder(FolderResponder fn) { folder_responder_ = std::move(fn); }

  // ---- inspection
  // The options a window was created with.
  const WindowOptions* options(std::string_view label) const;
  std::vector<uint64_t> listeners(std::string_view label, std::string_view event) const;

  // ---- App
  void set_admission(AdmissionFn fn) override;
  void set_invoke_handler(InvokeHandler fn) override;
  void set_window_event_handler(WindowEventHandler fn) override { window_events_ = std::move(fn); }
  std::expected<void, std::string> register_scheme(std::string name, SchemeHandler handler) override;
  int run(std::function<void()> on_ready) override;
  void quit(int code) override;
  void post(std::function<void()> fn) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  bool on_main_thread() const override;
  std::expected<void, std::string> create_window(const WindowOptions& opts) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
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
  void eval(std::string_view label, std::string script, EvalCallback cb = nullptr) override;
  void call_async(std::string_view label, std::string body, std::string source_uri, ScriptCallback cb) override;
  std::expected<std::string, std::string> url(std::string_view label) const override;
  std::expected<void, std::string> navigate(std::string_view label, std::string_view url) override;
  void pick_folder(std::string title, FolderCallback done) override;
  void emit(std::string_view event, const json& payload, std::string_view target = {}) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<Call> calls_;
  WindowEventHandler window_events_;
  EvalResponder eval_responder_;
  CallResponder call_responder_;
  FolderResponder folder_responder_;
};

}  // namespace mirel
