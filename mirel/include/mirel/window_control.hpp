// Window control beyond creation: geometry and frame of an existing window, its
// reload, and the hooks of its webview (navigation decisions, requests for new
// windows). Every method runs on the main thread; hooks run there too.
#pragma once

#include <expected>
#include <functional>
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
};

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

 private:
  std::expected<void, std::string> record(std::string op, std::string_view label, json data);
  App& app_;
  mutable std::mutex m_;
  std::vector<Call> calls_;
  std::vector<std::pair<std::string, PageHooks>> hooks_;
};

}  // namespace mirel
