// The window manager of the shell: the engine's windows and tabs, their methods, the
// main window and its hooks, bounds reports, renderer crash recovery with the rebuild of
// the main window, and the clean-up before a new engine generation. One object, made
// by main and handed to whoever needs it; it owns the crash marks, the pending bounds
// reports and the tab registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <mirel/app.hpp>
#include <mirel/window_control.hpp>

#include "bridge/bridge.hpp"
#include "windows/bounds.hpp"
#include "windows/crashwatch.hpp"

namespace mirel {
class Tabs;
}  // namespace mirel

namespace dravik {

using Outcome = std::expected<nlohmann::json, std::string>;

struct WindowManagerDeps {
  // The engine's frames; a failure to send is the callee's to drop. Unset: send_frame.
  std::function<void(const nlohmann::json&)> send_frame;
  // Whether the graceful exit has started (no crash recovery then). Unset: never.
  std::function<bool()> quit_started;
  // Hands a web address to the system's URL handler without waiting. Unset: nothing.
  std::function<void(const std::string& url)> open_external;
  // The main window's options, read afresh for each build (theme, browser arguments,
  // scripts). Unset: the main window cannot be built.
  std::function<mirel::WindowOptions()> main_options;
  // Runs a task after a delay on the main thread. Unset: App::post_after.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
  // Milliseconds since the crash watch started. Unset: the monotonic clock.
  CrashMarks::Clock clock;
};

// The state object of a bounds report, from a window's geometry and state.
nlohmann::json bounds_state(const mirel::WindowGeometry& g, const mirel::WindowState& s);

// The script of "loadUrl" on a window: location.replace with the URL as a string literal.
std::string location_replace_script(std::string_view url);

// The seeding of the main page's localStorage from ui-prefs.json in `folder`: the
// script and the number of pairs, or nothing (missing, unreadable, not an object, no
// string members).
struct Seeding {
  std::string script;
  std::size_t pairs = 0;
};
std::optional<Seeding> prefs_seeding(const std::filesystem::path& folder);
// The folder of ui-prefs.json: production data mode uses home/.dravik/agent when it
// exists, else home/.pi/agent; isolated data mode uses the app data folder + "agent".
std::optional<std::filesystem::path> prefs_folder(bool prod_data, const std::optional<std::string>& home,
                                                  const std::optional<std::filesystem::path>& app_data);

// The URL of a tab's "loadUrl": the text when it parses as an absolute URL, else
// "https://" before it; the parse error's text when neither parses.
std::expected<std::string, std::string> resolve_load_url(const std::string& text);

// The base label of a tab: the part before the first "--", or all of it.
std::string tab_base_label(std::string_view label);

class WindowManager {
 public:
  WindowManager(Bridge& bridge, mirel::App& app, mirel::WindowControl& wc, mirel::Tabs& tabs,
                WindowManagerDeps deps = {});

  mirel::App& app() { return app_; }
  mirel::WindowControl& control() { return wc_; }
  mirel::Tabs& tabs() { return tabs_; }
  CrashMarks& crash_marks() { return marks_; }
  BoundsReports& bounds() { return bounds_; }

  // Numbers of the engine's new windows (w1, w2, ...); never reused.
  uint64_t next_window_number() { return window_seq_.fetch_add(1); }

  // ---- main window
  // Builds "main" hidden with its hooks, seeding and crash handler. Main thread.
  std::expected<void, std::string> setup_main_webview();
  // The hooks of the main window and the engine's windows. Main thread.
  mirel::PageHooks page_hooks(const std::string& label);

  // ---- policies
  // Main thread (reads the main webview's URL).
  bool navigation_allowed(const std::string& label, const std::string& url);
  // "main" and the current engine's windows are granted permissions.
  bool tracked_window_filter(const std::string& label);

  // ---- crash recovery (main thread unless said otherwise)
  void on_process_failed(const std::string& label, const std::string& reason);
  // Any thread.
  void on_page_loaded(const std::string& label);
  // Any thread; the reload itself runs on the main thread.
  void reload_window(const std::string& label);
  // Main thread; returns at once, the rebuild goes on in main-thread steps.
  void rebuild_main_window(const std::string& label);

  // ---- methods of the engine
  boost::asio::awaitable<Outcome> window_method(nlohmann::json params);
  boost::asio::awaitable<Outcome> webview_method(nlohmann::json params);

  // ---- tabs
  void tab_put(const std::string& label, uint16_t port);
  std::optional<uint16_t> tab_port(const std::string& label);
  std::vector<std::string> tab_labels();
  // Removes the entry; when one was removed, tells the engine the tab closed.
  void forget_tab(const std::string& label);
  std::string resolve_tab_label(const std::string& label);
  void emit_webview_event(const std::string& label, std::string_view event, nlohmann::json args);

  // Before a new engine generation: forgets every tab (the engine hears "closed" for
  // each), closes them and every engine window but "main", and re-arms the adoption of
  // "main". Any thread; the closing happens on the main thread.
  void close_old_generation();

  void send(const nlohmann::json& frame);
  void crashwatch_log(const std::string& text);

 private:
  std::optional<nlohmann::json> read_bounds_state(const std::string& label);
  void send_crash_event(const std::string& label, nlohmann::json payload);
  void reload_failed_fallback(const std::string& label, const std::string& reason);
  void rebuild_wait(std::shared_ptr<struct RebuildState> st, int checks);

  Bridge& bridge_;
  mirel::App& app_;
  mirel::WindowControl& wc_;
  mirel::Tabs& tabs_;
  WindowManagerDeps deps_;
  CrashMarks marks_;
  BoundsReports bounds_;
  std::atomic<uint64_t> window_seq_{1};
  std::mutex tabs_lock_;
  std::map<std::string, uint16_t> tab_ports_;
};

}  // namespace dravik
