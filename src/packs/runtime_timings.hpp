// Every wait of the pack installation, with the production values as defaults.
#pragma once

#include <chrono>
#include <functional>

#include "packs/runtime_http.hpp"

namespace dravik::packs {

struct RuntimeTimings {
  std::chrono::milliseconds retry_step{5000};        // wait before attempt n: (n-1) steps
  std::chrono::milliseconds progress_interval{160};  // download progress spacing
  HttpTimeouts http{};
};

// Blocks the calling thread; tests pass a virtual one.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void real_sleep(std::chrono::milliseconds d);

}  // namespace dravik::packs
