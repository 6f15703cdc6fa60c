// The start-up task on the headless backend: the retry loop with its splash messages,
// a retry request cutting a countdown short, the CLI-only bring-up, the launch failure.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include <mirel/headless.hpp>

#include "core/io_pool.hpp"
#include "bridge/bridge.hpp"
#include "core/shell_state.hpp"
#include "kernel/kernel_host.hpp"
#include "app/splash.hpp"
#include "app/startup.hpp"
#include "packs/runtime_pointer.hpp"
#include "update/activation_watchdog.hpp"
#include "../support/support.hpp"
#include "bridge_support.hpp"

using namespace dravik;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The records the task showed on the splash, in order.
std::vector<json> splash_records(mirel::HeadlessApp& app) {
  std::vector<json> out;
  const std::string pre = "window.__dravikBoot && window.__dravikBoot(";
  for (auto& c : app.calls_of("eval")) {
    if (c.label != "splash") continue;
    auto s = c.data.get<std::string>();
    if (s.rfind(pre, 0) != 0) continue;
    out.push_back(json::parse(s.substr(pre.size(), s.size() - pre.size() - 2)));
  }
  return out;
}

struct Startup : ::testing::Test {
  std::unique_ptr<mirel::HeadlessApp> app = mirel::make_headless_app({});
  IoPool pool{2, 2};
  std::shared_ptr<Bridge> b = std::make_shared<Bridge>("");
  ShellState& state = *b->state;
  KernelSlot kernel;
  std::atomic<bool> done{false};
  std::mutex mu;
  std::vector<std::string> launched;

  void SetUp() override {
    unsetenv("DRAVIK_CLI_ONLY");
    set_app_handle(*b, *app);
    open_splash(*app, true);
    mirel::WindowOptions o;
    o.label = "main";
    o.url = "index.html";
    o.visible = false;
    ASSERT_TRUE(app->create_window(o));
    app->pump();
  }
  void TearDown() override {
    pool.stop();
    pool.join();
  }
  StartupDeps deps() {
    StartupDeps d;
    d.timings.tick = std::chrono::milliseconds(1);
    d.prepare = [] { return std::expected<void, std::string>{}; };
    d.spawn_sidecar = [this](const std::string& url, int attempt) -> std::expected<void, std::string> {
      std::lock_guard g(mu);
      launched.push_back(url + "#" + std::to_string(attempt));
      return std::unexpected(std::string("no engine here"));
    };
    d.app_data_dir = [] { return std::expected<std::filesystem::path, std::string>(std::unexpected("none")); };
    d.runtime_dir = [] { return std::expected<std::filesystem::path, std::string>(std::unexpected("none")); };
    return d;
  }
  void start(StartupDeps d) {
    asio::co_spawn(pool.executor(), startup_task(b->state, b, pool, "tok-en", std::move(d)),
                   [this](std::exception_ptr) { done = true; });
  }
  bool wait_done() {
    return app->pump_until([&] { return done.load(); }, std::chrono::seconds(20));
  }
};

TEST_F(Startup, RetryLoopDoublesItsDelayAndShowsEveryRecord) {
  int failures = 6;
  auto d = deps();
  std::atomic<int> calls{0};
  d.prepare = [&]() -> std::expected<void, std::string> {
    if (calls.fetch_add(1) < failures) return std::unexpected("pack server down");
    return {};
  };
  start(d);
  ASSERT_TRUE(wait_done());
  app->pump();
  EXPECT_EQ(calls.load(), failures + 1);

  auto recs = splash_records(*app);
  // Per failure: the failure record, then one record per second of the countdown.
  std::vector<uint64_t> delays;
  size_t i = 0;
  while (i < recs.size()) {
    ASSERT_EQ(recs[i]["phase"], "error") << recs[i].dump();
    EXPECT_EQ(recs[i]["hint"], "pack server down");
    EXPECT_EQ(recs[i]["label"], "启动失败");
    uint64_t delay = recs[i + 1]["retryAfter"];
    delays.push_back(delay);
    for (uint64_t n = delay; n >= 1; --n) {
      const json& r = recs[++i];
      EXPECT_EQ(r.dump(), json({{"actions", {"retry", "packs", "logs", "exit"}},
                                {"countdown", n},
                                {"done", 0},
                                {"hint", "pack server down"},
                                {"label", std::to_string(n) + " 秒后自动重试"},
                                {"phase", "retry"},
                                {"retryAfter", delay},
                                {"stage", "retry"},
                                {"total", 0}})
                              .dump());
    }
    ++i;
  }
  EXPECT_EQ(delays, (std::vector<uint64_t>{30, 60, 120, 240, 300, 300}));

  // The launch failed: ready, main shown, splash left.
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_TRUE(launched[0].rfind("ws://127.0.0.1:", 0) == 0);
  EXPECT_NE(launched[0].find("?token=tok-en#0"), std::string::npos);
  EXPECT_TRUE(state.engine_ready.load());
  EXPECT_TRUE(app->pump_until([&] { return app->is_visible("main").value_or(false); }));
  EXPECT_TRUE(app->pump_until([&] { return !app->has_window("splash"); }));
}

