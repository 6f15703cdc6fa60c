// The engine supervisor with the real sample engine under a real job keeper and a real
// bridge: the launch contract, containment, the start watchdog, exit handling with its
// recovery budget, the restart on request, the heartbeat and the pack lock.
#include <gtest/gtest.h>

#include "engine_support.hpp"
#include "packs/runtime_lock.hpp"
#include "packs/runtime_prepare.hpp"

namespace dravik::test {
namespace {

std::vector<std::string> nul_split(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < s.size()) {
    auto end = s.find('\0', at);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

pid_t parent_of(pid_t pid) {
  auto st = rt::process::read_proc_stat(pid);
  return st ? st->ppid : 0;
}

std::string proc_file(pid_t pid, const char* name) { return read_file("/proc/" + std::to_string(pid) + "/" + name); }

TEST(EngineSupervisor, LaunchContractArgvCwdEnvironmentAndNoTokenAnywhere) {
  struct Case {
    std::optional<std::string> data_mode;
    bool isolated;
  };
  const Case cases[] = {{std::nullopt, false}, {"prod", false}, {"PROD", false}, {"Prod", false}, {"", true},
                        {"production", true},  {" prod", true}};
  ::setenv("CLAUDE_SESSION_ID", "leak-me", 1);
  ::setenv("CODEBUDDY_SESSION_ID", "leak-me-too", 1);
  EngineFixture f(scaled_engine_timings(), {"--foo", "a b"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_mode.value_or("<unset>"));
    if (c.data_mode) ::setenv("DRAVIK_KELM_DATA", c.data_mode->c_str(), 1);
    else ::unsetenv("DRAVIK_KELM_DATA");
    ASSERT_TRUE(f.sup->spawn_sidecar(f.server.url, 0).has_value());
    ASSERT_TRUE(f.server.wait_active());
    pid_t pid = static_cast<pid_t>(f.engine_pid().value());
    auto argv = nul_split(proc_file(pid, "cmdline"));
    auto expected_argv = std::vector<std::string>{
        "--optimize-for-size", "--import", "../electron-shim/register-hooks.mjs", "dist/main/index.js", "--foo", "a b"};
    ASSERT_EQ(argv.size(), expected_argv.size() + 1);
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), expected_argv);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), fs::canonical(f.app / "dravik"));
    auto env = nul_split(proc_file(pid, "environ"));
    auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
    auto has_name = [&](const std::string& n) {
      return std::any_of(env.begin(), env.end(), [&](auto& e) { return e.starts_with(n + "="); });
    };
    EXPECT_TRUE(has("DRAVIK_MIREL_SHELL=1"));
    EXPECT_TRUE(has("DRAVIK_DIR=" + fs::canonical(f.app / "dravik").string()));
    EXPECT_TRUE(has("DRAVIK_KELM_VERSION=2.0.54"));
    EXPECT_FALSE(has_name("CLAUDE_SESSION_ID"));
    EXPECT_FALSE(has_name("CODEBUDDY_SESSION_ID"));
    EXPECT_EQ(has("DRAVIK_USER_DATA_DIR=" + (f.data / "data").string()), c.isolated);
    EXPECT_EQ(has("PI_CODING_AGENT_DIR=" + (f.data / "agent").string()), c.isolated);
    // The token travels on standard input only.
    pid_t keeper = parent_of(pid);
    for (pid_t p : {pid, keeper})
      for (const char* file : {"cmdline", "environ"})
        EXPECT_EQ(proc_file(p, file).find(kToken), std::string::npos) << p << " " << file;
    // The identity record names this engine.
    auto rec = parse_identity(read_file(f.data / "sidecar.pid"));
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->id.pid, static_cast<uint32_t>(pid));
    EXPECT_EQ(rec->id.start_ticks, rt::process::read_proc_stat(pid)->start_ticks);
  }
  ::unsetenv("DRAVIK_KELM_DATA");
  std::string log = read_file(f.data / "sidecar.log");
  EXPECT_NE(log.find("cmd: node --optimize-for-size --import ../electron-shim/register-hooks.mjs dist/main/index.js "
                     "(argv: --foo a b)"),
            std::string::npos);
  EXPECT_EQ(log.find(kToken), std::string::npos);
  // Each launch stopped the one before it: only the last engine runs.
  auto pids = f.launched_pids();
  ASSERT_EQ(pids.size(), std::size(cases));
  for (size_t i = 0; i + 1 < pids.size(); ++i) EXPECT_TRUE(wait_until([&] { return !pid_alive(pids[i]); })) << pids[i];
  EXPECT_TRUE(pid_alive(pids.back()));
}

