// The headless window control: records calls against the App's windows.
#include <mirel/window_control.hpp>

#include <fmt/format.h>

namespace mirel {

std::vector<HeadlessWindowControl::Call> HeadlessWindowControl::calls() const {
  std::lock_guard g(m_);
  return calls_;
}

// Returns copies of the matching calls in the order they were made, across all operations.
std::vector<HeadlessWindowControl::Call> HeadlessWindowControl::calls_of(std::string_view label) const {
  std::lock_guard g(m_);
  std::vector<Call> out;
  for (const auto& c : calls_)
    if (c.label == label) out.push_back(c);
  return out;
}

// The common entry of the operations: it refuses an unknown window and otherwise appends the call,
// so a refused call leaves no trace. It needs the main thread because it asks the App. It takes m_
// itself and frees it on return, so callers must not hold m_ when calling it and lock again for
// their own changes.
std::expected<void, std::string> HeadlessWindowControl::record(std::string op, std::string_view label, json data) {
  if (!app_.has_window(label)) return std::unexpected(fmt::format("no window labelled {}", label));
  std::lock_guard g(m_);
  calls_.push_back({std::move(op), std::string(label), std::move(data)});
  return {};
}

std::expected<void, std::string> HeadlessWindowControl::set_inner_size(std::string_view label, double w, double h) {
  // The braces make a JSON array, so a call with 400 and 300 is recorded as [400.0, 300.0], the
  // logical size before scaling.
  if (auto r = record("set_inner_size", label, {w, h}); !r) return r;
  std::lock_guard g(m_);
  auto& geo = geometry_[std::string(label)];
  // Sizes are stored multiplied by the scale, with outer and inner equal as if there were no
  // frame: a width of 400 at scale 2 gives 800 for both. The first use of a label creates a
  // default entry.
  geo.width = geo.inner_width = w * geo.scale;
  geo.height = geo.inner_height = h * geo.scale;
  return {};
}
std::expected<void, std::string> HeadlessWindowControl::set_min_size(std::string_view label, double w, double h) {
  return record("set_min_size", label, {w, h});
}
std::expected<void, std::string> HeadlessWindowControl::move(std::string_view label, double x, double y) {
  if (auto r = record("move", label, {x, y}); !r) return r;
  std::lock_guard g(m_);
  auto& geo = geometry_[std::string(label)];
  // Scaled like the size: x = 10 at scale 1.5 is stored as 15. The size fields stay as they were.
  geo.x = x * geo.scale;
  geo.y = y * geo.scale;
  return {};
}
std::expected<void, std::string> HeadlessWindowControl::set_resizable(std::string_view label, bool on) {
  return record("set_resizable", label, on);
}
std::expected<void, std::string> HeadlessWindowControl::set_decorations(std::string_view label, bool on) {
  return record("set_decorations", label, on);
}
std::expected<void, std::string> HeadlessWindowControl::set_maximizable(std::string_view label, bool on) {
  return record("set_maximizable", label, on);
}
std::expected<void, std::string> HeadlessWindowControl::set_focusable(std::string_view label, bool on) {
  return record("set_focusable", label, on);
}
std::expected<void, std::string> HeadlessWindowControl::reload(std::string_view label) {
  return record("reload", label, nullptr);
}
std::expected<void, std::string> HeadlessWindowControl::set_page_hooks(std::string_view label, PageHooks hooks) {
  if (auto r = record("set_page_hooks", label, nullptr); !r) return r;
  std::lock_guard g(m_);
  // Appended, not replaced: earlier hooks of the same window stay in the list, and the page_
  // methods search from the back so that the newest set counts.
  hooks_.emplace_back(std::string(label), std::move(hooks));
  return {};
}

std::expected<WindowGeometry, std::string> HeadlessWindowControl::geometry(std::string_view label) {
  if (!app_.has_window(label)) return std::unexpected(fmt::format("no window labelled {}", label));
  std::lock_guard g(m_);
  auto it = geometry_.find(label);
  // A window whose geometry was never set or changed reports the defaults, and asking does not
  // create an entry.
  return it == geometry_.end() ? WindowGeometry{} : it->second;
}

std::expected<WindowState, std::string> HeadlessWindowControl::state(std::string_view label) {
  if (!app_.has_window(label)) return std::unexpected(fmt::format("no window labelled {}", label));
  WindowState st;
  {
    std::lock_guard g(m_);
    if (auto it = state_.find(label); it != state_.end()) st = it->second;
  }
  // Visibility comes from the App, not from the stored state, and overrides whatever was copied
  // above. An error from is_visible counts as hidden. The App is asked after the lock is released.
  st.visible = app_.is_visible(label).value_or(false);
  return st;
}

std::expected<std::string, std::string> HeadlessWindowControl::title(std::string_view label) {
  if (!app_.has_window(label)) return std::unexpected(fmt::format("no window labelled {}", label));
  return std::string(label);
}

namespace {
// Runs f only when r holds success, then passes r on unchanged. Since r is an argument, record()
// has finished and released m_ before f locks it, so the state changes only for calls that were
// recorded.
template <class F>
std::expected<void, std::string> then(std::expected<void, std::string> r, F&& f) {
  if (r) f();
  return r;
}
}  // namespace

std::expected<void, std::string> HeadlessWindowControl::set_maximized(std::string_view label, bool on) {
  return then(record("set_maximized", label, on), [&] {
    std::lock_guard g(m_);
    state_[std::string(label)].maximized = on;
  });
}
std::expected<void, std::string> HeadlessWindowControl::set_fullscreen(std::string_view label, bool on) {
  return then(record("set_fullscreen", label, on), [&] {
    std::lock_guard g(m_);
    state_[std::string(label)].fullscreen = on;
  });
}
std::expected<void, std::string> HeadlessWindowControl::set_keep_above(std::string_view label, bool on) {
  return then(record("set_keep_above", label, on), [&] {
    std::lock_guard g(m_);
    state_[std::string(label)].above = on;
  });
}
std::expected<void, std::string> HeadlessWindowControl::set_skip_taskbar(std::string_view label, bool on) {
  return record("set_skip_taskbar", label, on);
}
std::expected<void, std::string> HeadlessWindowControl::set_closable(std::string_view label, bool on) {
  return record("set_closable", label, on);
}
std::expected<void, std::string> HeadlessWindowControl::set_minimizable(std::string_view label, bool on) {
  return record("set_minimizable", label, on);
}
std::expected<void, std::string> HeadlessWindowControl::set_click_through(std::string_view label, bool on) {
  return record("set_click_through", label, on);
}
std::expected<void, std::string> HeadlessWindowControl::inspector(std::string_view label, InspectorOp op) {
  // Recorded as text, so tests compare words; any value other than Open or Close is recorded as
  // toggle.
  return record("inspector", label, op == InspectorOp::Open ? "open" : op == InspectorOp::Close ? "close" : "toggle");
}
std::expected<WindowControl::Stripped, std::string> HeadlessWindowControl::strip_frame(std::string_view label) {
  if (auto r = record("strip_frame", label, nullptr); !r) return std::unexpected(r.error());
  std::lock_guard g(m_);
  // A label seen for the first time gets false here, so the first call reports true as its second
  // value and later ones report false. Repeated calls are still recorded.
  bool& done = stripped_[std::string(label)];
  Stripped out{0x4E435354, !done};
  done = true;
  return out;
}

// Test input: it neither checks that the window exists nor records a call. It replaces the whole
// entry, scale included, so later set_inner_size() and move() calls multiply by the new scale.
void HeadlessWindowControl::set_geometry(std::string_view label, WindowGeometry geo) {
  std::lock_guard g(m_);
  geometry_[std::string(label)] = geo;
}

bool HeadlessWindowControl::page_process_ends(std::string_view label, const std::string& reason) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard g(m_);
    // Only the newest hooks of the label are considered: when they lack this function, older ones
    // are not consulted and the result is false, the same as for a window without hooks. The
    // function is copied so that it can run unlocked and set new hooks itself.
    for (auto it = hooks_.rbegin(); it != hooks_.rend(); ++it)
      if (it->first == label) {
        fn = it->second.on_process_terminated;
        break;
      }
  }
  if (!fn) return false;
  fn(reason);
  return true;
}

