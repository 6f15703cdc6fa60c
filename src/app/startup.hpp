// The start-up task: opens the bridge listener, then brings the application's logic
// up either as the CLI-only kernel or by preparing the runtime (retrying after a
// countdown on the splash) and launching the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/io_pool.hpp"
#include "bridge/bridge.hpp"
#include "core/shell_state.hpp"
#include "kernel/kernel_host.hpp"
#include "update/activation_watchdog.hpp"

namespace dravik {

struct StartupTimings {
  std::chrono::milliseconds tick{1000};  // one second of the countdown
  uint64_t first_delay = 30;             // seconds; also the delay after a manual retry
  uint64_t max_delay = 300;
};

struct StartupDeps {
  // The runtime preparation, run on the blocking pool.
  std::function<std::expected<void, std::string>()> prepare;
  // Launches the engine with the bridge URL (attempt 0).
  std::function<std::expected<void, std::string>(const std::string& url, int attempt)> spawn_sidecar;
  // Starts the kernel in the application data folder (CLI-only mode).
  std::function<std::expected<void, std::string>(const std::filesystem::path& data_dir)> start_kernel;
  // The application data folder.
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
  // The runtime folder, for the activation check.
  std::function<std::expected<std::filesystem::path, std::string>()> runtime_dir;
  // Arms the hot-update activation watchdog: runtime folder, build id, generation, activatedAt.
  std::function<void(const std::filesystem::path&, const std::string&, uint64_t, uint64_t)> activation_watchdog;
  // After a failed launch: gives up an unconfirmed generation (its version rolled back to,
  // when it did), so the launch can be tried on the previous one.
  std::function<std::optional<std::string>(const std::filesystem::path&)> roll_back_unlaunchable;
  // Blocks until the shell's windows exist. The runtime preparation and the engine's
  // launch need none, so they may run while the windows are made; engine connections are
  // taken, and the CLI-only kernel started, only after this. Empty: no wait.
  std::function<void()> wait_windows;
  StartupTimings timings{};
  update::WatchdogTimings watchdog{};
};

// DRAVIK_CLI_ONLY is exactly "1".
bool cli_only_mode();

// The seconds of the next countdown: back to first_delay after a manual request,
// otherwise doubled up to max_delay.
uint64_t next_retry_delay(uint64_t delay, bool manual, const StartupTimings& t);

// The task itself. The bridge's application handle must be set.
asio::awaitable<void> startup_task(std::shared_ptr<ShellState> state, std::shared_ptr<Bridge> b, IoPool& pool,
                                   std::string token, StartupDeps deps);

// The engine-mode preparation loop alone: returns once a preparation succeeded.
asio::awaitable<void> prepare_until_ready(ShellState& state, mirel::App& app, IoPool& pool, const StartupDeps& deps);

class RuntimeEventForwarder;

// The dependencies of a production start (the engine launch is the hook the engine
// supervisor fills). The CLI-only kernel goes into `kernel`; its events reach the pages
// through `kernel_events`.
StartupDeps default_startup_deps(mirel::App& app, std::shared_ptr<ShellState> state, std::shared_ptr<Bridge> b,
                                 IoPool& pool, std::shared_ptr<KernelSlot> kernel,
                                 RuntimeEventForwarder& kernel_events);

}  // namespace dravik
