// The desktop's file and address services: open with the default handler (GIO's
// choice, from mimeapps.list), reveal an item in the file manager, move to the trash.
// open_* and reveal run on the main thread and answer later on it (each with a
// time-out); trash blocks and belongs on a worker of the blocking kind.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <mirel/app.hpp>

namespace mirel {

class ShellOps {
 public:
  virtual ~ShellOps() = default;
  using Done = std::function<void(std::expected<void, std::string>)>;
  // A local path (relative to the current folder) with its default application.
  virtual void open_path(std::string path, Done done) = 0;
  // An address with the default handler of its scheme.
  virtual void open_uri(std::string uri, Done done) = 0;
  // The file manager's window on the item's folder with the item selected
  // (org.freedesktop.FileManager1.ShowItems); without one, the folder itself is opened.
  virtual void reveal(std::string absolute_path, Done done) = 0;
  // Moves the item to the trash of its file system (the XDG trash); never deletes for
  // good: when there is no trash for it, this fails. Any thread.
  virtual std::expected<void, std::string> trash(const std::string& absolute_path) = 0;
};

std::unique_ptr<ShellOps> make_gtk_shell_ops(App& app);

// The headless backend: records every call; a test sets the outcome.
class HeadlessShellOps final : public ShellOps {
 public:
  struct Call {
    std::string op;  // "open_path", "open_uri", "reveal", "trash"
    std::string target;
  };
  std::vector<Call> calls() const;
  // The outcome of every later call of `op` (default: success).
  void set_result(std::string op, std::expected<void, std::string> r);

  void open_path(std::string path, Done done) override;
  void open_uri(std::string uri, Done done) override;
  void reveal(std::string absolute_path, Done done) override;
  std::expected<void, std::string> trash(const std::string& absolute_path) override;

 private:
  std::expected<void, std::string> record(std::string op, std::string target);
  mutable std::mutex m_;
  std::vector<Call> calls_;
  std::vector<std::pair<std::string, std::expected<void, std::string>>> results_;
};

}  // namespace mirel
