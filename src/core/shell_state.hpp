// The shell's state: the flags and counters several subsystems read or write. main
// owns the one of the process and hands it to each part that uses it; tests make their
// own, so nothing carries over from one test to the next.
#pragma once

#include <atomic>
#include <cstdint>

namespace dravik {

struct ShellState {
  // Engine supervision stands down once set.
  std::atomic<bool> shutting_down{false};
  // The graceful exit has begun: crash recovery and close-to-tray stand down.
  std::atomic<bool> quit_started{false};
  // Start-up is over; while clear, closing the splash ends the application. Never cleared.
  std::atomic<bool> engine_ready{false};
  // The engine said hello before the main window was adopted; the adoption leaves the splash.
  std::atomic<bool> splash_leave_deferred{false};
  // The splash asked to retry the runtime preparation at once (taken by exchange).
  std::atomic<bool> boot_retry_requested{false};
  // An installer launch is under way / the installer process has started.
  std::atomic<bool> install_pending{false};
  std::atomic<bool> install_spawned{false};
  // Raised once per engine launch; callbacks of an older launch stand down.
  std::atomic<uint64_t> engine_generation{0};
  // The generation that last reported business readiness ("pi:ready").
  std::atomic<uint64_t> ready_generation{0};
};

}  // namespace dravik