// Separates two cases: nothing when no hooks were set for the label, and false when hooks exist
// without allow_permission. Permission is thus denied unless a hook grants it.
std::optional<bool> HeadlessWindowControl::page_asks_permission(std::string_view label) {
  std::function<bool()> fn;
  bool found = false;
  {
    std::lock_guard g(m_);
    for (auto it = hooks_.rbegin(); it != hooks_.rend(); ++it)
      if (it->first == label) {
        fn = it->second.allow_permission;
        found = true;
        break;
      }
  }
  if (!found) return std::nullopt;
  return fn ? fn() : false;
}

// True means a hook received the URL. Unlike the method of the same name for tabs, a known window
// without the hook gives false.
bool HeadlessWindowControl::page_requests_window(std::string_view label, const std::string& url) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard g(m_);
    for (auto it = hooks_.rbegin(); it != hooks_.rend(); ++it)
      if (it->first == label) {
        fn = it->second.on_new_window;
        break;
      }
  }
  if (!fn) return false;
  fn(url);
  return true;
}

std::optional<bool> HeadlessWindowControl::page_navigates(std::string_view label, const std::string& url) {
  std::function<bool(const std::string&)> fn;
  bool found = false;
  {
    std::lock_guard g(m_);
    for (auto it = hooks_.rbegin(); it != hooks_.rend(); ++it)
      if (it->first == label) {
        fn = it->second.allow_navigation;
        found = true;
        break;
      }
  }
  if (!found) return std::nullopt;
  // Without allow_navigation the page may go anywhere, the opposite default to permissions; a
  // window with no hooks set has already returned nothing.
  return fn ? fn(url) : true;
}

}  // namespace mirel