// The runtime preparation and the engine's launch go on while the windows are still
// being made; the engine's connection (a real ws client on the launch URL) is taken only
// once they exist.
TEST_F(Startup, LaunchesBeforeTheWindowsExistAndServesTheEngineAfter) {
  auto d = deps();
  std::promise<void> windows;
  std::promise<std::string> url;
  d.spawn_sidecar = [&](const std::string& u, int) -> std::expected<void, std::string> {
    url.set_value(u);
    return {};
  };
  d.wait_windows = [made = windows.get_future().share()] { made.wait(); };
  start(d);
  auto launched_url = url.get_future();
  ASSERT_TRUE(app->pump_until([&] { return launched_url.wait_for(0s) == std::future_status::ready; }, 20s));
  auto engine = test::ws_client(launched_url.get());
  EXPECT_EQ(engine->read_json(500ms), std::nullopt);  // waits in the listener's queue
  EXPECT_FALSE(done.load());
  windows.set_value();
  auto opened = test::next_event(*engine, "open");
  ASSERT_TRUE(opened);
  ASSERT_TRUE(wait_done());
  EXPECT_FALSE(state.engine_ready.load());  // a launch that worked leaves readiness to the engine
}

TEST_F(Startup, RetryRequestCutsTheCountdownAndResetsTheDelay) {
  auto d = deps();
  d.timings.tick = std::chrono::milliseconds(20);
  std::atomic<int> calls{0};
  d.prepare = [&]() -> std::expected<void, std::string> {
    int n = calls.fetch_add(1);
    if (n < 3) return std::unexpected("fail " + std::to_string(n));
    return {};
  };
  // A retry request made while the first attempt runs does not shorten its countdown.
  state.boot_retry_requested = true;
  start(d);
  // In the second countdown (60 s), ask for a retry after a few ticks.
  ASSERT_TRUE(app->pump_until(
      [&] {
        auto recs = splash_records(*app);
        return !recs.empty() && recs.back().value("retryAfter", 0) == 60 && recs.back().value("countdown", 0) <= 57;
      },
      std::chrono::seconds(20)));
  state.boot_retry_requested = true;
  ASSERT_TRUE(wait_done());
  app->pump();
  EXPECT_EQ(calls.load(), 4);
  std::vector<std::pair<uint64_t, size_t>> countdowns;  // retryAfter, records shown
  for (auto& r : splash_records(*app)) {
    if (r["phase"] != "retry") continue;
    if (countdowns.empty() || countdowns.back().first != r["retryAfter"] || r["countdown"] == r["retryAfter"])
      countdowns.push_back({r["retryAfter"], 0});
    countdowns.back().second++;
  }
  ASSERT_EQ(countdowns.size(), 3u);
  EXPECT_EQ(countdowns[0], std::make_pair(uint64_t{30}, size_t{30}));  // full, though a request was pending
  EXPECT_EQ(countdowns[1].first, 30u);                                 // the pending request reset the delay
  EXPECT_EQ(countdowns[2].first, 60u);
  EXPECT_EQ(countdowns[1].second, 30u);
  // The request during the 60 s countdown cut it short within one tick of the last record.
  EXPECT_LE(countdowns[2].second, 5u);
  EXPECT_EQ(next_retry_delay(60, true, {}), 30u);
}

TEST_F(Startup, CliOnlyOpensTheStoreEmitsReadyAndShowsMain) {
  setenv("DRAVIK_CLI_ONLY", "1", 1);
  auto dir = std::filesystem::path(::testing::TempDir()) / "cli-only-data";
  std::filesystem::remove_all(dir);
  auto d = deps();
  d.app_data_dir = [dir] { return std::expected<std::filesystem::path, std::string>(dir); };
  std::vector<std::string> order;
  RuntimeEventForwarder events;
  d.start_kernel = [&](const std::filesystem::path& data) -> std::expected<void, std::string> {
    rt::KernelEnv env{pool.executor(), pool.blocking_pool().get_executor(), {}};
    auto r = start_cli_kernel(kernel, data, std::move(env), events, [](std::vector<json>) {});
    if (!r) return std::unexpected(r.error());
    order.push_back(state.engine_ready.load() ? "ready-before-emit" : "emit");
    emit_to_ui(*b, std::nullopt, "runtime:ready", json::array());
    return {};
  };
  d.prepare = [] { return std::expected<void, std::string>(std::unexpected("must not run")); };
  start(d);
  ASSERT_TRUE(wait_done());
  unsetenv("DRAVIK_CLI_ONLY");
  EXPECT_EQ(order, std::vector<std::string>{"emit"});
  EXPECT_TRUE(state.engine_ready.load());
  EXPECT_TRUE(launched.empty());
  EXPECT_TRUE(std::filesystem::exists(dir / "runtime.sqlite"));
  ASSERT_NE(kernel.get(), nullptr);
  EXPECT_TRUE(app->pump_until([&] { return app->is_visible("main").value_or(false); }));
  auto emits = app->calls_of("emit");
  ASSERT_FALSE(emits.empty());
  EXPECT_EQ(emits[0].data["payload"]["channel"], "runtime:ready");
  EXPECT_TRUE(app->pump_until([&] { return !app->has_window("splash"); }));
}

