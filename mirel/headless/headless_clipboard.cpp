/*
 * Keeps the clipboard as optional bytes behind one mutex, where no value means empty and writes
 * can be made to fail.
 */
#include <mirel/clipboard.hpp>

namespace mirel {

void HeadlessClipboard::set_owner_bytes(std::optional<std::string> bytes) {
  std::lock_guard g(m_);
  bytes_ = std::move(bytes);
}

std::optional<std::string> HeadlessClipboard::contents() const {
  std::lock_guard g(m_);
  return bytes_;
}

void HeadlessClipboard::refuse_writes(bool on) {
  std::lock_guard g(m_);
  refuse_ = on;
}

// contents() has released the lock by then, so the callback may use the clipboard again.
void HeadlessClipboard::read_utf8(std::function<void(std::optional<std::string>)> done) { done(contents()); }

bool HeadlessClipboard::write_text(std::string_view text) {
  std::lock_guard g(m_);
  if (refuse_) return false;
  bytes_ = std::string(text);
  return true;
}

bool HeadlessClipboard::clear() {
  std::lock_guard g(m_);
  if (refuse_) return false;
  bytes_.reset();
  return true;
}

}  // namespace mirel
