// The tray: status icons exported over D-Bus as StatusNotifierItems (each with its own
// object path and its menu beside it), registered with the desktop's
// StatusNotifierWatcher whenever one runs. Every method runs on the main thread except
// shown(), which any thread may ask.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <mirel/app.hpp>
#include <mirel/menu.hpp>

namespace mirel {

// 8-bit RGBA pixels, rows top to bottom, width * height * 4 bytes.
struct Image {
  uint32_t width = 0, height = 0;
  std::string rgba;
};

// Largest image file and side accepted by decode_image.
inline constexpr std::size_t kMaxImageBytes = 16u << 20;
inline constexpr uint32_t kMaxImageSide = 1024;

// Decodes PNG, ICO or BMP, recognised by content (never by a file name), to RGBA.
// Safe on any thread. Anything else, or a larger image, is an error.
std::expected<Image, std::string> decode_image(std::string_view bytes);

enum class MouseButton { Left, Right, Middle };

struct TrayEvent {
  enum class Kind { Click, DoubleClick };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  bool up = true;  // clicks: the button went up
};

struct TrayIconOptions {
  std::string id;
  std::string title;
  std::string tooltip;
  std::optional<Image> image;
  std::function<void(const TrayEvent&)> on_event;  // main thread
};

using TrayIconId = uint64_t;

class Tray {
 public:
  virtual ~Tray() = default;
  // One more icon (never merged with an earlier one of the same id).
  virtual std::expected<TrayIconId, std::string> add(TrayIconOptions opts) = 0;
  // The first icon with this id still alive, in the order they were added.
  virtual std::optional<TrayIconId> find(std::string_view id) const = 0;
  virtual std::expected<void, std::string> set_image(TrayIconId icon, std::optional<Image> image) = 0;
  virtual std::expected<void, std::string> set_tooltip(TrayIconId icon, std::string text) = 0;
  // The icon's menu; its activated items go to the click handler of `menus`.
  virtual std::expected<void, std::string> set_menu(TrayIconId icon, Menu menu) = 0;
  // Whether a left click opens the menu (on at creation); a right click always does.
  virtual std::expected<void, std::string> set_menu_on_left_click(TrayIconId icon, bool on) = 0;
  // The application's window icon as an image, when it has one.
  virtual std::optional<Image> default_image() const = 0;
  // An icon is really on screen: one is registered with a watcher that has a host.
  virtual bool shown() const = 0;
};

// GDBus on the session bus; activated menu items go to menus.item_activated. Without
// a session bus or a watcher the icons exist and shown() stays false.
std::unique_ptr<Tray> make_gtk_tray(App& app, Menus& menus);

// The headless backend: icons as records; a test plays the desktop.
class HeadlessTray final : public Tray {
 public:
  struct Icon {
    TrayIconId key = 0;
    TrayIconOptions opts;
    std::optional<Menu> menu;
    bool menu_on_left_click = true;
  };
  HeadlessTray(App& app, Menus& menus) : app_(app), menus_(menus) {}
  std::vector<Icon> icons() const;
  // The desktop: a host is there or not; an event on an icon; a menu item chosen.
  void set_host(bool on) { host_ = on; }
  bool inject(TrayIconId icon, const TrayEvent& ev);
  void choose(const std::string& item_id) { menus_.item_activated(item_id); }
  // The next add fails with this text (once).
  void fail_next_add(std::string text) { add_error_ = std::move(text); }

  std::expected<TrayIconId, std::string> add(TrayIconOptions opts) override;
  std::optional<TrayIconId> find(std::string_view id) const override;
  std::expected<void, std::string> set_image(TrayIconId icon, std::optional<Image> image) override;
  std::expected<void, std::string> set_tooltip(TrayIconId icon, std::string text) override;
  std::expected<void, std::string> set_menu(TrayIconId icon, Menu menu) override;
  std::expected<void, std::string> set_menu_on_left_click(TrayIconId icon, bool on) override;
  std::optional<Image> default_image() const override;
  bool shown() const override;

 private:
  Icon* icon(TrayIconId key);
  App& app_;
  Menus& menus_;
  mutable std::mutex m_;
  std::vector<Icon> icons_;
  std::atomic<bool> host_{false};
  std::optional<std::string> add_error_;
};

}  // namespace mirel
