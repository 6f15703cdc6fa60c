// Power and session events from logind on the system bus: the machine going to
// sleep and waking up, and this user's own session being locked and unlocked.
// Runs on a thread of its own with its own GLib main context, never on the UI loop.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace mirel::power {

enum class Event {
  Suspend,       // PrepareForSleep(true)
  Resume,        // PrepareForSleep(false)
  LockScreen,    // Lock of this process's session
  UnlockScreen,  // Unlock of this process's session
};

struct Options {
  // Runs on the monitor's thread once every subscription is in place; session_found
  // tells whether lock and unlock of this process's session are watched too.
  std::function<void(bool session_found)> on_ready;
  // How long connecting to the system bus may take.
  std::chrono::milliseconds connect_timeout{10000};
  // How long each logind call (finding this process's session) may take.
  std::chrono::milliseconds call_timeout{5000};
};

class Monitor {
 public:
  explicit Monitor(Options opts = {});
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Connects to the system bus ($DBUS_SYSTEM_BUS_ADDRESS or the default socket) and
  // delivers events to on_event on the calling thread until stop() or until the bus
  // connection closes. Only signals sent by the owner of org.freedesktop.login1
  // count. The session is the one $XDG_SESSION_ID names, else the one logind finds
  // for this process; without one, only suspend and resume are reported.
  // An error text when the bus cannot be used at all, or when it goes away.
  std::expected<void, std::string> run(std::function<void(Event)> on_event);

  // Ends run() (any thread; before run() starts, run() returns at once).
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirel::power
