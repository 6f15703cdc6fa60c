// Menus: a menu is a plain tree of items handed over whole. It can be the tray icon's
// menu (tray.hpp), the application-wide menu bar, or a context menu over a window.
// Every activated item of any of them is delivered, by its id, to the one
// application-wide click handler. Every method runs on the main thread.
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

struct MenuItem {
  enum class Kind { Item, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;    // items and submenus; an activated item reports it
  std::string text;  // shown as written (no mnemonics)
  bool enabled = true;
  std::vector<MenuItem> children;  // submenus only
};
using Menu = std::vector<MenuItem>;

// Why a context menu could not be shown.
struct PopupError {
  enum class Kind {
    Pointer,         // the pointer position could not be read
    WindowPosition,  // the window has no place on screen (not shown)
    Show,            // the menu could not be shown (no pointer grab)
  };
  Kind kind;
  std::string text;
};

class Menus {
 public:
  virtual ~Menus() = default;
  // The one handler of every activated item of the application (tray menu, menu bar,
  // context menus), called on the main thread with the item's id.
  void set_click_handler(std::function<void(const std::string& id)> fn);
  // Runs the click handler; the backends' menus (and the tray's) call it.
  void item_activated(const std::string& id);

  // The application-wide menu: the menu bar of every window `applies` accepts that has
  // a frame, those made later included. Replaces the previous one.
  virtual std::expected<void, std::string> set_app_menu(Menu menu, std::function<bool(std::string_view)> applies) = 0;
  // Whether the window has the keyboard focus.
  virtual std::expected<bool, std::string> has_focus(std::string_view label) = 0;
  // A context menu over the window, at the pointer. The menu lives until it closes;
  // nothing of it needs to be kept by the caller.
  virtual std::expected<void, PopupError> popup(std::string_view label, Menu menu) = 0;

 private:
  std::mutex m_;
  std::function<void(const std::string&)> on_click_;
};

std::unique_ptr<Menus> make_gtk_menus(App& app);

// The headless backend: records the menus; a test acts as the user.
class HeadlessMenus final : public Menus {
 public:
  explicit HeadlessMenus(App& app) : app_(app) {}
  struct Popup {
    std::string label;
    Menu menu;
  };
  std::vector<Popup> popups() const;
  std::optional<Menu> app_menu() const;
  // The labels the application-wide menu would be shown in now.
  std::vector<std::string> app_menu_windows() const;
  void set_focused(std::string label) { focused_ = std::move(label); }
  // The next popup fails with this error (once).
  void fail_next_popup(PopupError e) { popup_error_ = std::move(e); }

  std::expected<void, std::string> set_app_menu(Menu menu, std::function<bool(std::string_view)> applies) override;
  std::expected<bool, std::string> has_focus(std::string_view label) override;
  std::expected<void, PopupError> popup(std::string_view label, Menu menu) override;

 private:
  App& app_;
  mutable std::mutex hm_;
  std::vector<Popup> popups_;
  std::optional<Menu> app_menu_;
  std::function<bool(std::string_view)> applies_;
  std::string focused_;
  std::optional<PopupError> popup_error_;
};

}  // namespace mirel