TEST(EngineSupervisor, EngineExitEndsItsChildAndSessionGrandchild) {
  ::setenv("DRAVIK_ENGINE_MISBEHAVE", "children", 1);
  EngineFixture f;
  ASSERT_TRUE(f.sup->spawn_sidecar(f.server.url, 0).has_value());
  ::unsetenv("DRAVIK_ENGINE_MISBEHAVE");
  pid_t child = 0, grandchild = 0;
  ASSERT_TRUE(wait_until([&] {
    std::string log = read_file(f.data / "sidecar.log");
    auto c = log.find("child-pid="), g = log.find("grandchild-pid=");
    if (c == std::string::npos || g == std::string::npos) return false;
    child = std::stoi(log.substr(c + 10));
    grandchild = std::stoi(log.substr(g + 15));
    return true;
  }));
  ASSERT_TRUE(pid_alive(child) && pid_alive(grandchild));
  pid_t engine = static_cast<pid_t>(f.engine_pid().value());
  ::kill(engine, SIGTERM);
  EXPECT_TRUE(wait_until([&] { return !pid_alive(engine) && !pid_alive(child) && !pid_alive(grandchild); }));
}

TEST(EngineSupervisor, StartWatchdogRelaunchesTwiceThenGivesUp) {
  ::setenv("DRAVIK_ENGINE_MISBEHAVE", "never-connect", 1);
  EngineTimings t = scaled_engine_timings();
  t.watchdog_checks = 15;
  EngineFixture f(t);
  ASSERT_TRUE(f.sup->spawn_sidecar(f.server.url, 0).has_value());
  EXPECT_TRUE(wait_until([&] { return f.show_main_calls.load() == 1; }, 60s));
  ::unsetenv("DRAVIK_ENGINE_MISBEHAVE");
  EXPECT_EQ(f.state().engine_generation.load(), 3u);
  auto pids = f.launched_pids();
  ASSERT_EQ(pids.size(), 3u);
  for (pid_t p : pids) EXPECT_TRUE(wait_until([&] { return !pid_alive(p); })) << p;
  // Never connected: no status event.
  EXPECT_TRUE(f.all_events().empty());
}

// The bridge's restart hook (also the activation watch's relaunch after a rollback) runs
// the restart on the blocking pool. Once it is done the installed supervisor must be owned
// exactly as before: a reference dropped once too often destroys it under its owner, which
// ends the engine it had just launched and the shell's supervision with it.
TEST(EngineSupervisor, RestartThroughTheBridgeHookKeepsTheSupervisorOwned) {
  EngineFixture f;
  ASSERT_TRUE(f.sup->spawn_sidecar(f.server.url, 0).has_value());
  ASSERT_TRUE(wait_until([&] { return f.server.b->connected_generation.load() == 1; }));
  auto slot = std::make_shared<EngineSupervisorSlot>();
  ASSERT_TRUE(slot->set(f.sup));
  const long owners = f.sup.use_count();
  BridgeHooks hooks;
  fill_engine_hooks(hooks, slot, f.server.b->state, f.server.pool);
  auto r = run_sync(f.server.pool, hooks.restart_engine());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(wait_until([&] { return f.sup.use_count() == owners; }, 2s)) << f.sup.use_count();
  ASSERT_EQ(f.sup.use_count(), owners);
  ASSERT_TRUE(wait_until([&] { return f.server.b->connected_generation.load() == 2; }));
  EXPECT_FALSE(f.state().shutting_down.load());
  EXPECT_TRUE(pid_alive(static_cast<pid_t>(f.engine_pid().value())));
}

