// Global shortcuts: the accelerator text, the shortcut thread that alone owns the
// hot-key grabs and their tables, and gsc.register / gsc.unregister / gsc.unregisterAll.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include <mirel/shortcuts.hpp>

namespace dravik::handlers {

// Modifier bits of an accelerator.
inline constexpr uint32_t kAccAlt = 0x0001;
inline constexpr uint32_t kAccControl = 0x0008;
inline constexpr uint32_t kAccShift = 0x0200;
inline constexpr uint32_t kAccSuper = 0x2000;

struct Accelerator {
  uint32_t modifiers = 0;
  uint8_t key = 0;  // a mirel::HotKeyKey
  uint32_t id = 0;  // modifiers << 16 | key
  bool operator==(const Accelerator&) const = default;
};

// "Ctrl+Shift+K" and the like; nothing when the text names no key or an unknown part.
std::optional<Accelerator> parse_accelerator(std::string_view text);

// The shortcut thread and its request channel. Destruction stops and joins the thread.
class ShortcutService {
 public:
  using HotKeysFactory = std::function<std::expected<std::unique_ptr<mirel::HotKeys>, std::string>()>;
  using Emit = std::function<void(const nlohmann::json& frame)>;  // errors are the callee's to drop
  // Throws std::system_error when the thread cannot start.
  ShortcutService(HotKeysFactory factory, Emit emit, std::chrono::milliseconds receipt_wait = std::chrono::seconds(2));
  ~ShortcutService();
  ShortcutService(const ShortcutService&) = delete;
  ShortcutService& operator=(const ShortcutService&) = delete;

  // Blocks for the receipt (at most receipt_wait): "ok" or why not.
  std::string register_shortcut(const std::string& accelerator);
  void unregister_shortcut(const std::string& accelerator);
  void unregister_all_shortcuts();

 private:
  struct Register {
    std::string text;
    std::shared_ptr<std::promise<std::string>> receipt;
  };
  struct Unregister {
    std::string text;
  };
  struct UnregisterAll {};
  using Request = std::variant<Register, Unregister, UnregisterAll>;

  bool send(Request r);  // false once the thread has gone
  std::optional<Request> take();
  void run(std::stop_token st);

  HotKeysFactory factory_;
  Emit emit_;
  std::chrono::milliseconds receipt_wait_;
  std::mutex m_;
  std::deque<Request> queue_;
  bool closed_ = false;
  std::jthread thread_;
};

}  // namespace dravik::handlers
