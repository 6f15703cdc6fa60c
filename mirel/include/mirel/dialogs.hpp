// The system's message boxes and file choosers. Each is shown without an owner
// window and without a nested main loop: the shell's windows stay usable, any number
// may be open at once, and `done` runs on the main thread when the user closes one.
// Every method runs on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mirel {

class App;

enum class MessageIcon { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNoCancel };
// Escape and the window's close button count as Cancel.
enum class MessageOutcome { Ok, Cancel, Yes, No };

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // globs such as "*.png"
};

struct OpenOptions {
  std::optional<std::string> title;         // none: the chooser's own caption
  std::optional<std::string> default_path;  // a folder, or a file whose folder opens
  std::vector<FileFilter> filters;
  bool folder = false;    // one folder instead of files
  bool multiple = false;  // several files
};

struct SaveOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;  // the name typed in; with a folder part, that folder opens
  std::vector<FileFilter> filters;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void message(std::string title, std::string text, MessageIcon icon, MessageButtons buttons,
                       std::function<void(MessageOutcome)> done) = 0;
  // The chosen paths; nothing when cancelled or when the chooser could not be shown.
  virtual void open(OpenOptions opts, std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  // Overwriting an existing file is confirmed by the user first.
  virtual void save(SaveOptions opts, std::function<void(std::optional<std::string>)> done) = 0;
};

std::unique_ptr<Dialogs> make_gtk_dialogs(App& app);

// The headless backend: records each dialog and answers it with the test's responder
// (unset: Cancel / nothing).
class HeadlessDialogs final : public Dialogs {
 public:
  struct Shown {
    std::string kind;  // "message", "open", "save"
    std::string title, text;
    MessageIcon icon = MessageIcon::Info;
    MessageButtons buttons = MessageButtons::Ok;
    OpenOptions open;
    SaveOptions save;
  };
  std::function<MessageOutcome(const Shown&)> on_message;
  std::function<std::optional<std::vector<std::string>>(const Shown&)> on_open;
  std::function<std::optional<std::string>(const Shown&)> on_save;
  std::vector<Shown> shown() const;

  void message(std::string title, std::string text, MessageIcon icon, MessageButtons buttons,
               std::function<void(MessageOutcome)> done) override;
  void open(OpenOptions opts, std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void save(SaveOptions opts, std::function<void(std::optional<std::string>)> done) override;

 private:
  mutable std::mutex m_;
  std::vector<Shown> shown_;
};

}  // namespace mirel