TEST(EngineSupervisor, KilledEngineRecoversWithinBudgetThenStops) {
  EngineFixture f;
  ASSERT_TRUE(f.sup->spawn_sidecar(f.server.url, 0).has_value());
  for (uint32_t round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(wait_until(
        [&] { return f.server.b->connected.value() && f.server.b->connected_generation.load() == f.state().engine_generation.load(); }));
    ASSERT_TRUE(wait_until([&] { return f.state().ready_generation.load() == f.state().engine_generation.load(); }));
    pid_t engine = static_cast<pid_t>(f.engine_pid().value());
    ::kill(engine, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return f.events_of("engine_down").size() == round; }));
    json down = f.events_of("engine_down").back();
    EXPECT_EQ(down["exitCode"], 128 + SIGKILL);
    EXPECT_EQ(down["maxAttempts"], 3);
    EXPECT_EQ(down["reason"], "本机引擎进程意外退出");
    if (round <= 3) {
      EXPECT_EQ(down["autoRecovery"], true);
      EXPECT_EQ(down["attempt"], round);
      ASSERT_TRUE(wait_until([&] { return f.events_of("engine_recovered").size() == round; }));
      EXPECT_EQ(f.events_of("engine_recovering").back()["attempt"], round);
      EXPECT_EQ(f.events_of("engine_recovered").back()["respawnsUsed"], round);
    } else {
      EXPECT_EQ(down["autoRecovery"], false);
      EXPECT_EQ(down["attempt"], 0);
    }
  }
  // The sequence in order: down, recovering, recovered, three times, then the last down.
  std::vector<std::string> types;
  for (auto& e : f.all_events()) types.push_back(e["type"]);
  std::vector<std::string> want;
  for (int i = 0; i < 3; ++i) want.insert(want.end(), {"engine_down", "engine_recovering", "engine_recovered"});
  want.push_back("engine_down");
  EXPECT_EQ(types, want);
  EXPECT_TRUE(f.sup->engine_recovering());
  EXPECT_EQ(f.closed_generations.load(), 3);
}

// An engine that connects and dies between two looks of its start watchdog belongs to
// the exit handler's recovery alone: the watchdog, ending before the cooldown does,
// must neither report it as never connected nor relaunch it.
TEST(EngineSupervisor, EngineDyingBetweenWatchdogLooksIsRecoveredOnlyOnce) {
  EngineTimings t = scaled_engine_timings();
  t.watchdog_tick = 2000ms;  // the kill below falls between two looks
  t.watchdog_checks = 2;
  t.cooldown_tick = 600ms;  // the recovery relaunches after the watchdog has ended
  EngineFixture f(t);
  ASSERT_TRUE(f.sup->spawn_sidecar(f.server.url, 0).has_value());
  ASSERT_TRUE(wait_until([&] { return f.server.b->connected_generation.load() == 1; }));
  ::kill(static_cast<pid_t>(f.engine_pid().value()), SIGKILL);
  ASSERT_TRUE(wait_until([&] { return f.events_of("engine_recovered").size() == 1; }));
  EXPECT_EQ(f.state().engine_generation.load(), 2u);
  EXPECT_EQ(f.closed_generations.load(), 1);
  EXPECT_EQ(f.launched_pids().size(), 2u);
  EXPECT_EQ(f.events_of("engine_down").size(), 1u);
  EXPECT_EQ(f.show_main_calls.load(), 0);
}

// A node pack whose node.exe is a launcher script that execs node: the engine keeps its
// pid and start time, so it is the recorded process; once connected its record names node.
TEST(EngineSupervisor, EngineStartedThroughAnExecingLauncherIsRecordedAndStoppable) {
  auto dir = EngineFixture::make_root();
  auto launcher = dir / "node.exe";
  std::ofstream(launcher) << "#!/bin/sh\nexec \"" << node_path() << "\" \"$@\"\n";
  fs::permissions(launcher, fs::perms::owner_all);
  {
    EngineFixture f(scaled_engine_timings(), {}, launcher);
    ASSERT_TRUE(f.sup->spawn_sidecar(f.server.url, 0).has_value());
    ASSERT_TRUE(f.server.wait_active());
    const std::string node = fs::canonical(node_path()).string();
    ASSERT_TRUE(wait_until([&] {
      auto rec = parse_identity(read_file(f.data / "sidecar.pid"));
      return rec && rec->id.executable == node;
    }));
    const uint32_t first = f.engine_pid().value();
    auto r = f.sup->restart_engine();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(pid_alive(static_cast<pid_t>(first)));
  }
  fs::remove_all(dir);
}

