// System-wide hot keys: key combinations that fire wherever the keyboard focus is.
// A HotKeys object belongs to the one thread that made it and is used only there.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace mirel {

// Modifier bits of a hot key.
inline constexpr uint32_t kHotAlt = 1u << 0;
inline constexpr uint32_t kHotControl = 1u << 1;
inline constexpr uint32_t kHotShift = 1u << 2;
inline constexpr uint32_t kHotSuper = 1u << 3;

// The keys a hot key can name.
enum class HotKeyKey : uint8_t {
  A = 0,        // A..Z are A + 0..25
  Digit0 = 26,  // 0..9 are Digit0 + 0..9
  F1 = 36,      // F1..F12 are F1 + 0..11
  Up = 48,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  Backspace,
  Tab,
  Enter,
  Escape,
  Space,
  CapsLock,
  Minus,
  Equal,
  Comma,
  Period,
  Slash,
  Semicolon,
  Quote,
  Backquote,
  Backslash,
  BracketLeft,
  BracketRight,
};

struct HotKeyEvent {
  uint32_t id = 0;
  bool pressed = true;  // false: the combination's main key went up
  bool operator==(const HotKeyEvent&) const = default;
};

class HotKeys {
 public:
  virtual ~HotKeys() = default;
  // Grabs the combination under `id` (for every state of the lock keys). Error: the
  // desktop's or another program's refusal, or an id this object already holds.
  virtual std::expected<void, std::string> grab(uint32_t id, uint32_t mods, HotKeyKey key) = 0;
  virtual void ungrab(uint32_t id) = 0;
  // One press or release, waiting up to `wait`. A combination held down reports one
  // press, whatever the key's auto-repeat does.
  virtual std::optional<HotKeyEvent> next_event(std::chrono::milliseconds wait) = 0;
};

// X11: a connection of its own to $DISPLAY, grabs on the root window.
std::expected<std::unique_ptr<HotKeys>, std::string> make_x11_hotkeys();

// The headless backend: the desk a test drives; connect() makes the HotKeys object
// the shortcut thread uses.
class HeadlessHotKeys {
 public:
  std::unique_ptr<HotKeys> connect();
  // Combinations another program holds: their grabs are refused.
  void hold_elsewhere(uint32_t mods, HotKeyKey key);
  // The user presses or releases a combination; an event only when it is grabbed.
  void press(uint32_t mods, HotKeyKey key);
  void release(uint32_t mods, HotKeyKey key);
  std::map<uint32_t, std::pair<uint32_t, HotKeyKey>> grabs() const;

 private:
  friend class HeadlessHotKeysHandle;
  void input(uint32_t mods, HotKeyKey key, bool pressed);
  mutable std::mutex m_;
  std::map<uint32_t, std::pair<uint32_t, HotKeyKey>> grabs_;
  std::set<std::pair<uint32_t, HotKeyKey>> elsewhere_;
  std::deque<HotKeyEvent> events_;
};

}  // namespace mirel
