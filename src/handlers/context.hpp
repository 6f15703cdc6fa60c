// What the engine's request handlers work with: the bridge, the application and its
// window facilities, the I/O pool, the durations they wait for, and the services of
// other subsystems (updates, installer, restart) as replaceable functions.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/io_pool.hpp"
#include "core/shell_state.hpp"
#include "bridge/bridge.hpp"
#include "windows/page_eval.hpp"
#include "packs/runtime_progress.hpp"

namespace dravik {
class WindowManager;
}  // namespace dravik

namespace mirel {
class App;
class WindowControl;
class Tabs;
class Displays;
class Clipboard;
class Capture;
class Dialogs;
class Tray;
class Menus;
class Notifier;
class ShellOps;
}  // namespace mirel

namespace dravik::handlers {

class ShortcutService;

using json = nlohmann::json;
using namespace std::chrono_literals;
using Outcome = std::expected<json, std::string>;

struct HandlerTimings {
  // the exit chain
  std::chrono::milliseconds after_before_quit = 300ms;
  std::chrono::milliseconds window_wait_pass = 100ms;
  unsigned window_wait_passes = 80;
  std::chrono::milliseconds after_will_quit = 600ms;
  std::chrono::milliseconds install_watch_pass = 100ms;
  unsigned install_watch_passes = 20;
  std::chrono::milliseconds installer_wait_pass = 100ms;
  unsigned installer_wait_passes = 150;
  // app.relaunch, runtime.restart
  std::chrono::milliseconds restart_delay = 500ms;
  // script evaluation (windows and tabs)
  std::chrono::milliseconds eval_wait = 15s;      // plain evaluation
  std::chrono::milliseconds eval_last_look = 5s;  // asynchronous: the look at the page after its time-out
  uint64_t eval_max_timeout_ms = 600'000;         // asynchronous: timeoutMs is cut to this
  size_t eval_max_pending_per_view = 64;          // asynchronous evaluations waiting in one webview
  // a helper program the shell runs and waits for (xdg-mime)
  std::chrono::milliseconds helper_program_limit = 10s;
  // menu.sync of the tray menu: looks for the tray icon this often, at most this many times
  std::chrono::milliseconds tray_wait_pass = 50ms;
  unsigned tray_wait_passes = 20;
  // notifications: shown this long unless "never"; the pause before a second window
  std::chrono::milliseconds notification_life = 12s;
  std::chrono::milliseconds notification_retry = 300ms;
};

// What the desktop handlers remember between requests.
struct DesktopState {
  std::mutex m;
  // Tray icons and the engine generation that asked for each: an icon of an earlier
  // engine is taken over by the next engine's tray.create instead of doubled.
  std::map<uint64_t, uint64_t> tray_generation;
  // Notification windows by label and the number of the card each shows now: a
  // card's timer closes its own card only, never a newer one under the same label.
  std::map<std::string, uint64_t, std::less<>> cards;
  uint64_t next_card = 1;
};

// The outcome of the update check.
struct UpdateCheck {
  std::string version, build_id, min_shell_version;
  std::string track;  // "runtime", "shell" or "none"
};
// The outcome of a hot update.
struct UpdateApply {
  std::string build_id, version;
  bool ok = true;
  bool rolled_back = false;
};

struct HandlerServices {
  // Updates and the installer (the update subsystem). Unset: each fails with a text
  // saying the service is not available.
  std::function<std::expected<UpdateCheck, std::string>(const std::string& channel, const std::string& shell_version)>
      check_update;
  std::function<std::expected<UpdateApply, std::string>(const std::string& channel, const std::string& shell_version,
                                                        const packs::ProgressSink& progress)>
      perform_update;
  std::function<std::expected<void, std::string>(const std::filesystem::path& installer, bool force_run_after)>
      launch_installer;
  // Unset: the packs module's.
  std::function<std::expected<std::filesystem::path, std::string>()> runtime_dir;
  std::function<std::string(const std::filesystem::path&)> current_build_id;
  std::function<std::optional<json>(const std::filesystem::path&)> take_rollback_notice;
  // Starts the same executable again with the same arguments once this instance has
  // let go of its single-instance lock, then ends the event loop. Unset: ends the loop.
  std::function<void()> restart_application;
  // Unset: /proc/self/exe.
  std::function<std::expected<std::string, std::string>()> exe_path;
  // Unset: the system setting.
  std::function<bool()> system_light_theme;
  // An environment variable as text (valid UTF-8), or nothing. Unset: the process's.
  std::function<std::optional<std::string>(const char*)> env;
  // Where URL-protocol handler files go. Unset: $XDG_DATA_HOME/applications.
  std::function<std::expected<std::filesystem::path, std::string>()> applications_dir;
  // The program that makes a handler file the default for a scheme. Default xdg-mime.
  std::string xdg_mime = "xdg-mime";
  // Called when the exit gate begins to wait for a pending installer launch (a test's
  // moment to settle the launch). Unset: nothing.
  std::function<void()> installer_wait_begins;
  // Fades the start-up splash out and closes it (the application's splash). Unset: nothing.
  std::function<void(mirel::App&)> leave_splash;
};

// The browser switch text new webviews get: started from
// WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS as main left it (read at first use), then
// extended by gpu.args. A guarded copy: the process environment is never changed at run
// time.
class BrowserSwitches {
 public:
  std::string text();
  // Adds "--flag" or "--flag=value" unless that switch is already one of the words of
  // the text; the added switch, or nothing when nothing changed (empty flag, duplicate).
  std::optional<std::string> add(std::string_view flag, std::string_view value);
  // Sets the text.
  void reset(std::string text);

