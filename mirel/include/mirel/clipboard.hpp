// The desktop clipboard's text. Every method runs on the main thread; read answers
// later, on the main thread, without a nested main loop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mirel {

class App;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The owner's UTF8_STRING bytes exactly as sent (unchecked); nothing when the
  // clipboard has no owner or the owner offers no such form.
  virtual void read_utf8(std::function<void(std::optional<std::string>)> done) = 0;
  // Takes the clipboard with the text; false when the desktop refused.
  virtual bool write_text(std::string_view text) = 0;
  // Takes the clipboard with nothing on offer; false when the desktop refused.
  virtual bool clear() = 0;
};

// GDK_SELECTION_CLIPBOARD.
std::unique_ptr<Clipboard> make_gtk_clipboard(App& app);

// The headless backend: what another program would have placed, and refusals.
class HeadlessClipboard final : public Clipboard {
 public:
  void set_owner_bytes(std::optional<std::string> bytes);
  std::optional<std::string> contents() const;
  void refuse_writes(bool on);

  void read_utf8(std::function<void(std::optional<std::string>)> done) override;
  bool write_text(std::string_view text) override;
  bool clear() override;

 private:
  mutable std::mutex m_;
  std::optional<std::string> bytes_;
  bool refuse_ = false;
};

}  // namespace mirel
