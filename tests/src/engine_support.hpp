// Test support for the engine supervisor: a fresh app pack holding the sample engine,
// a data folder, a real bridge server and a supervisor with scaled timings.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge_support.hpp"
#include "engine/supervisor.hpp"
#include "process/spawn.hpp"

namespace dravik::test {

namespace fs = std::filesystem;

// Binary mode and the stream buffer keep the NUL bytes that separate entries in files such as
// /proc/<pid>/cmdline. A file that can't be opened reads as an empty string, so callers can poll
// for one that doesn't exist yet.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool pid_alive(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only asks whether the pid can be signalled. Any error counts as
  // gone.
  if (::kill(pid, 0) != 0) return false;
  // A zombie counts as gone.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or ')', so the search runs
  // from the end. In "12 (a) b) S 1" the last ')' is followed by a space and then the state, S. A
  // process that vanished since the check above gives an empty text and counts as gone.
  auto rp = stat.rfind(')');
  return rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] != 'Z';
}

inline std::string node_path() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    fs::path p = fs::path(dir) / "node";
    if (fs::exists(p)) return p.string();
  }
  return "node";
}

inline EngineTimings scaled_engine_timings() {
  EngineTimings t;
  // As long as the real watchdog: a node start on a loaded machine can take seconds, and
  // a watchdog that kills an engine still starting would relaunch behind a test's back.
  // The watchdog's own tests shorten it.
  t.watchdog_tick = 100ms;
  // 150 looks 100ms apart give an engine 15 s to connect.
  t.watchdog_checks = 150;
  t.relaunch_delay = 100ms;
  t.exit_confirm_pause = 50ms;
  t.terminate_wait = 2000ms;
  t.cooldown_tick = 50ms;
  // 8 ticks of 50ms make a cooldown of 400ms; tests that need room inside it raise the tick.
  t.cooldown_ticks = 8;
  t.long_uptime = 300s;
  t.heartbeat_interval = 100ms;
  t.heartbeat_deadline = 150ms;
  t.freeze_after = 600ms;
  return t;
}

struct EngineFixture {
  // node: the engine's node executable (default: the system's node itself).
  explicit EngineFixture(EngineTimings t = scaled_engine_timings(), std::vector<std::string> shell_args = {},
                         std::optional<fs::path> node = std::nullopt)
      : root(make_root()), server(hooks()) {
    rt::process::set_job_keeper_executable(PROCESS_KEEPER_HOST);
    ::setenv("NODE_PATH", node_modules().c_str(), 1);
    ::unsetenv("DRAVIK_DIR");
    fs::create_directories(app / "dravik" / "dist" / "main");
    fs::create_directories(app / "electron-shim");
    fs::copy_file(repo_dir() + "/examples/engine/dravik/dist/main/index.js", app / "dravik/dist/main/index.js");
    fs::copy_file(repo_dir() + "/examples/engine/electron-shim/register-hooks.mjs",
                  app / "electron-shim/register-hooks.mjs");
    fs::copy_file(repo_dir() + "/examples/engine/electron-shim/freeze-dump.mjs", app / "electron-shim/freeze-dump.mjs");
    EngineDeps d;
    d.app_data_dir = [this]() -> PathResult { return data; };
    d.app_runtime_dir = [this]() -> PathResult { return app; };
    d.hooks_path = [this]() -> PathResult { return app / "electron-shim" / "register-hooks.mjs"; };
    // The node parameter is captured by value because this callback outlives the constructor.
    d.node_exe_path = [node]() -> PathResult { return node ? *node : fs::path(node_path()); };
    // Events are stored under the lock since they can arrive while the test thread reads them.
    // Other channels are dropped.
    d.emit_ui = [this](std::string_view channel, const json& args) {
      std::lock_guard g(m);
      if (channel == "pi:event") events.push_back(args.at(0).at("event"));
    };
    d.show_main = [this] { ++show_main_calls; };
    d.show_job_alert = [this] { ++job_alerts; };
    d.close_old_generation = [this] { ++closed_generations; };
    d.shell_args = std::move(shell_args);
    d.timings = t;
    // The bridge was built first, with hooks that look into the slot at call time. Until the slot
    // is filled here they do nothing.
    sup = std::make_shared<EngineSupervisor>(server.b->state, server.b, std::move(d));
    *slot = sup;
  }
  ~EngineFixture() {
    // The engine has to be stopped before its folder is deleted. The error code keeps a failed
    // cleanup from throwing out of the destructor.
    sup->shutdown();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  static fs::path make_root() {
    // mkdtemp replaces the XXXXXX in place, hence the writable string.
    std::string tmpl = (fs::temp_directory_path() / "dravik-engine-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    return tmpl;
  }
  // The shell's state the supervisor and the bridge share.
  ShellState& state() { return *server.b->state; }
  // Called while the server member is being initialized, before the supervisor exists, so the
  // hooks hold the shared slot and not the supervisor.
  BridgeHooks hooks() {
    BridgeHooks h;
    auto s = slot;
    h.on_engine_ready = [s](uint64_t generation) {
      if (*s) (*s)->on_engine_ready(generation);
    };
    h.start_heartbeat = [this, s] {
      // The flag is read when the hook fires, so a test may set it after construction. The
      // supervisor goes in as a parameter, which the coroutine frame keeps; a capture would die
      // with the temporary lambda.
      if (heartbeat && *s)
        server.pool.spawn(
            [](std::shared_ptr<EngineSupervisor> x) -> asio::awaitable<void> { co_await x->heartbeat_task(); }(*s));
    };
    return h;
  }
  std::vector<json> events_of(std::string_view type) {
    std::lock_guard g(m);
    std::vector<json> out;
    for (auto& e : events)
      if (e.value("type", "") == type) out.push_back(e);
    return out;
  }
  std::vector<json> all_events() {
    std::lock_guard g(m);
    return events;
  }
  std::optional<uint32_t> engine_pid() {
    std::lock_guard g(server.b->engine_pid_lock);
    return server.b->engine_pid;
  }
  // The pids of every launch, from sidecar.log's headers.
  std::vector<pid_t> launched_pids() {
    std::vector<pid_t> out;
    std::istringstream in(read_file(data / "sidecar.log"));
    std::string line;
    while (std::getline(in, line)) {
      auto at = line.find("==== sidecar spawn pid=");
      // 23 is the length of the marker; stoi stops at the first character after the digits.
      if (at != std::string::npos) out.push_back(std::stoi(line.substr(at + 23)));
    }
    return out;
  }

  bool heartbeat = false;
  fs::path root;
  // Members are initialized in declaration order, so root must stay above app and data, and slot
  // above server, whose hooks copy it.
  fs::path app = root / "runtime" / "app-1";
  fs::path data = root / "data";
  std::shared_ptr<std::shared_ptr<EngineSupervisor>> slot = std::make_shared<std::shared_ptr<EngineSupervisor>>();
  BridgeServer server;
  std::shared_ptr<EngineSupervisor> sup;
  std::mutex m;
  std::vector<json> events;
  std::atomic<int> show_main_calls{0}, job_alerts{0}, closed_generations{0};
};

}  // namespace dravik::test
