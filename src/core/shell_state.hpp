// Process-wide flags and counters that several modules read or write.
#pragma once

#include <atomic>
#include <cstdint>

namespace dravik {

// Engine supervision stands down once set.
inline std::atomic<bool> SHUTTING_DOWN{false};
// The graceful exit has begun: crash recovery and close-to-tray stand down.
inline std::atomic<bool> QUIT_STARTED{false};
// Start-up is over; while clear, closing the splash ends the application. Never cleared.
inline std::atomic<bool> ENGINE_READY{false};
// The engine said hello before the main window was adopted; the adoption leaves the splash.
inline std::atomic<bool> SPLASH_LEAVE_DEFERRED{false};
// The splash asked to retry the runtime preparation at once (taken by exchange).
inline std::atomic<bool> BOOT_RETRY_REQUESTED{false};
// An installer launch is under way / the installer process has started.
inline std::atomic<bool> INSTALL_PENDING{false};
inline std::atomic<bool> INSTALL_SPAWNED{false};
// Raised once per engine launch; callbacks of an older launch stand down.
inline std::atomic<uint64_t> ENGINE_GENERATION{0};
// The generation that last reported business readiness ("pi:ready").
inline std::atomic<uint64_t> READY_GENERATION{0};

}  // namespace dravik
