/*
 * Brings the application up in one coroutine, startup_task: it binds the bridge listener, then
 * either starts the kernel in CLI-only mode or prepares the runtime, with retries, and launches
 * the engine on the listener's URL. The outside steps arrive as StartupDeps hooks; the preparation
 * and the wait for windows run on the blocking pool. Both paths pass the listener to the accept
 * loop after the windows exist. ShellState carries the shared flags: boot_retry_requested shortens
 * a countdown, and engine_ready tells the window policy that the splash may close without ending
 * the application.
 */
#include "app/startup.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <mirel/paths.hpp>

#include "bridge/bridge_server.hpp"
#include "core/shell_state.hpp"
#include "kernel/kernel_host.hpp"
#include "packs/runtime_dirs.hpp"
#include "packs/runtime_prepare.hpp"
#include "packs/runtime_pointer.hpp"
#include "core/shell_log.hpp"
#include "app/splash.hpp"
#include "update/activation_watchdog.hpp"

namespace dravik {

bool cli_only_mode() {
  const char* v = std::getenv("DRAVIK_CLI_ONLY");
  // The null test has to come first, since a string_view must not be built from a null pointer.
  // Values such as "true" or "01" select the engine path.
  return v && std::string_view(v) == "1";
}

// With the default timings, failures without a manual request give 30, 60, 120, 240, 300, 300
// seconds; a manual request at 240 brings the next one back to 30.
uint64_t next_retry_delay(uint64_t delay, bool manual, const StartupTimings& t) {
  if (manual) return t.first_delay;
  return std::min(delay * 2, t.max_delay);
}

namespace {

// The timer lives in the coroutine frame, so it outlasts the suspension, and no thread is held
// while waiting.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The watchdog's view of the engine link: the connected state, readiness, shutdown, the
// "sidecar.ping" probe and the engine relaunch.
update::WatchdogDeps watchdog_deps(std::shared_ptr<ShellState> state, std::shared_ptr<Bridge> b,
                                   update::WatchdogTimings timings) {
  // The hooks hold shared pointers to the state and the bridge, because the watch is spawned
  // separately and can outlive the start-up task.
  update::WatchdogDeps d;
  d.timings = timings;
  d.connected = [b] { return b->connected.value(); };
  d.ready_generation = [state] { return state->ready_generation.load(); };
  d.shutting_down = [state] { return state->shutting_down.load(); };
  d.sleep = [](std::chrono::milliseconds t) { return sleep_for(t); };
  d.probe = [b](std::chrono::milliseconds limit) -> asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    nlohmann::json params = nlohmann::json::object();
    params["at"] = packs::unix_millis_now();
    // Whichever finishes first cancels the other: index 0 is the ping's result, index 1 the
    // deadline. The probe passes on a ping result that holds a value, so an error reply and a
    // timeout both count as failed.
    auto r = co_await (request_sidecar(*b, std::string("sidecar.ping"), std::move(params)) ||
                       deadline.async_wait(asio::use_awaitable));
    co_return r.index() == 0 && std::get<0>(r).has_value();
  };
  d.restart_engine = [b] { return b->hooks.restart_engine(); };
  return d;
}

void show_main_and_leave(ShellState& state, mirel::App& app) {
  // Must be set before the splash is asked to leave. Its delayed close goes through the window
  // policy, which quits the application on a splash close while this flag is still false.
  state.engine_ready = true;
  // The window is looked up when the posted call runs on the main thread, not when it is queued.
  app.post([&app] {
    if (app.has_window("main")) (void)app.show("main");
  });
  splash_leave(app);
}

asio::awaitable<void> windows_made(IoPool& pool, const StartupDeps& deps) {
  // The hook blocks, so it runs on the blocking pool. It is called through a reference, so the
  // caller has to keep deps alive until this returns.
  if (deps.wait_windows) co_await run_blocking(pool.blocking_pool(), [&deps] { deps.wait_windows(); });
}

}  // namespace

