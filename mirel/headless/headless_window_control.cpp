// The headless window control: records calls against the App's windows.
#include <mirel/window_control.hpp>

#include <fmt/format.h>

namespace mirel {

std::vector<HeadlessWindowControl::Call> HeadlessWindowControl::calls() const {
  std::lock_guard g(m_);
  return calls_;
}

std::vector<HeadlessWindowControl::Call> HeadlessWindowControl::calls_of(std::string_view label) const {
  std::lock_guard g(m_);
  std::vector<Call> out;
  for (const auto& c : calls_)
    if (c.label == label) out.push_back(c);
  return out;
}

std::expected<void, std::string> HeadlessWindowControl::record(std::string op, std::string_view label, json data) {
  if (!app_.has_window(label)) return std::unexpected(fmt::format("no window labelled {}", label));
  std::lock_guard g(m_);
  calls_.push_back({std::move(op), std::string(label), std::move(data)});
  return {};
}

std::expected<void, std::string> HeadlessWindowControl::set_inner_size(std::string_view label, double w, double h) {
  return record("set_inner_size", label, {w, h});
}
std::expected<void, std::string> HeadlessWindowControl::set_min_size(std::string_view label, double w, double h) {
  return record("set_min_size", label, {w, h});
}
std::expected<void, std::string> HeadlessWindowControl::move(std::string_view label, double x, double y) {
  return record("move", label, {x, y});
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
  hooks_.emplace_back(std::string(label), std::move(hooks));
  return {};
}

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
  return fn ? fn(url) : true;
}

}  // namespace mirel
