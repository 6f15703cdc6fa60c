// Single instance: one running process per user and identifier. The first start
// takes a lock and listens on a Unix socket; a later start hands its argument list
// and working folder to it over that socket and ends.
//
// Where: $XDG_RUNTIME_DIR, or a private folder /tmp/mirel-<uid> (mode 0700, owned by
// this user) when the session has none. Files: <identifier>.lock (held with flock
// for the life of the first process) and <identifier>.sock.
//
// Both ends check the other's user id (SO_PEERCRED): a process of another user is
// refused and never sees a message. Texts leave as JSON; invalid UTF-8 in the
// arguments or the folder becomes U+FFFD on the way.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mirel::single_instance {

// What a later start hands over: its full argument list (program path first) and
// its working folder.
struct Message {
  std::vector<std::string> argv;
  std::string cwd;
};

struct Options {
  // A later start: how long it keeps trying to reach a running instance that holds
  // the lock (that instance may still be setting up its socket).
  std::chrono::milliseconds connect_timeout{5000};
  // A later start: how long it waits for the running instance to take the message.
  std::chrono::milliseconds reply_timeout{5000};
  // The running instance: how long one connection may take to deliver its message.
  std::chrono::milliseconds read_timeout{2000};
  // The running instance's notices (refused peers, malformed messages), one line
  // each; standard error when empty. Called on the listener's thread.
  std::function<void(std::string_view)> log;
};

// The running instance's end: accepts hand-offs on a thread of its own.
class Listener {
 public:
  using PostFn = std::function<void(std::function<void()>)>;
  using Handler = std::function<void(Message)>;

  ~Listener();  // stops listening, removes the socket and releases the lock
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Starts delivery: each message, including those that arrived before this call,
  // reaches handler through post (typically the application's post to the main
  // thread), in arrival order. Call once.
  void start(PostFn post, Handler handler);

  const std::filesystem::path& socket_path() const;

  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

enum class Role {
  Primary,    // this process is the instance; `listener` is set
  Forwarded,  // a running instance took the message; this process should end with 0
};

struct Outcome {
  Role role;
  std::unique_ptr<Listener> listener;
};

struct Error {
  // true: another instance holds the lock but could not be reached or refused the
  // message (this process must not run as a second instance); false: the
  // single-instance service itself is unavailable here (no usable folder, socket).
  bool instance_running = false;
  std::string text;
};

// Becomes the instance, or hands argv and cwd to the one that runs.
// identifier: a file-name-safe name (no '/', not "." or "..").
std::expected<Outcome, Error> acquire_or_forward(std::string_view identifier, const std::vector<std::string>& argv,
                                                 std::string_view cwd, const Options& opts = {});

// The folder the lock and socket live in (created when it is the /tmp fallback).
std::expected<std::filesystem::path, std::string> instance_dir();

// This process's working folder as bytes; empty when it cannot be read.
std::string current_dir_text();

}  // namespace mirel::single_instance
