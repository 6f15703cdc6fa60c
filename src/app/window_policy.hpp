// The application's window-event policy: close to tray, splash close before
// readiness, destroyed and focused windows reported to the engine, file drops.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <mirel/app.hpp>

#include "core/shell_state.hpp"

namespace dravik {

// What the policy needs of the bridge and the window manager.
struct WindowPolicyDeps {
  // The graceful exit and the end of start-up change what a close does.
  std::shared_ptr<ShellState> state = std::make_shared<ShellState>();
  std::function<void(const nlohmann::json&)> send_frame;  // failures dropped by the callee
  std::function<bool()> close_to_tray_enabled;
  // Whether a tray icon is on screen; without one a hidden window could not be found
  // again, so the main window is minimised instead. Unset: no tray.
  std::function<bool()> tray_icon_shown;
  std::function<void(const std::string&)> schedule_bounds_report;
  std::function<bool(const std::string&)> take_rebuild_mark;               // true when the label was marked
  std::function<bool(const std::string&)> engine_windows_remove_is_empty;  // removes; then reports emptiness
  std::function<std::vector<std::string>()> tab_labels;
  std::function<void(const std::string&)> forget_tab;
};

struct Bridge;
// The dependencies bound to the bridge (engine windows, frames); crash marks and tabs
// come with the window manager.
WindowPolicyDeps window_policy_deps(std::shared_ptr<ShellState> state, std::shared_ptr<Bridge> b);

void handle_window_event(mirel::App& app, mirel::WindowEvent& ev, const WindowPolicyDeps& deps);

// The tabs of a window: labels ending with "--" + the window's label.
std::vector<std::string> tabs_of_window(const std::vector<std::string>& tabs, const std::string& window);

// The drop script with its three placeholders filled.
std::string drop_script(const std::vector<std::string>& paths, double x, double y);
// Shortest round-trip decimal, never in exponent form, no ".0" for whole numbers.
std::string plain_number(double v);

}  // namespace dravik