// The data folder and the engine's records and log hold the user's data: private, also
// when an earlier build left them open to others.
TEST(EngineSupervisor, DataFolderAndEngineFilesArePrivate) {
  EngineFixture f;
  fs::create_directories(f.data);
  fs::permissions(f.data, fs::perms(0755));
  std::ofstream(f.data / "sidecar.log") << "old\n";
  fs::permissions(f.data / "sidecar.log", fs::perms(0644));
  ASSERT_TRUE(f.sup->spawn_sidecar(f.server.url, 0).has_value());
  ASSERT_TRUE(f.server.wait_active());
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(f.data), fs::perms(0700));
  EXPECT_EQ(mode(f.data / "sidecar.log"), fs::perms(0600));
  EXPECT_EQ(mode(f.data / "sidecar.pid"), fs::perms(0600));
}

// A dead engine's frames can still be read after its exit has been handled: its
// readiness must neither count as the recovery nor end it.
TEST(EngineSupervisor, ReadinessOfAnExitedGenerationDoesNotEndItsRecovery) {
  EngineTimings t = scaled_engine_timings();
  t.cooldown_tick = 300ms;
  EngineFixture f(t);
  ASSERT_TRUE(f.sup->spawn_sidecar(f.server.url, 0).has_value());
  ASSERT_TRUE(wait_until([&] { return f.server.b->connected_generation.load() == 1; }));
  ::kill(static_cast<pid_t>(f.engine_pid().value()), SIGKILL);
  ASSERT_TRUE(wait_until([&] { return !f.events_of("engine_recovering").empty(); }));
  f.sup->on_engine_ready(1);  // the dead engine's queued "pi:ready"
  EXPECT_TRUE(f.sup->engine_recovering());
  EXPECT_TRUE(f.events_of("engine_recovered").empty());
  ASSERT_TRUE(wait_until([&] { return f.events_of("engine_recovered").size() == 1; }));
  EXPECT_EQ(f.state().engine_generation.load(), 2u);
  EXPECT_EQ(f.state().ready_generation.load(), 2u);
  EXPECT_EQ(f.launched_pids().size(), 2u);
}

TEST(EngineSupervisor, RestartDuringAutomaticRelaunchLeavesExactlyOneEngine) {
  EngineTimings t = scaled_engine_timings();
  t.cooldown_tick = 150ms;  // room for the restart inside the cooldown
  EngineFixture f(t);
  ASSERT_TRUE(f.sup->spawn_sidecar(f.server.url, 0).has_value());
  ASSERT_TRUE(wait_until([&] { return f.server.b->connected_generation.load() == 1; }));
  ::kill(static_cast<pid_t>(f.engine_pid().value()), SIGKILL);
  ASSERT_TRUE(wait_until([&] { return !f.events_of("engine_recovering").empty(); }));
  auto r = f.sup->restart_engine();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, json({{"ok", true}}));
  const uint64_t after_restart = f.state().engine_generation.load();
  // Past the cooldown the exit handler has stood down: no further launch.
  std::this_thread::sleep_for(t.cooldown_tick * t.cooldown_ticks + 500ms);  // lets a wrong relaunch happen
  EXPECT_EQ(f.state().engine_generation.load(), after_restart);
  auto pids = f.launched_pids();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_FALSE(pid_alive(pids[0]));
  EXPECT_TRUE(pid_alive(pids[1]));
}

TEST(EngineSupervisor, RestartWithoutAnyLaunchFails) {
  EngineFixture f;
  auto r = f.sup->restart_engine();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "无可用 ws_url（引擎从未成功启动）");
  EXPECT_EQ(f.closed_generations.load(), 1);
}