 private:
  std::string& text_locked();
  std::mutex m_;
  std::optional<std::string> text_;
};

// The log of unknown method names: within each second the first few names are written
// as they come, the rest counted and summarised in one line when the second ends.
struct UnknownMethodLog {
  static constexpr size_t kLinesPerWindow = 8;
  std::chrono::milliseconds window{1000};
  std::mutex m;
  std::chrono::steady_clock::time_point start{};
  bool started = false;
  size_t written = 0;
  size_t suppressed = 0;
};

struct HandlerContext {
  // The shell's state; the same one the bridge works with.
  std::shared_ptr<ShellState> state;
  std::shared_ptr<Bridge> bridge;
  mirel::App* app = nullptr;
  mirel::WindowControl* windows = nullptr;
  mirel::Tabs* tabs = nullptr;
  mirel::Displays* displays = nullptr;
  mirel::Clipboard* clipboard = nullptr;
  mirel::Capture* capture = nullptr;
  mirel::Dialogs* dialogs = nullptr;
  // The shortcut thread's channel; none until start-up has started the thread.
  std::atomic<std::shared_ptr<ShortcutService>> shortcuts;
  std::shared_ptr<WindowManager> winman;
  mirel::Tray* tray = nullptr;
  mirel::Menus* menus = nullptr;
  mirel::Notifier* notifier = nullptr;
  mirel::ShellOps* shell_ops = nullptr;
  IoPool* pool = nullptr;
  std::shared_ptr<DesktopState> desktop = std::make_shared<DesktopState>();
  HandlerTimings timings;
  HandlerServices services;

  std::shared_ptr<UnknownMethodLog> unknown_methods = std::make_shared<UnknownMethodLog>();
  BrowserSwitches browser_switches;

  std::mutex evaluator_lock;
  std::shared_ptr<PageEvaluator> evaluator;  // made on first use by page_evaluator()
};

// The evaluator of the context's webviews (windows and tabs), made on first use from
// its bridge, application, tabs and timings.
std::shared_ptr<PageEvaluator> page_evaluator(HandlerContext& c);

// Replies are built by plain functions, never with braced lists inside a handler
// coroutine: g++ 12 destroys such temporaries of a co_return twice.
json reply_object(std::string_view key, json value);  // {key: value}
json reply_object(std::string_view k1, json v1, std::string_view k2, json v2);

// Small helpers the handlers share.
mirel::App& app_of(HandlerContext& c);  // fatal "AppHandle 未就绪" when missing
IoPool& pool_of(HandlerContext& c);      // fatal "I/O pool not installed" when missing
std::expected<std::filesystem::path, std::string> ctx_runtime_dir(HandlerContext& c);
std::optional<std::string> ctx_env(HandlerContext& c, const char* name);
std::expected<std::string, std::string> ctx_exe_path(HandlerContext& c);
void ctx_leave_splash(HandlerContext& c, mirel::App& app);
// A detached task on the workers.
void spawn_detached(HandlerContext& c, asio::awaitable<void> task);
// Sleeps without blocking a worker.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

}  // namespace dravik::handlers
