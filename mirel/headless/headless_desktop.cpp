// The headless desktop services: menus, tray, notifications and shell operations as
// records, with the desktop's side played by the test.
#include <mirel/menu.hpp>
#include <mirel/notify.hpp>
#include <mirel/shell_ops.hpp>
#include <mirel/tray.hpp>

#include <fmt/format.h>

#include <mirel/headless.hpp>

namespace mirel {

// ---- menus

std::vector<HeadlessMenus::Popup> HeadlessMenus::popups() const {
  std::lock_guard g(hm_);
  return popups_;
}

std::optional<Menu> HeadlessMenus::app_menu() const {
  std::lock_guard g(hm_);
  return app_menu_;
}

// Lists the windows that would show the app menu: those the predicate accepts and that have
// decorations. With an app that is not a HeadlessApp the options are unknown and the predicate
// alone decides.
std::vector<std::string> HeadlessMenus::app_menu_windows() const {
  std::function<bool(std::string_view)> applies;
  {
    std::lock_guard g(hm_);
    if (!app_menu_) return {};
    // Copied so that it can be called after the lock is released; a predicate that calls back into
    // the menus would otherwise lock hm_ twice.
    applies = applies_;
  }
  std::vector<std::string> out;
  for (auto& l : app_.window_labels()) {
    const WindowOptions* o = nullptr;
    if (auto* h = dynamic_cast<HeadlessApp*>(&app_)) o = h->options(l);
    if (applies && applies(l) && (!o || o->decorations)) out.push_back(l);
  }
  return out;
}

std::expected<void, std::string> HeadlessMenus::set_app_menu(Menu menu, std::function<bool(std::string_view)> applies) {
  std::lock_guard g(hm_);
  app_menu_ = std::move(menu);
  // An empty predicate is allowed and means that no window shows the menu.
  applies_ = std::move(applies);
  return {};
}

std::expected<bool, std::string> HeadlessMenus::has_focus(std::string_view label) {
  if (!app_.has_window(label)) return std::unexpected(fmt::format("no window labelled {}", label));
  std::lock_guard g(hm_);
  return focused_ == label;
}

std::expected<void, PopupError> HeadlessMenus::popup(std::string_view label, Menu menu) {
  if (!app_.has_window(label))
    return std::unexpected(PopupError{PopupError::Kind::WindowPosition, fmt::format("no window labelled {}", label)});
  std::lock_guard g(hm_);
  // A prepared error is used up by one popup, and the next one succeeds. The refused popup is not
  // recorded.
  if (popup_error_) {
    PopupError e = std::move(*popup_error_);
    popup_error_.reset();
    return std::unexpected(std::move(e));
  }
  popups_.push_back({std::string(label), std::move(menu)});
  return {};
}

// ---- tray

std::vector<HeadlessTray::Icon> HeadlessTray::icons() const {
  std::lock_guard g(m_);
  return icons_;
}

// Call with m_ held and use the pointer before releasing it: add() may move the icons to new
// storage.
HeadlessTray::Icon* HeadlessTray::icon(TrayIconId key) {
  for (auto& i : icons_)
    if (i.key == key) return &i;
  return nullptr;
}

std::expected<TrayIconId, std::string> HeadlessTray::add(TrayIconOptions opts) {
  std::lock_guard g(m_);
  // As with popups, the prepared error fails one call and is then cleared.
  if (add_error_) {
    std::string e = std::move(*add_error_);
    add_error_.reset();
    return std::unexpected(std::move(e));
  }
  Icon i;
  // Keys count from 1 in the order of adding, so the first icon gets 1 and the second 2. They are
  // unique as long as no icon is taken out of the list.
  i.key = icons_.size() + 1;
  i.opts = std::move(opts);
  icons_.push_back(std::move(i));
  return icons_.back().key;
}

// When several icons share an id, the one added first is found.
std::optional<TrayIconId> HeadlessTray::find(std::string_view id) const {
  std::lock_guard g(m_);
  for (auto& i : icons_)
    if (i.opts.id == id) return i.key;
  return std::nullopt;
}

std::expected<void, std::string> HeadlessTray::set_image(TrayIconId key, std::optional<Image> image) {
  std::lock_guard g(m_);
  Icon* i = icon(key);
  if (!i) return std::unexpected(std::string("no such tray icon"));
  i->opts.image = std::move(image);
  return {};
}

std::expected<void, std::string> HeadlessTray::set_tooltip(TrayIconId key, std::string text) {
  std::lock_guard g(m_);
  Icon* i = icon(key);
  if (!i) return std::unexpected(std::string("no such tray icon"));
  i->opts.tooltip = std::move(text);
  return {};
}

std::expected<void, std::string> HeadlessTray::set_menu(TrayIconId key, Menu menu) {
  std::lock_guard g(m_);
  Icon* i = icon(key);
  if (!i) return std::unexpected(std::string("no such tray icon"));
  i->menu = std::move(menu);
  return {};
}

std::expected<void, std::string> HeadlessTray::set_menu_on_left_click(TrayIconId key, bool on) {
  std::lock_guard g(m_);
  Icon* i = icon(key);
  if (!i) return std::unexpected(std::string("no such tray icon"));
  i->menu_on_left_click = on;
  return {};
}

// A missing app icon and one that cannot be decoded both give nullopt.
std::optional<Image> HeadlessTray::default_image() const {
  if (app_.config().icon_png.empty()) return std::nullopt;
  auto img = decode_image(app_.config().icon_png);
  if (!img) return std::nullopt;
  return std::move(*img);
}

// An icon is on view only when there is a tray host to show it.
bool HeadlessTray::shown() const {
  std::lock_guard g(m_);
  return host_.load() && !icons_.empty();
}

// Plays a tray event from the desktop. The result tells whether the icon exists, not whether it
// has a handler.
bool HeadlessTray::inject(TrayIconId key, const TrayEvent& ev) {
  std::function<void(const TrayEvent&)> fn;
  {
    std::lock_guard g(m_);
    Icon* i = icon(key);
    if (!i) return false;
    // Copied out so that it runs without the lock: a handler will often call set_menu() or
    // set_tooltip(), which take m_ themselves.
    fn = i->opts.on_event;
  }
  if (fn) fn(ev);
  return true;
}

// ---- notifications

std::vector<Notification> HeadlessNotifier::shown() const {
  std::lock_guard g(m_);
  return shown_;
}

void HeadlessNotifier::show(Notification n, Done done) {
  bool ok;
  {
    std::lock_guard g(m_);
    // Decided under the lock but answered after it, so that done may call shown() or show another
    // notification. Without a server the notification is not recorded.
    ok = server_;
    if (ok) shown_.push_back(std::move(n));
  }
  if (ok) done({});
  else done(std::unexpected(std::string("org.freedesktop.DBus.Error.ServiceUnknown: no notification server")));
}

// ---- shell operations

std::vector<HeadlessShellOps::Call> HeadlessShellOps::calls() const {
  std::lock_guard g(m_);
  return calls_;
}

void HeadlessShellOps::set_result(std::string op, std::expected<void, std::string> r) {
  std::lock_guard g(m_);
  // Results are appended and not used up, so one setting holds for all later calls of that
  // operation.
  results_.emplace_back(std::move(op), std::move(r));
}

std::expected<void, std::string> HeadlessShellOps::record(std::string op, std::string target) {
  std::lock_guard g(m_);
  std::expected<void, std::string> r;
  // There is no break, so the latest setting for the operation wins: an error followed by a
  // success for "trash" gives success. With no setting, r stays a success.
  for (auto& [o, res] : results_)
    if (o == op) r = res;
  // Recorded whatever the result. op is moved from here, so this has to follow the comparisons
  // above.
  calls_.push_back({std::move(op), std::move(target)});
  return r;
}

// done runs before the method returns, but after record() has released the lock, so it may start
// another operation.
void HeadlessShellOps::open_path(std::string path, Done done) { done(record("open_path", std::move(path))); }
void HeadlessShellOps::open_uri(std::string uri, Done done) { done(record("open_uri", std::move(uri))); }
void HeadlessShellOps::reveal(std::string path, Done done) { done(record("reveal", std::move(path))); }
std::expected<void, std::string> HeadlessShellOps::trash(const std::string& path) { return record("trash", path); }

}  // namespace mirel
