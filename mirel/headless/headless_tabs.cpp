// The headless tabs: records in a map; a test plays the tab's page.
#include <mirel/tabs.hpp>

#include <fmt/format.h>

namespace mirel {

// Hands out a copy, so the caller can inspect it without the lock, but it does not follow later
// changes to the tab.
std::optional<HeadlessTabs::Tab> HeadlessTabs::tab(std::string_view label) const {
  std::lock_guard g(m_);
  auto it = tabs_.find(label);
  if (it == tabs_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, std::string> HeadlessTabs::create(const TabOptions& opts, TabHooks hooks) {
  // App::has_window belongs to the main thread, so create() does too, although m_ guards the map
  // itself. An unknown host is reported before a duplicate label.
  if (!app_.has_window(opts.host)) return std::unexpected(fmt::format("no window labelled {}", opts.host));
  std::lock_guard g(m_);
  if (tabs_.contains(opts.label)) return std::unexpected(fmt::format("a tab labelled {} already exists", opts.label));
  tabs_.emplace(opts.label, Tab{opts, std::move(hooks)});
  return {};
}

bool HeadlessTabs::has(std::string_view label) const {
  std::lock_guard g(m_);
  return tabs_.contains(label);
}

std::expected<void, std::string> HeadlessTabs::set_visible(std::string_view label, bool visible) {
  std::lock_guard g(m_);
  auto it = tabs_.find(label);
  if (it == tabs_.end()) return std::unexpected(fmt::format("no tab labelled {}", label));
  it->second.visible = visible;
  return {};
}

std::expected<void, std::string> HeadlessTabs::navigate(std::string_view label, std::string_view url) {
  // Loading is simulated in full before this returns: the URL is stored and the tab's navigation
  // and load hooks have run.
  if (!page_navigates(label, std::string(url))) return std::unexpected(fmt::format("no tab labelled {}", label));
  return {};
}

std::expected<void, std::string> HeadlessTabs::close(std::string_view label) {
  std::lock_guard g(m_);
  auto it = tabs_.find(label);
  if (it == tabs_.end()) return std::unexpected(fmt::format("no tab labelled {}", label));
  tabs_.erase(it);
  return {};
}

// The script is not run. A caller with a callback gets JSON null for an existing tab and an error
// for an unknown one, in both cases before eval() returns.
void HeadlessTabs::eval(std::string_view label, std::string, App::EvalCallback cb) {
  if (!cb) return;
  if (!has(label)) return cb(std::unexpected(fmt::format("no tab labelled {}", label)));
  cb(json(nullptr));
}

void HeadlessTabs::set_call_responder(CallResponder fn) {
  std::lock_guard g(m_);
  call_responder_ = std::move(fn);
}

void HeadlessTabs::call_async(std::string_view label, std::string body, std::string, ScriptCallback cb) {
  if (!has(label))
    return cb(std::unexpected(ScriptError{ScriptError::Kind::NoView, fmt::format("no tab labelled {}", label)}));
  // Copied under the lock and called after it is released, so the responder may use the tabs or
  // replace itself. It receives cb and decides when to answer; with no responder set, cb is not
  // called.
  CallResponder r;
  {
    std::lock_guard g(m_);
    r = call_responder_;
  }
  if (r) r(label, body, std::move(cb));
}

std::expected<std::string, std::string> HeadlessTabs::url(std::string_view label) const {
  std::lock_guard g(m_);
  auto it = tabs_.find(label);
  if (it == tabs_.end()) return std::unexpected(fmt::format("no tab labelled {}", label));
  return it->second.url;
}

std::expected<TabBounds, std::string> HeadlessTabs::bounds(std::string_view label) const {
  std::lock_guard g(m_);
  auto it = tabs_.find(label);
  if (it == tabs_.end()) return std::unexpected(fmt::format("no tab labelled {}", label));
  const auto& o = it->second.opts;
  // Position and size come straight from the options, as given to create() or last changed by
  // set_bounds(); the last value is fixed at 1.
  return TabBounds{o.x, o.y, o.width, o.height, 1};
}

std::expected<void, std::string> HeadlessTabs::set_bounds(std::string_view label, double x, double y, double width,
                                                          double height) {
  std::lock_guard g(m_);
  auto it = tabs_.find(label);
  if (it == tabs_.end()) return std::unexpected(fmt::format("no tab labelled {}", label));
  auto& o = it->second.opts;
  o.x = x, o.y = y, o.width = width, o.height = height;
  return {};
}

std::expected<void, std::string> HeadlessTabs::focus(std::string_view label) {
  std::lock_guard g(m_);
  auto it = tabs_.find(label);
  if (it == tabs_.end()) return std::unexpected(fmt::format("no tab labelled {}", label));
  // Clearing covers the chosen tab as well, so it must come before the flag is set. Afterwards
  // exactly one tab is focused; an unknown label has already returned and leaves the focus as it
  // was.
  for (auto& [k, t] : tabs_) t.focused = false;
  it->second.focused = true;
  return {};
}

// The URL is stored before the hooks run, so a hook that calls url() sees the new address. The
// hooks are copied because on_navigate may close the tab, which destroys the stored ones; the load
// hook still runs from the copy.
bool HeadlessTabs::page_navigates(std::string_view label, const std::string& url) {
  TabHooks h;
  {
    std::lock_guard g(m_);
    auto it = tabs_.find(label);
    if (it == tabs_.end()) return false;
    it->second.url = url;
    h = it->second.hooks;
  }
  if (h.on_navigate) h.on_navigate(url);
  if (h.on_load_finished) h.on_load_finished();
  return true;
}

// The title goes to the hook and is not kept in the record. The result says whether the tab
// exists, not whether a hook was there to hear it.
bool HeadlessTabs::page_title(std::string_view label, const std::string& title) {
  TabHooks h;
  {
    std::lock_guard g(m_);
    auto it = tabs_.find(label);
    if (it == tabs_.end()) return false;
    h = it->second.hooks;
  }
  if (h.on_title) h.on_title(title);
  return true;
}

bool HeadlessTabs::page_requests_window(std::string_view label, const std::string& url) {
  TabHooks h;
  {
    std::lock_guard g(m_);
    auto it = tabs_.find(label);
    if (it == tabs_.end()) return false;
    h = it->second.hooks;
  }
  // As with titles, an existing tab without this hook still gives true. The hook runs unlocked, so
  // it can call create() to open a tab for the URL.
  if (h.on_new_window) h.on_new_window(url);
  return true;
}

}  // namespace mirel
