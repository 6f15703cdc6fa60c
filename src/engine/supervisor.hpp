// The engine supervisor: launches the Node.js engine one generation at a time inside a
// job keeper, records its identity, watches the launch until it connects, handles its
// exit with a bounded automatic recovery, watches for a frozen engine through a
// heartbeat, restarts it on request and keeps its output in sidecar.log.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bridge/bridge.hpp"
#include "core/io_pool.hpp"
#include "core/shell_state.hpp"
#include "engine/sidecar_log.hpp"
#include "engine/sidecar_process_identity.hpp"
#include "engine/threads.hpp"
#include "process/spawn.hpp"

namespace dravik {

inline constexpr std::string_view kEngineShellVersion = DRAVIK_VERSION;  // the build's project version

struct EngineTimings {
  std::chrono::milliseconds watchdog_tick{1000};   // the start watchdog looks once per tick
  uint32_t watchdog_checks = 15;                   // … this many times before it acts
  std::chrono::milliseconds relaunch_delay{5000};  // watchdog: pause before a relaunch
  uint32_t max_attempts = 3;                       // launches in one watchdog chain / relaunches in a row
  std::chrono::milliseconds exit_confirm_pause{500};
  uint32_t exit_confirm_checks = 10;
  std::chrono::milliseconds terminate_wait{800};  // a verified kill waits this long
  std::chrono::milliseconds cooldown_tick{1000};
  uint32_t cooldown_ticks = 8;
  std::chrono::milliseconds long_uptime{300'000};  // an engine that lived this long starts a fresh budget
  std::chrono::milliseconds heartbeat_interval{2000};
  std::chrono::milliseconds heartbeat_deadline{3000};
  std::chrono::milliseconds freeze_after{10'000};
  rt::process::ProcessTimings process{};
  SidecarLogLimits log{};
};

using PathResult = std::expected<std::filesystem::path, std::string>;

struct EngineDeps {
  std::function<PathResult()> app_data_dir;
  std::function<PathResult()> app_runtime_dir;
  std::function<PathResult()> hooks_path;
  std::function<PathResult()> node_exe_path;
  // Closes the dead generation's tabs and auxiliary windows.
  std::function<void()> close_old_generation;
  // Hands a UI event {channel, args} to every webview.
  std::function<void(std::string_view channel, const nlohmann::json& args)> emit_ui;
  // Shows the main window when it exists; errors ignored.
  std::function<void()> show_main;
  // Tells the user once per run that the engine could not be contained.
  std::function<void()> show_job_alert;
  // The shell's own arguments after its program path; handed on to the engine.
  std::vector<std::string> shell_args;
  EngineTimings timings{};
};

// Production dependencies: the runtime packs' folders, the bridge's application handle.
EngineDeps default_engine_deps(std::shared_ptr<Bridge> b, std::vector<std::string> shell_args);

// The path resolved through the file system; the bare OS error text on failure.
std::expected<std::filesystem::path, std::string> plain_canonical_path(const std::filesystem::path& p);
// target relative to base; nothing when they share no leading component.
std::optional<std::filesystem::path> relative_hooks_path(const std::filesystem::path& base,
                                                         const std::filesystem::path& target);

// A launch that failed, or an automatic relaunch that stood down because a newer
// generation had already started.
struct LaunchError {
  enum class Kind { Failed, StoodDown } kind = Kind::Failed;
  std::string text;
  const std::string& display() const { return text; }
};

class EngineSupervisor {
 public:
  // state: the shell's state, the same one the bridge works with.
  EngineSupervisor(std::shared_ptr<ShellState> state, std::shared_ptr<Bridge> b, EngineDeps deps);
  ~EngineSupervisor();  // shutdown()
  EngineSupervisor(const EngineSupervisor&) = delete;
  EngineSupervisor& operator=(const EngineSupervisor&) = delete;

  // Launches one generation. Blocks for the launch (bounded waits only). Launches are
  // serialised: one runs at a time. With `only_generation`, the launch stands down when
  // the state's engine generation no longer equals it (automatic relaunches).
  std::expected<void, LaunchError> spawn_sidecar(const std::string& ws_url, uint32_t attempt,
                                                 std::optional<uint64_t> only_generation = std::nullopt);
  // Restart on request: {"ok": true} or the error text. Blocking.
  std::expected<nlohmann::json, std::string> restart_engine();
  // The engine's "pi:ready", from a connection of `generation`. Readiness of a generation
  // whose engine has already exited (its frames read after its end) is ignored: it
  // neither counts as ready nor ends the recovery of its exit.
  void on_engine_ready(uint64_t generation);
  // {"channel": "pi:event", "args": [{"event": ev}]} to every webview.
  void emit_pi_event(const nlohmann::json& ev);
  // The one heartbeat of the process; ends once shutdown has begun.
  asio::awaitable<void> heartbeat_task();

  // Sets the state's shutting_down, wakes every watcher, ends the engine and its tree (bounded) and
  // joins the supervisor's threads. Idempotent.
  void shutdown();

  uint32_t respawn_attempts() const { return respawn_attempts_.load(); }
  bool engine_recovering() const { return engine_recovering_.load(); }
  const EngineTimings& timings() const { return deps_.timings; }

 private:
  struct Recorded {
    std::optional<SpawnedSidecar> spawned;
    uint64_t generation = 0;
  };
  struct Launch;  // everything one launch's exit handler owns

  std::expected<void, std::string> stop_previous();
  std::expected<void, LaunchError> launch_locked(const std::string& ws_url, uint32_t attempt, uint64_t generation);
  void start_watchdog(std::filesystem::path data_dir, std::string ws_url, std::optional<SpawnedSidecar> spawned,
                      uint64_t generation, uint32_t attempt);
  void on_sidecar_exit(std::shared_ptr<Launch> launch);
  void record_connected_identity(const std::filesystem::path& data_dir, SpawnedSidecar& s, uint64_t generation);
  void log_job_failure(std::string_view text);
  void start_freeze_dump(uint32_t pid);
  // Sleeps d unless shutdown begins first (false then).
  bool sleep_for(std::chrono::milliseconds d);

  std::shared_ptr<ShellState> state_;
  std::shared_ptr<Bridge> b_;
  EngineDeps deps_;
  std::mutex launch_lock_;  // serialises launches
  std::mutex url_lock_;
  std::optional<std::string> last_ws_url_;
  std::mutex current_lock_;
  std::optional<Recorded> current_;
  std::mutex stdin_lock_;
  rt::process::unique_fd stdin_;
  std::atomic<bool> job_alert_shown_{false};
  std::mutex ready_lock_;           // readiness against the exit handler's marks
  uint64_t exited_generation_ = 0;  // the newest generation whose exit was handled
  std::atomic<bool> engine_recovering_{false};
  std::atomic<uint32_t> respawn_attempts_{0};
  std::mutex stop_lock_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  rt::process::unique_fd stop_event_;  // readable once shutdown has begun
  ThreadSet threads_;
};

// Where main keeps the supervisor: the bridge's hooks are made before it exists.
class EngineSupervisorSlot {
 public:
  // The first supervisor stays; a later one is dropped (false).
  bool set(std::shared_ptr<EngineSupervisor> s) { return slot_.set(std::move(s)); }
  // Null until set.
  std::shared_ptr<EngineSupervisor> get() const;

 private:
  OnceSlot<std::shared_ptr<EngineSupervisor>> slot_;
};

}  // namespace dravik

namespace dravik {
// The bridge hooks the supervisor fills: restart on request (run on the pool's blocking
// pool), readiness and the one heartbeat. Each reaches the supervisor in `slot`; before
// there is one, readiness is recorded in the state.
void fill_engine_hooks(BridgeHooks& hooks, std::shared_ptr<const EngineSupervisorSlot> slot,
                       std::shared_ptr<ShellState> state, IoPool& pool);
}  // namespace dravik
