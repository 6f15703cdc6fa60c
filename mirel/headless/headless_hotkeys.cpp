/*
 * Simulates system-wide hot keys on one shared state object. Handles from connect() register
 * combinations in it, input() turns simulated key changes into queued events for the matching
 * grabs, and next_event() takes them out oldest first. Handles share the grabs and the queue, so
 * an event goes to whichever handle asks first.
 */
#include <thread>

#include <fmt/format.h>

#include <mirel/shortcuts.hpp>

namespace mirel {

class HeadlessHotKeysHandle final : public HotKeys {
 public:
  explicit HeadlessHotKeysHandle(HeadlessHotKeys& desk) : d_(desk) {}
  std::expected<void, std::string> grab(uint32_t id, uint32_t mods, HotKeyKey key) override {
    std::lock_guard g(d_.m_);
    // An id in use is refused even for a new combination. Two ids may hold the same combination,
    // and input() then queues one event for each.
    if (d_.grabs_.contains(id) || d_.elsewhere_.contains({mods, key}))
      return std::unexpected(
          fmt::format("hot key already grabbed: modifiers {:#x}, key {}, id {:#x}", mods, static_cast<int>(key), id));
    d_.grabs_[id] = {mods, key};
    return {};
  }
  void ungrab(uint32_t id) override {
    std::lock_guard g(d_.m_);
    d_.grabs_.erase(id);
  }
  std::optional<HotKeyEvent> next_event(std::chrono::milliseconds wait) override {
    {
      std::lock_guard g(d_.m_);
      if (!d_.events_.empty()) {
        auto e = d_.events_.front();
        d_.events_.pop_front();
        return e;
      }
    }
    // Sleeps without the lock so that input() can queue meanwhile, and for at most 5 ms: a wait of
    // 100 ms comes back empty after about 5, so callers must poll again.
    std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(5)));
    return std::nullopt;
  }

 private:
  // Not owned: the HeadlessHotKeys must outlive its handles.
  HeadlessHotKeys& d_;
};

std::unique_ptr<HotKeys> HeadlessHotKeys::connect() { return std::make_unique<HeadlessHotKeysHandle>(*this); }

void HeadlessHotKeys::hold_elsewhere(uint32_t mods, HotKeyKey key) {
  std::lock_guard g(m_);
  elsewhere_.insert({mods, key});
}

void HeadlessHotKeys::input(uint32_t mods, HotKeyKey key, bool pressed) {
  std::lock_guard g(m_);
  for (auto& [id, combo] : grabs_)
    if (combo == std::pair{mods, key}) events_.push_back({id, pressed});
}

void HeadlessHotKeys::press(uint32_t mods, HotKeyKey key) { input(mods, key, true); }
void HeadlessHotKeys::release(uint32_t mods, HotKeyKey key) { input(mods, key, false); }

std::map<uint32_t, std::pair<uint32_t, HotKeyKey>> HeadlessHotKeys::grabs() const {
  std::lock_guard g(m_);
  return grabs_;
}

}  // namespace mirel