// Repeats preparation, failure display and countdown until one preparation succeeds; there is no
// limit on attempts. State, app, pool and deps are references held across suspensions and must
// outlive the loop.
asio::awaitable<void> prepare_until_ready(ShellState& state, mirel::App& app, IoPool& pool, const StartupDeps& deps) {
  const auto& t = deps.timings;
  uint64_t delay = t.first_delay;
  for (;;) {
    auto outcome = co_await run_blocking(pool.blocking_pool(), [&] { return deps.prepare(); });
    std::string hint;
    // Two layers of result: the outer one is missing when the blocking call itself failed, the
    // inner one carries the preparation's own error. Both must hold to finish.
    if (outcome && *outcome) co_return;
    if (!outcome) {
      hint = outcome.error();
      console_err_line("[main] 运行时准备线程异常: {}", hint);
    } else {
      hint = outcome->error();
      console_err_line("[main] 运行时准备失败: {}", hint);
    }
    splash_show_error(app, hint);

    // Takes a request made while the preparation was running. It does not cut the countdown below,
    // but the delay after it starts again from first_delay.
    bool manual = state.boot_retry_requested.exchange(false);
    // A delay of 30 shows 30 down to 1 with a tick after each, so 30 ticks in all. The flag is
    // read before each record, so a request ends the countdown within about one tick.
    for (uint64_t n = delay; n >= 1; --n) {
      if (state.boot_retry_requested.exchange(false)) {
        manual = true;
        break;
      }
      splash_eval(app, boot_script(splash_retry_record(n, delay, hint)));
      co_await sleep_for(t.tick);
    }
    // Catches a request made during the last tick, after the loop's final check.
    if (state.boot_retry_requested.exchange(false)) manual = true;
    delay = next_retry_delay(delay, manual, t);
  }
}

namespace {

// Engine connections are taken once the shell's windows exist: whatever the engine asks
// then finds them, however early it was started.
asio::awaitable<void> serve_engines(std::shared_ptr<Bridge> b, IoPool& pool, tcp::acceptor listener, std::string token,
                                    const StartupDeps& deps) {
  // The listener stays in this frame during the wait and is moved into the accept loop afterwards.
  co_await windows_made(pool, deps);
  pool.spawn_bridge(bridge_accept_loop(std::move(b), std::move(listener), std::move(token)));
}

// The activation check, then the launch. A launch that fails even on the generation
// before shows the main window and leaves the splash.
void launch_engine(ShellState& state, mirel::App& app, const StartupDeps& deps, const std::string& url) {
  // May fail without stopping the launch; then neither the rollback nor the activation watch is
  // possible.
  auto dir = deps.runtime_dir();
  auto launched = deps.spawn_sidecar(url, 0);
  if (!launched) {
    console_err_line("[main] sidecar 启动失败: {}", launched.error());
    // A new generation whose engine cannot even start is given up at once (the watch
    // below would never see it), and the engine is tried on the generation before it.
    if (dir && deps.roll_back_unlaunchable) {
      // An empty result means nothing was rolled back: the first error stays in launched and the
      // branch below gives up on the engine.
      if (auto to = deps.roll_back_unlaunchable(*dir)) {
        launched = deps.spawn_sidecar(url, 0);
        if (launched) console_line("[hotupdate] 已回退到 {} 并重拉引擎", *to);
        else console_err_line("[main] sidecar 启动失败: {}", launched.error());
      }
    }
    if (!launched) {
      show_main_and_leave(state, app);
      return;
    }
  }

  // The watch is armed for the generation that was really launched.
  if (dir) {
    // Read after the launch and any rollback, so the pointer describes what now runs. A confirmed
    // generation needs no watch.
    if (auto ptr = packs::read_pointer(*dir); ptr && !ptr->confirmed) {
      console_line(
          "[hotupdate] 新一代（version={}）激活未确认，武装激活看门狗（窗口 {}s，判定=连通+业务就绪+健康探活）",
          ptr->active_app.version, std::chrono::duration_cast<std::chrono::seconds>(deps.watchdog.window).count());
      if (deps.activation_watchdog)
        deps.activation_watchdog(*dir, ptr->active_app.buildId, state.engine_generation.load(), ptr->activatedAt);
    }
  }
}

}  // namespace