TEST(EngineSupervisor, JobFailureKillsTheEngineAndAlertsOnce) {
  EngineFixture f;
  rt::process::set_job_keeper_executable("/nonexistent/keeper");
  for (int i = 0; i < 2; ++i) {
    auto r = f.sup->spawn_sidecar(f.server.url, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "本代引擎Job对象创建失败，已停止本次spawn；不启动无法保证后代回收的引擎");
  }
  EXPECT_EQ(f.job_alerts.load(), 1);
  EXPECT_FALSE(f.engine_pid().has_value());
  EXPECT_FALSE(fs::exists(f.data / "sidecar.pid"));
}

TEST(EngineSupervisor, LaunchFailuresGiveTheirTexts) {
  EngineFixture f;
  ::setenv("DRAVIK_DIR", (f.root / "missing").c_str(), 1);
  auto r = f.sup->spawn_sidecar(f.server.url, 0);
  ::unsetenv("DRAVIK_DIR");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
  fs::remove(f.app / "electron-shim" / "register-hooks.mjs");
  r = f.sup->spawn_sidecar(f.server.url, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "electron-shim hooks 不存在: " + (f.app / "electron-shim" / "register-hooks.mjs").string());
}

TEST(EngineSupervisor, RunningEngineHoldsItsPackAgainstPruning) {
  EngineFixture f;
  ASSERT_TRUE(f.sup->spawn_sidecar(f.server.url, 0).has_value());
  ASSERT_TRUE(f.server.wait_active());
  EXPECT_TRUE(packs::dir_in_use(f.app));
  // A runtime folder of the shell's own, and a pack folder it installed (ready marker).
  std::ofstream(f.root / "runtime" / packs::kRuntimeOwnerMarker) << "test\n";
  std::ofstream(f.app / ".ready") << "test\n";
  testing::internal::CaptureStdout();
  EXPECT_EQ(packs::prune_old_pack_dirs(f.root / "runtime", {}), 0u);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[runtime] 旧目录仍被引用，本次跳过: " + f.app.string()), std::string::npos);
  EXPECT_TRUE(fs::exists(f.app));
  // Once the engine is reaped the folder is free.
  f.sup->shutdown();
  EXPECT_FALSE(packs::dir_in_use(f.app));
}

TEST(EngineSupervisor, FloodedOutputNeverBlocksTheEngine) {
  ::setenv("DRAVIK_ENGINE_FLOOD", "200000", 1);
  EngineFixture f;
  ASSERT_TRUE(f.sup->spawn_sidecar(f.server.url, 0).has_value());
  ::unsetenv("DRAVIK_ENGINE_FLOOD");
  // It prints every line before it connects: a blocked pipe would keep it from connecting.
  EXPECT_TRUE(wait_until([&] { return f.server.b->connected.value(); }, 120s));
}

TEST(EngineSupervisor, HeartbeatReportsAFrozenEngineOnceAndItsRecoveryOnce) {
  ::setenv("DRAVIK_ENGINE_BUSY_MS", "2500", 1);
  EngineFixture f;
  f.heartbeat = true;
  ASSERT_TRUE(f.sup->spawn_sidecar(f.server.url, 0).has_value());
  ::unsetenv("DRAVIK_ENGINE_BUSY_MS");
  ASSERT_TRUE(wait_until([&] { return f.events_of("sidecar_unfrozen").size() == 1; }, 60s));
  auto frozen = f.events_of("sidecar_frozen");
  ASSERT_EQ(frozen.size(), 1u);
  EXPECT_EQ(frozen[0]["pid"], f.engine_pid().value());
  EXPECT_EQ(frozen[0]["reason"], "后台服务 >10s 无响应");
  // The dump script was started and wrote its file.
  EXPECT_TRUE(wait_until([&] {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(f.data / "diagnostics", ec))
      if (e.path().filename().string().starts_with("freeze-") && fs::file_size(e.path()) > 0) return true;
    return false;
  }));
  std::this_thread::sleep_for(500ms);  // a few more answered ticks: nothing more is reported
  EXPECT_EQ(f.events_of("sidecar_frozen").size(), 1u);
  EXPECT_EQ(f.events_of("sidecar_unfrozen").size(), 1u);
}

}  // namespace
}  // namespace dravik::test
