// The engine launch benchmark's program: the real supervisor and bridge launching a
// minimal engine (bench/engine_launch.js) round by round, against node starting an empty
// script (the anchor), in alternating order. Per round it writes one JSON line:
//   anchor      node's start-up of an empty script, spawn to exit
//   launch      spawn_sidecar: previous record reaped, job keeper started, node spawned
//               and confirmed contained, identity recorded, first stdin line written
//   accept      the engine's connect call to the bridge marking the connection active
//               (the loopback handshake, both sides: counted against the shell)
//   node_boot   spawn_sidecar's return to the engine script's first line
//   node_script the script's first line to its connect call (stdin line, ws loaded)
//   to_hello    spawn_sidecar's call to the request right behind hello
//   recovery    SIGKILL of the engine to the new engine's hello (cooldown set to 0)
// All instants are CLOCK_MONOTONIC, in both processes. The job keeper is the executable
// given last (the shell's `dravik-job-keeper`, as the shell finds it beside itself), or
// without it this program re-run, the shell's fallback: hence also the keeper's entry.
// Usage: bench_engine_launch <work folder> <rounds> <node> <node_modules> <engine.js> <hooks.mjs> <out.jsonl>
//        [job keeper]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "core/io_pool.hpp"
#include "bridge/bridge.hpp"
#include "bridge/bridge_server.hpp"
#include "engine/supervisor.hpp"
#include "process/keeper.hpp"
#include "process/spawn.hpp"

using namespace dravik;
namespace fs = std::filesystem;
using std::chrono::steady_clock;

extern char** environ;