TEST_F(Startup, CliOnlyWithoutDataFolderLeavesTheSplashUp) {
  setenv("DRAVIK_CLI_ONLY", "1", 1);
  start(deps());
  ASSERT_TRUE(wait_done());
  unsetenv("DRAVIK_CLI_ONLY");
  app->pump();
  EXPECT_FALSE(state.engine_ready.load());
  EXPECT_TRUE(app->has_window("splash"));
  EXPECT_FALSE(app->is_visible("main").value());
}

TEST(StartupMode, OnlyExactlyOneSelectsCliOnly) {
  struct {
    const char* v;
    bool cli;
  } cases[] = {{"1", true}, {"1 ", false}, {"true", false}, {"01", false}, {"", false}, {nullptr, false}};
  for (auto& c : cases) {
    if (c.v) setenv("DRAVIK_CLI_ONLY", c.v, 1);
    else unsetenv("DRAVIK_CLI_ONLY");
    EXPECT_EQ(cli_only_mode(), c.cli) << (c.v ? c.v : "<unset>");
  }
  unsetenv("DRAVIK_CLI_ONLY");
}

// The watch is armed after the launch, for the generation launched; a new generation whose
// engine cannot start is given up at once and the engine tried on the previous one.
TEST_F(Startup, ArmsTheWatchForTheLaunchedGenerationAndGivesUpOneThatCannotLaunch) {
  testsupport::TempDir t;
  fs::path rd = t.path();
  packs::RuntimePointer p;
  p.active_app = {"app-" + std::string(64, '2'), std::string(64, '2'), "2.1.0", "a", ""};
  p.previous_app = packs::PointerEntry{"app-" + std::string(64, '1'), std::string(64, '1'), "2.0.60", "a", ""};
  p.activatedAt = 77;
  ASSERT_TRUE(packs::write_pointer(rd, p));

  struct Armed {
    std::string build;
    uint64_t generation, activated_at;
  };
  std::vector<Armed> armed;
  auto d = deps();
  d.runtime_dir = [rd] { return std::expected<fs::path, std::string>(rd); };
  d.roll_back_unlaunchable = [](const fs::path& dir) { return update::roll_back_unlaunchable(dir); };
  d.activation_watchdog = [&](const fs::path&, const std::string& build, uint64_t g, uint64_t at) {
    armed.push_back({build, g, at});
  };
  d.spawn_sidecar = [this](const std::string& url, int) -> std::expected<void, std::string> {
    state.engine_generation.fetch_add(1);
    std::lock_guard g(mu);
    launched.push_back(url);
    return {};
  };
  uint64_t before = state.engine_generation.load();
  start(d);
  ASSERT_TRUE(wait_done());
  ASSERT_EQ(armed.size(), 1u);
  EXPECT_EQ(armed[0].build, p.active_app.buildId);
  EXPECT_EQ(armed[0].generation, before + 1);
  EXPECT_EQ(armed[0].activated_at, 77u);

  // The first launch fails: the generation goes, the second launch runs the previous one,
  // and nothing is armed (the previous generation is confirmed).
  done = false;
  armed.clear();
  launched.clear();
  int calls = 0;
  d.spawn_sidecar = [&](const std::string& url, int) -> std::expected<void, std::string> {
    std::lock_guard g(mu);
    launched.push_back(url);
    if (calls++ == 0) return std::unexpected(std::string("运行时缺少 dravik sidecar 入口: x"));
    return {};
  };
  start(d);
  ASSERT_TRUE(wait_done());
  EXPECT_EQ(launched.size(), 2u);
  EXPECT_TRUE(armed.empty());
  auto now = packs::read_pointer(rd);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->active_app, *p.previous_app);
  EXPECT_TRUE(now->confirmed);
}

}  // namespace