// State, bridge, token and deps are taken by value and live in the coroutine frame, which lets the
// helpers below borrow deps by reference. The pool is borrowed and must outlive the task.
asio::awaitable<void> startup_task(std::shared_ptr<ShellState> state, std::shared_ptr<Bridge> b, IoPool& pool,
                                   std::string token, StartupDeps deps) {
  mirel::App& app = app_handle(*b);
  // Bound before anything is launched, because the engine's URL contains the port read back from
  // this socket.
  auto listener = bind_bridge_listener(pool.bridge_executor());
  if (!listener) {
    console_err_line("[main] WS bind 失败: {}", listener.error());
    co_return;
  }
  boost::system::error_code ec;
  uint16_t port = listener->local_endpoint(ec).port();
  if (ec) port = 0;
  std::string url = bridge_url(port, token);
  console_line("[main] WS 127.0.0.1:{}", port);

  if (cli_only_mode()) {
    // Unlike the engine path, this waits for the windows before going on, so the kernel starts
    // after they exist.
    co_await serve_engines(b, pool, std::move(*listener), token, deps);
    auto data = deps.app_data_dir();
    // A failure here leaves the splash up with the reason on it, as the engine path does.
    if (!data) {
      console_err_line("[main] CLI-only 数据目录解析失败: {}", data.error());
      splash_show_error(app, fmt::format("CLI-only 数据目录解析失败: {}", data.error()));
      co_return;
    }
    if (auto r = deps.start_kernel(*data); !r) {
      console_err_line("[main] CLI-only 内核初始化失败: {}", r.error());
      splash_show_error(app, fmt::format("CLI-only 内核初始化失败: {}", r.error()));
      co_return;
    }
    console_line("[main] CLI-only：内核就绪，跳过 sidecar（runtime:* 通道本地分流）");
    show_main_and_leave(*state, app);
    co_return;
  }

  // Returns after a successful preparation, so the launch below can rely on a runtime being there.
  co_await prepare_until_ready(*state, app, pool, deps);
  // The engine starts while the windows are still being made; its connection waits for them.
  launch_engine(*state, app, deps, url);
  co_await serve_engines(b, pool, std::move(*listener), token, deps);
}

// App, pool and kernel_events are captured by reference and must outlive the returned hooks;
// state, bridge and kernel slot are shared.
StartupDeps default_startup_deps(mirel::App& app, std::shared_ptr<ShellState> state, std::shared_ptr<Bridge> b,
                                 IoPool& pool, std::shared_ptr<KernelSlot> kernel,
                                 RuntimeEventForwarder& kernel_events) {
  StartupDeps d;
  d.prepare = [&app] {
    packs::PrepareOptions o;
    // Called from the preparation on a blocking-pool thread; report_boot_progress moves the window
    // work to the main thread itself.
    o.sink = [&app](const packs::RuntimeProgress& p) { report_boot_progress(app, p); };
    return packs::prepare_runtime(o);
  };
  // The engine supervisor fills this in; until then a launch fails cleanly, and the
  // failure path shows the main window.
  d.spawn_sidecar = [](const std::string&, int) -> std::expected<void, std::string> {
    return std::unexpected(std::string("引擎监管未就绪"));
  };
  d.start_kernel = [b, &pool, kernel, &kernel_events](
                       const std::filesystem::path& data) -> std::expected<void, std::string> {
    rt::KernelEnv env{pool.executor(), pool.blocking_pool().get_executor(), {}};
    auto r = start_cli_kernel(*kernel, data, std::move(env), kernel_events, [b](std::vector<nlohmann::json> batch) {
      emit_to_ui_batch(*b, "runtime:event", std::move(batch));
    });
    if (!r) return std::unexpected(r.error());
    // The ready event depends on the first member of the result; a success without it sends
    // nothing.
    if (r->first) emit_to_ui(*b, std::nullopt, "runtime:ready", nlohmann::json::array());
    return {};
  };
  d.app_data_dir = [] { return packs::app_data_dir(); };
  d.runtime_dir = [] { return packs::runtime_dir(); };
  d.roll_back_unlaunchable = [](const std::filesystem::path& dir) { return update::roll_back_unlaunchable(dir); };
  // The timings are copied here, so a later change to d.watchdog does not reach this hook.
  d.activation_watchdog = [state, b, &pool, t = d.watchdog](const std::filesystem::path& dir, const std::string& build,
                                                            uint64_t generation, uint64_t activated_at) {
    pool.spawn(update::activation_watchdog({dir, build, generation, activated_at}, watchdog_deps(state, b, t)));
  };
  return d;
}

}  // namespace dravik