namespace {

int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

struct Seen {
  std::mutex m;
  std::condition_variable cv;
  uint64_t hellos = 0;      // requests behind hello received so far
  int64_t hello_at = 0;     // when the latest arrived
  json times;               // the engine's own instants
  int64_t accepted_at = 0;  // the latest connection marked active
  bool connected = false;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_engine_launch: %s\n", what.c_str());
  std::fflush(stderr);
  _exit(1);
}

// node <script>, spawn to exit, in nanoseconds.
int64_t node_empty_start(const std::string& node, const std::string& script) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(node.c_str()), const_cast<char*>(script.c_str()), nullptr};
  int64_t t0 = mono_ns();
  pid_t pid = 0;
  if (posix_spawn(&pid, node.c_str(), &fa, nullptr, argv, environ) != 0) die("cannot start node");
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) die("node on an empty script failed");
  return mono_ns() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  if (rt::process::is_job_keeper_invocation(argc, argv)) return rt::process::job_keeper_main(argc, argv);
  if (argc != 8 && argc != 9)
    die("usage: bench_engine_launch <work> <rounds> <node> <node_modules> <engine.js> <hooks.mjs> <out.jsonl> "
        "[job keeper]");
  if (argc == 9) rt::process::set_job_keeper_executable(argv[8]);
  const fs::path work = argv[1];
  const int rounds = std::stoi(argv[2]);
  const std::string node = argv[3];
  ::setenv("NODE_PATH", argv[4], 1);
  const fs::path app = work / "app";
  fs::create_directories(app / "dravik" / "dist" / "main");
  fs::create_directories(app / "electron-shim");
  fs::copy_file(argv[5], app / "dravik/dist/main/index.js", fs::copy_options::overwrite_existing);
  fs::copy_file(argv[6], app / "electron-shim/register-hooks.mjs", fs::copy_options::overwrite_existing);
  const fs::path empty = work / "empty.js";
  std::ofstream(empty) << "";
  std::ofstream out(argv[7]);
  ::unsetenv("DRAVIK_DIR");

  const std::chrono::seconds bound{30};  // a single step beyond this means a hung run
  auto seen = std::make_shared<Seen>();
  IoPool pool;
  BridgeHooks hooks;
  hooks.handle_bridge_command = [seen](std::string cmd, json p) -> asio::awaitable<std::expected<json, std::string>> {
    if (cmd == "bench.times") {
      int64_t at = mono_ns();
      std::lock_guard g(seen->m);
      ++seen->hellos;
      seen->hello_at = at;
      seen->times = std::move(p);
      seen->cv.notify_all();
    }
    co_return json(true);
  };
  auto b = std::make_shared<Bridge>("", BridgeTimings{}, std::move(hooks));
  auto listener = bind_bridge_listener(pool.bridge_executor());
  if (!listener) die("bind failed: " + listener.error());
  const std::string token = "bench-0000-0000-0000-000000000000";
  const std::string url = bridge_url(listener->local_endpoint().port(), token);
  pool.spawn_bridge(bridge_accept_loop(b, std::move(*listener), token));
  // The instant each connection becomes active, as the bridge publishes it.
  pool.spawn_bridge([](std::shared_ptr<Bridge> b, std::shared_ptr<Seen> seen) -> asio::awaitable<void> {
    for (;;) {
      auto [value, version] = b->connected.get();
      int64_t at = mono_ns();
      {
        std::lock_guard g(seen->m);
        if (value && !seen->connected) seen->accepted_at = at;
        seen->connected = value;
        seen->cv.notify_all();
      }
      co_await b->connected.changed_since(version, Clock::now() + std::chrono::hours(1));
    }
  }(b, seen));

  auto wait_hello = [&](uint64_t after) {
    std::unique_lock g(seen->m);
    if (!seen->cv.wait_for(g, bound, [&] { return seen->hellos > after; })) die("no hello within 30 s");
    return std::pair{seen->hello_at, seen->times};
  };
  auto wait_disconnected = [&] {
    std::unique_lock g(seen->m);
    if (!seen->cv.wait_for(g, bound, [&] { return !seen->connected; })) die("the connection did not end within 30 s");
  };
  auto field = [](const json& t, const char* k) { return std::stoll(t.at(k).get<std::string>()); };

  for (int r = 0; r < rounds; ++r) {
    const bool anchor_first = r % 2 == 0;
    int64_t anchor = 0;
    if (anchor_first) anchor = node_empty_start(node, empty.string());

    b->state->shutting_down = false;  // the previous round's supervisor shut down
    EngineDeps d;
    d.app_data_dir = [&]() -> PathResult { return work / "data"; };
    d.app_runtime_dir = [&]() -> PathResult { return app; };
    d.hooks_path = [&]() -> PathResult { return app / "electron-shim" / "register-hooks.mjs"; };
    d.node_exe_path = [&]() -> PathResult { return fs::path(node); };
    d.timings.cooldown_ticks = 0;                          // the recovery's figure leaves the cooldown out
    d.timings.long_uptime = std::chrono::milliseconds(0);  // every exit starts a fresh budget
    auto sup = std::make_shared<EngineSupervisor>(b->state, b, std::move(d));

    uint64_t before;
    {
      std::lock_guard g(seen->m);
      before = seen->hellos;
    }
    const int64_t t0 = mono_ns();
    if (auto res = sup->spawn_sidecar(url, 0); !res) die("launch failed: " + res.error().text);
    const int64_t t1 = mono_ns();
    auto [hello, times] = wait_hello(before);
    int64_t accepted;
    {
      std::lock_guard g(seen->m);
      accepted = seen->accepted_at;
    }
    if (!anchor_first) anchor = node_empty_start(node, empty.string());

    // The recovery: SIGKILL of the connected engine to its successor's hello.
    std::optional<uint32_t> pid;
    {
      std::lock_guard g(b->engine_pid_lock);
      pid = b->engine_pid;
    }
    if (!pid) die("no engine pid registered");
    const int64_t k0 = mono_ns();
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    auto [hello2, times2] = wait_hello(before + 1);
    (void)times2;
    sup->shutdown();
    wait_disconnected();

    json row{{"round", r},
             {"anchor", anchor},
             {"launch", t1 - t0},
             {"accept", accepted - field(times, "connect")},
             {"node_boot", field(times, "start") - t1},
             {"node_script", field(times, "connect") - field(times, "start")},
             {"to_hello", hello - t0},
             {"recovery", hello2 - k0}};
    out << row.dump() << std::endl;
  }
  std::fflush(stdout);
  _exit(0);
}
