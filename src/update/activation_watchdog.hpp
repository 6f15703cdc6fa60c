// The activation watchdog: after the engine was launched on a new, unconfirmed pack
// generation it watches the engine for a while (connection drops, readiness for this
// launch, one health probe) and then confirms the generation or rolls it back and
// relaunches the engine on the previous one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace dravik::update {

namespace fs = std::filesystem;
using WatchClock = std::chrono::steady_clock;

struct WatchdogTimings {
  std::chrono::milliseconds tick{2000};
  std::chrono::milliseconds window{60000};
  std::chrono::milliseconds probe_from{58000};
  std::chrono::milliseconds probe_timeout{3000};
  uint32_t drop_limit = 2;
};

// The verdict logic over samples of (connected, ready generation, now); no clock of its own.
class ActivationWatch {
 public:
  enum class Next { Tick, Probe, Confirm, RollBack };

  ActivationWatch(const WatchdogTimings& t, uint64_t armed_generation, bool connected_now, WatchClock::time_point now);

  // One tick's sample. Probe: send the health probe now and report it with probe_done.
  Next sample(bool connected, uint64_t ready_generation, WatchClock::time_point now);
  Next probe_done(bool ok, uint64_t ready_generation);

  uint32_t connects() const { return connects_; }
  uint32_t drops() const { return drops_; }

 private:
  enum class Probe { Untried, Ok, Failed };
  Next verdict(uint64_t ready_generation) const;
  bool ready_for_launch(uint64_t ready_generation) const {
    return ready_generation != 0 && ready_generation >= armed_generation_;
  }

  WatchdogTimings t_;
  uint64_t armed_generation_;
  WatchClock::time_point started_;
  WatchClock::duration elapsed_{};
  uint32_t connects_ = 0;
  uint32_t drops_ = 0;
  bool last_connected_;
  Probe probe_ = Probe::Untried;
};

// What the watch is armed for: the generation the engine was really launched on.
struct WatchdogArm {
  fs::path runtime_dir;
  std::string build_id;
  uint64_t generation = 0;
  uint64_t activated_at = 0;
};

// Writes confirmed = true when the pointer is still the armed one; logs the outcome.
void confirm_generation(const WatchdogArm& arm, uint32_t connects, uint32_t drops);
// Rolls the pointer back when it is still the armed one. The version text rolled back to
// when the engine must be relaunched; nothing when there is nothing more to do.
std::optional<std::string> roll_back_generation(const WatchdogArm& arm);

struct WatchdogDeps {
  std::function<bool()> connected;
  std::function<uint64_t()> ready_generation;
  std::function<bool()> shutting_down;
  // "sidecar.ping" within the probe time-out; true when it was answered.
  std::function<boost::asio::awaitable<bool>(std::chrono::milliseconds limit)> probe;
  std::function<boost::asio::awaitable<std::expected<nlohmann::json, std::string>>()> restart_engine;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  std::function<WatchClock::time_point()> now = [] { return WatchClock::now(); };
  WatchdogTimings timings{};
};

boost::asio::awaitable<void> activation_watchdog(WatchdogArm arm, WatchdogDeps deps);

// After a launch on an unconfirmed generation failed: that generation is rolled back
// (it could never be confirmed). The version text rolled back to, when it was.
std::optional<std::string> roll_back_unlaunchable(const fs::path& runtime_dir);

}  // namespace dravik::update
