// Window control beyond creation: geometry and frame of an existing window, its
// reload, and the hooks of its webview (navigation decisions, requests for new
// windows). Every method runs on the main thread; hooks run there too.
#pragma once

#include <expected>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <mirel/app.hpp>

namespace mirel {

struct PageHooks {
  // A navigation of the top frame is about to start; false cancels it. Unset: allowed.
  std::function<bool(const std::string& url)> allow_navigation;
  // The page asked for a new window (window.open, a target=_blank link). The request
  // is always refused; this only reports it.
  std::function<void(const std::string& url)> on_new_window;
  // The page asks for a permission (notifications, camera, ...): true grants it; false,
  // or unset, leaves the web engine's default, which denies.
  std::function<bool()> allow_permission;
  // The webview's web process ended: reason "crashed", "out-of-memory" or "terminated".
  std::function<void(const std::string& reason)> on_process_terminated;
};

// A window's geometry as the window system has it: the outer frame (decorations
// included) in physical pixels, and the scale factor that divides them into logical ones.
struct WindowGeometry {
  double scale = 1;
  double x = 0, y = 0, width = 0, height = 0;
  double inner_width = 0, inner_height = 0;  // the client area, physical pixels
};

// A window's state as its last state events left it.
struct WindowState {
  bool maximized = false, minimized = false, fullscreen = false, focused = false, visible = false, above = false;
  bool decorated = true, resizable = true;
};

enum class InspectorOp { Open, Close, Toggle };

class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual std::expected<void, std::string> set_inner_size(std::string_view label, double width, double height) = 0;
  virtual std::expected<void, std::string> set_min_size(std::string_view label, double width, double height) = 0;
  virtual std::expected<void, std::string> move(std::string_view label, double x, double y) = 0;
  virtual std::expected<void, std::string> set_resizable(std::string_view label, bool on) = 0;
  virtual std::expected<void, std::string> set_decorations(std::string_view label, bool on) = 0;
  virtual std::expected<void, std::string> set_maximizable(std::string_view label, bool on) = 0;
  virtual std::expected<void, std::string> set_focusable(std::string_view label, bool on) = 0;
  virtual std::expected<void, std::string> reload(std::string_view label) = 0;
  // Installs the webview's hooks; with them every request for a new window is refused
  // (and reported), also one a script makes without a user gesture.
  virtual std::expected<void, std::string> set_page_hooks(std::string_view label, PageHooks hooks) = 0;

  virtual std::expected<WindowGeometry, std::string> geometry(std::string_view label) = 0;
  virtual std::expected<WindowState, std::string> state(std::string_view label) = 0;
  virtual std::expected<std::string, std::string> title(std::string_view label) = 0;
  virtual std::expected<void, std::string> set_maximized(std::string_view label, bool on) = 0;
  virtual std::expected<void, std::string> set_fullscreen(std::string_view label, bool on) = 0;
  virtual std::expected<void, std::string> set_keep_above(std::string_view label, bool on) = 0;
  virtual std::expected<void, std::string> set_skip_taskbar(std::string_view label, bool on) = 0;
  virtual std::expected<void, std::string> set_closable(std::string_view label, bool on) = 0;
  virtual std::expected<void, std::string> set_minimizable(std::string_view label, bool on) = 0;
  // Mouse input passes through the window (an empty input shape) while on.
  virtual std::expected<void, std::string> set_click_through(std::string_view label, bool on) = 0;
  // The web inspector of the window's webview.
  virtual std::expected<void, std::string> inspector(std::string_view label, InspectorOp op) = 0;
  // Takes the window's frame away for good: later requests for decorations are ignored.
  // Gives the native window handle and whether this call stripped it (false: it already was).
  struct Stripped {
    uint64_t handle = 0;
    bool first = false;
  };
  virtual std::expected<Stripped, std::string> strip_frame(std::string_view label) = 0;
};

// The GTK backend's control of the windows of a GTK App (make_gtk_app).
std::unique_ptr<WindowControl> make_gtk_window_control(App& app);

// The headless backend: checks the window exists in the App, records every call, and
// lets a test act as the page.
class HeadlessWindowControl final : public WindowControl {
 public:
  struct Call {
    std::string op;
    std::string label;
    json data;
  };
  explicit HeadlessWindowControl(App& app) : app_(app) {}
  std::vector<Call> calls() const;
  std::vector<Call> calls_of(std::string_view label) const;
  // What a page in the window does: asks for a new window / starts a navigation.
  // False when the window has no hooks.
  bool page_requests_window(std::string_view label, const std::string& url);
  std::optional<bool> page_navigates(std::string_view label, const std::string& url);

  std::expected<void, std::string> set_inner_size(std::string_view label, double width, double height) override;
  std::expected<void, std::string> set_min_size(std::string_view label, double width, double height) override;
  std::expected<void, std::string> move(std::string_view label, double x, double y) override;
  std::expected<void, std::string> set_resizable(std::string_view label, bool on) override;
  std::expected<void, std::string> set_decorations(std::string_view label, bool on) override;
  std::expected<void, std::string> set_maximizable(std::string_view label, bool on) override;
  std::expected<void, std::string> set_focusable(std::string_view label, bool on) override;
  std::expected<void, std::string> reload(std::string_view label) override;
  std::expected<void, std::string> set_page_hooks(std::string_view label, PageHooks hooks) override;
  std::expected<WindowGeometry, std::string> geometry(std::string_view label) override;
  std::expected<WindowState, std::string> state(std::string_view label) override;
  std::expected<std::string, std::string> title(std::string_view label) override;
  std::expected<void, std::string> set_maximized(std::string_view label, bool on) override;
  std::expected<void, std::string> set_fullscreen(std::string_view label, bool on) override;
  std::expected<void, std::string> set_keep_above(std::string_view label, bool on) override;
  std::expected<void, std::string> set_skip_taskbar(std::string_view label, bool on) override;
  std::expected<void, std::string> set_closable(std::string_view label, bool on) override;
  std::expected<void, std::string> set_minimizable(std::string_view label, bool on) override;
  std::expected<void, std::string> set_click_through(std::string_view label, bool on) override;
  std::expected<void, std::string> inspector(std::string_view label, InspectorOp op) override;
  std::expected<Stripped, std::string> strip_frame(std::string_view label) override;

  // What the window system would report: set by the test (defaults: scale 1, the last
  // move and inner size recorded, the state the setters left).
  void set_geometry(std::string_view label, WindowGeometry g);
  // The page's web process ends; false when the window has no hooks.
  bool page_process_ends(std::string_view label, const std::string& reason);
  // The page asks for a permission; nothing when the window has no hooks.
  std::optional<bool> page_asks_permission(std::string_view label);

 private:
  std::expected<void, std::string> record(std::string op, std::string_view label, json data);
  App& app_;
  mutable std::mutex m_;
  std::vector<Call> calls_;
  std::vector<std::pair<std::string, PageHooks>> hooks_;
  std::map<std::string, WindowGeometry, std::less<>> geometry_;
  std::map<std::string, WindowState, std::less<>> state_;
  std::map<std::string, bool, std::less<>> stripped_;
};

}  // namespace mirel
