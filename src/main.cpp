// Process entry: settles the environment every webview inherits, builds the
// application from its context and hands this thread to the event loop.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>

#include <boost/asio/use_future.hpp>
#include <mirel/app.hpp>
#include <mirel/capture.hpp>
#include <mirel/clipboard.hpp>
#include <mirel/dialogs.hpp>
#include <mirel/displays.hpp>
#include <mirel/shortcuts.hpp>
#include <mirel/menu.hpp>
#include <mirel/notify.hpp>
#include <mirel/paths.hpp>
#include <mirel/shell_ops.hpp>
#include <mirel/tray.hpp>
#include <mirel/single_instance.hpp>
#include <mirel/tabs.hpp>
#include <mirel/window_control.hpp>

#include "bridge/acl.hpp"
#include "core/io_pool.hpp"
#include "core/shell_state.hpp"
#include "bridge/bridge.hpp"
#include "bridge/bridge_commands.hpp"
#include "bridge/bridge_server.hpp"
#include "app/context.hpp"
#include "app/embedded_assets.hpp"
#include "app/power_monitor.hpp"
#include "app/second_instance.hpp"
#include "app/shell_init.hpp"
#include "app/splash.hpp"
#include "app/startup.hpp"
#include "common/uuid.hpp"
#include "preload_script.hpp"
#include "process/keeper.hpp"
#include "process/spawn.hpp"
#include "core/shell_log.hpp"
#include "bridge/protocol.hpp"
#include "engine/sidecar.hpp"
#include "kernel/kernel_host.hpp"
#include "engine/supervisor.hpp"
#include "core/startup_env.hpp"
#include "app/window_policy.hpp"
#include "handlers/desktop.hpp"
#include "handlers/dispatch.hpp"
#include "handlers/display_methods.hpp"
#include "handlers/shortcut_methods.hpp"
#include "handlers/runtime_methods.hpp"
#include "update/runtime_restart.hpp"
#include "packs/runtime_digest.hpp"
#include "packs/runtime_dirs.hpp"
#include "windows/winman.hpp"

using namespace dravik;

namespace {

void set_env(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) fatal(fmt::format("setenv {} failed", name));
}

void prepare_webview_environment() {
  set_env("WEBVIEW2_USE_PER_PIXEL_HIT_TEST", "1");
  std::optional<std::string> gpu;
  if (const char* v = std::getenv("DRAVIK_GPU_SOFTWARE")) gpu = v;
  auto plan = plan_browser_switches(mirel::paths::env_text("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"), gpu, [] {
    auto dir = shell_data_dir();
    return dir ? read_text_file(*dir / "gpu-fallback.json") : std::nullopt;
  });
  for (auto& line : plan.console_lines) console_line(line);
  if (plan.cdp_port) set_env("DRAVIK_KELM_CDP_PORT", *plan.cdp_port);
  set_env("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", plan.text);
}

// The job keeper's own small executable when it is installed beside this one: a keeper
// then starts without loading the shell's libraries. Without it the keeper is this
// executable re-run (the default), dispatched at the top of main.
void use_sibling_job_keeper() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.native().ends_with(" (deleted)")) return;
  auto keeper = self.parent_path() / "dravik-job-keeper";
  if (std::filesystem::is_regular_file(keeper, ec) && ::access(keeper.c_str(), X_OK) == 0)
    dravik::rt::process::set_job_keeper_executable(keeper.string());
}

namespace si = mirel::single_instance;

[[noreturn]] void flush_and_exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

// Single instance: a later start hands its arguments and folder over and ends here,
// before any display is opened. The listener of the first instance, when there is one.
std::unique_ptr<si::Listener> take_single_instance(const AppContext& ctx, int argc, char** argv) {
  si::Options so;
  so.log = [](std::string_view l) { console_err_line("[main] {}", l); };
  auto inst = si::acquire_or_forward(ctx.config.identifier, std::vector<std::string>(argv, argv + argc),
                                     si::current_dir_text(), so);
  if (!inst) {
    console_err_line("[main] single instance: {}", inst.error().text);
    if (inst.error().instance_running) {
      std::fflush(stdout);
      _exit(1);
    }
    return nullptr;
  }
  if (inst->role == si::Role::Forwarded) {
    std::fflush(stdout);
    _exit(0);
  }
  return std::move(inst->listener);
}

// GTK takes its own options out of argc and argv.
std::unique_ptr<mirel::App> open_app(const AppContext& ctx, int& argc, char**& argv,
                                     std::unique_ptr<si::Listener>& listener) {
  auto app = mirel::make_gtk_app(ctx.config, argc, argv);
  if (!app) {
    // Not a fault of the program but of where it was started: a plain line and status
    // 1, and the hand-off socket goes with this instance.
    console_err_line("[main] dravik 壳启动失败: no display");
    shell_log("dravik 壳启动失败: no display");
    listener.reset();
    flush_and_exit(1);
  }
  return app;
}

// The platform facilities of the application, made once the application exists.
struct Facilities {
  explicit Facilities(mirel::App& app)
      : window_control(mirel::make_gtk_window_control(app)),
        tabs(mirel::make_gtk_tabs(app)),
        displays(mirel::make_gtk_displays(app)),
        clipboard(mirel::make_gtk_clipboard(app)),
        capture(mirel::make_x11_capture()),
        dialogs(mirel::make_gtk_dialogs(app)),
        menus(mirel::make_gtk_menus(app)),
        tray(mirel::make_gtk_tray(app, *menus)),
        notifier(mirel::make_gtk_notifier(app)),
        shell_ops(mirel::make_gtk_shell_ops(app)) {}

  std::unique_ptr<mirel::WindowControl> window_control;
  std::unique_ptr<mirel::Tabs> tabs;
  std::unique_ptr<mirel::Displays> displays;
  std::unique_ptr<mirel::Clipboard> clipboard;
  std::unique_ptr<mirel::Capture> capture;
  std::unique_ptr<mirel::Dialogs> dialogs;
  std::unique_ptr<mirel::Menus> menus;
  std::unique_ptr<mirel::Tray> tray;
  std::unique_ptr<mirel::Notifier> notifier;
  std::unique_ptr<mirel::ShellOps> shell_ops;
};

// The threads start-up starts beside the loop; each is stopped and joined after it.
struct DesktopServices {
  std::unique_ptr<handlers::DisplayWatcher> display_watcher;
  std::shared_ptr<handlers::ShortcutService> shortcuts;
  std::unique_ptr<PowerMonitorThread> power;
  // Relays the agent kernel's events to the pages; stopped after the loop.
  RuntimeEventForwarder kernel_events;
};

// Everything the running shell is made of. main makes it once; it lives until the
// process ends.
struct Shell {
  mirel::App* app = nullptr;
  std::shared_ptr<ShellState> state = std::make_shared<ShellState>();
  std::shared_ptr<IoPool> pool;
  std::shared_ptr<KernelSlot> kernel = std::make_shared<KernelSlot>();
  std::shared_ptr<EngineSupervisorSlot> engine = std::make_shared<EngineSupervisorSlot>();
  // Made empty first: the bridge's request hook reaches it; filled once the bridge exists.
  std::shared_ptr<handlers::HandlerContext> handlers = std::make_shared<handlers::HandlerContext>();
  std::shared_ptr<Bridge> bridge;
  std::unique_ptr<Facilities> facilities;
  std::shared_ptr<WindowManager> winman;
  SecondInstanceHooks second_instance;
  DesktopServices services;
  std::atomic<bool> relaunch{false};
  // The theme the splash starts in, asked of the desktop on the blocking pool while the
  // rest of the shell is put together: a session-bus connection, a portal call and
  // GSettings take several milliseconds, more with a slow portal.
  std::future<bool> splash_dark;
};

// From the splash's leave to the end of start-up: the splash has closed by then.
constexpr std::chrono::milliseconds kStartupSettled = kSplashCloseDelay + std::chrono::milliseconds(300);

// Threads start only now: the environment is complete. At most four of each: every
// idle thread holds its stack and a malloc arena (about 26 KiB resident together), and
// with the packs' identity record a start hashes nothing; a full check of the packs
// spreads its file digests over the blocking pool.
void start_pool(Shell& s) {
  const unsigned blocking_threads = 4;
  s.pool = std::make_shared<IoPool>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u), blocking_threads);
  packs::set_digest_helpers(
      [p = s.pool.get()](std::function<void()> job) { asio::post(p->blocking_pool(), std::move(job)); },
      blocking_threads - 1);
}

// The shared state of the engine link; every callback below reaches it. It carries the
// renderer preload script that every window of the app gets.
void make_bridge(Shell& s) {
  BridgeHooks hooks;
  hooks.pick_offline_pack_dir = [app = s.app] { return pick_offline_pack_dir(*app); };
  hooks.runtime_channel = kernel_runtime_channel(s.kernel, s.pool->blocking_pool().get_executor());
  fill_engine_hooks(hooks, s.engine, s.state, *s.pool);
  hooks.handle_bridge_command = [ctx = s.handlers](std::string method, nlohmann::json params) {
    return handlers::dispatch(ctx, std::move(method), std::move(params));
  };
  s.bridge = std::make_shared<Bridge>(std::string(preload_script()), BridgeTimings{}, std::move(hooks), s.state);
}

void make_window_manager(Shell& s) {
  auto b = s.bridge;
  WindowManagerDeps wd;
  wd.quit_started = [state = s.state] { return state->quit_started.load(); };
  // Web addresses a window may not show go to the desktop's handler, off the main thread.
  wd.open_external = [b, p = s.pool.get()](const std::string& url) {
    asio::post(p->blocking_pool(), [b, url] {
      if (auto r = b->hooks.open_path(url); !r) console_err_line("[winman] 外部打开失败: {}", r.error());
    });
  };
  wd.main_options = [b] {
    std::optional<std::filesystem::path> data;
    if (auto d = packs::app_data_dir()) data = *d;
    auto home = mirel::paths::env_text("HOME");
    std::string seeding;
    if (auto folder = prefs_folder(is_prod_data_mode(), home, data))
      if (auto s = prefs_seeding(*folder)) {
        console_line("[prefs] 播种 {} 项界面偏好: {}", s->pairs, mirel::paths::lossy_utf8(folder->string()));
        seeding = std::move(s->script);
      }
    return main_window_options(theme_is_dark(), b->preload_script, seeding);
  };
  Facilities& f = *s.facilities;
  s.winman = std::make_shared<WindowManager>(*b, *s.app, *f.window_control, *f.tabs, std::move(wd));
}

void make_engine_supervisor(Shell& s, int argc, char** argv) {
  EngineDeps deps = default_engine_deps(s.bridge, std::vector<std::string>(argv + 1, argv + argc));
  // Before a new engine generation its predecessor's tabs and windows go.
  deps.close_old_generation = [winman = s.winman] { winman->close_old_generation(); };
  s.engine->set(std::make_shared<EngineSupervisor>(s.state, s.bridge, std::move(deps)));
}

void fill_handler_context(Shell& s) {
  Facilities& f = *s.facilities;
  handlers::HandlerContext& ctx = *s.handlers;
  ctx.state = s.state;
  ctx.bridge = s.bridge;
  ctx.app = s.app;
  ctx.windows = f.window_control.get();
  ctx.tabs = f.tabs.get();
  ctx.displays = f.displays.get();
  ctx.clipboard = f.clipboard.get();
  ctx.capture = f.capture.get();
  ctx.dialogs = f.dialogs.get();
  ctx.winman = s.winman;
  ctx.tray = f.tray.get();
  ctx.menus = f.menus.get();
  ctx.notifier = f.notifier.get();
  ctx.shell_ops = f.shell_ops.get();
  ctx.pool = s.pool.get();
  // Start-up is over once the splash has gone: what it and the runtime check freed goes
  // back to the system. On the blocking pool, as a trim takes each malloc arena's lock.
  ctx.services.leave_splash = [p = s.pool.get()](mirel::App& a) {
    splash_leave(a);
    a.post_after(kStartupSettled, [p] { asio::post(p->blocking_pool(), [] { ::malloc_trim(0); }); });
  };
  // A restart ends this instance the normal way; the new one starts at the very end.
  ctx.services.restart_application = [app = s.app, relaunch = &s.relaunch] {
    relaunch->store(true);
    app->post([app] { app->quit(0); });
  };
  handlers::use_update_services(s.handlers);
}

// What a second start and the power monitor reach: frames to the engine, and the
// second start's --quit running "app.quit" through the dispatcher on the blocking pool.
void fill_second_instance_hooks(Shell& s) {
  auto b = s.bridge;
  s.second_instance.send_frame = [b](const nlohmann::json& f) { return send_frame(*b, f); };
  s.second_instance.bridge_command = [pool = s.pool, ctx = s.handlers](const std::string& m, const nlohmann::json& p) {
    return asio::co_spawn(pool->executor(), handlers::dispatch(ctx, m, p), asio::use_future).get();
  };
  s.second_instance.spawn = [p = s.pool.get()](std::function<void()> task) {
    asio::post(p->blocking_pool(), std::move(task));
  };
}

// Page invokes, window events and the two proxied schemes.
void connect_app_events(Shell& s) {
  mirel::App& app = *s.app;
  auto b = s.bridge;
  auto winman = s.winman;
  app.set_admission(admit_invoke);
  app.set_invoke_handler(make_invoke_handler(b, *s.pool));
  WindowPolicyDeps policy = window_policy_deps(s.state, b);
  policy.tab_labels = [winman] { return winman->tab_labels(); };
  // Hidden to the tray only while a tray icon is really shown; else minimised.
  policy.tray_icon_shown = [t = s.facilities->tray.get()] { return t->shown(); };
  policy.forget_tab = [winman](const std::string& label) { winman->forget_tab(label); };
  policy.schedule_bounds_report = [winman](const std::string& label) { winman->bounds().schedule(label); };
  policy.take_rebuild_mark = [winman](const std::string& label) {
    return winman->crash_marks().take_rebuilding(label);
  };
  app.set_window_event_handler([handle = &app, b, winman, deps = std::move(policy)](mirel::WindowEvent& ev) {
    // A finished load clears a crash mark; the page hooks of the main window and the
    // engine's windows report loads and titles.
    if (ev.kind == mirel::WindowEventKind::PageLoaded) winman->on_page_loaded(ev.label);
    if (ev.kind == mirel::WindowEventKind::PageLoaded || ev.kind == mirel::WindowEventKind::TitleChanged) {
      bool engine_window = ev.label == "main";
      if (!engine_window) {
        std::lock_guard g(b->engine_windows_lock);
        engine_window = b->engine_windows.contains(ev.label);
      }
      if (!engine_window) return;
      if (ev.kind == mirel::WindowEventKind::PageLoaded) forward_page_load(*b, ev.label, ev.text, true);
      else forward_title_change(*b, ev.label, ev.text);
      return;
    }
    handle_window_event(*handle, ev, deps);
  });
  for (auto scheme : {kSchemeRaRezed, kSchemeVoiceRecorder})
    if (auto r = app.register_scheme(std::string(scheme),
                                     make_scheme_handler(b, s.pool->executor(), std::string(scheme)));
        !r)
      fatal(fmt::format("dravik 壳启动失败: {}", r.error()));
}

// Once the start line is written: the desktop-service threads, the start-up task and the
// power monitor. The task's runtime check and the engine's launch need no window and go
// on while the splash and the main window are made: the engine's own start then overlaps
// WebKit's in this process rather than the web process's start and the first page load.
// The engine's connection is taken only once `windows` is ready.
void start_services(Shell& s, std::shared_future<void> windows) {
  auto b = s.bridge;
  mirel::App& app = *s.app;
  try {
    // The shortcut thread's channel fills the handlers' slot once; a filled slot keeps its value.
    s.services.shortcuts = std::make_shared<handlers::ShortcutService>(
        [] { return mirel::make_x11_hotkeys(); }, [b](const nlohmann::json& frame) { (void)send_frame(*b, frame); });
    std::shared_ptr<handlers::ShortcutService> empty;
    s.handlers->shortcuts.compare_exchange_strong(empty, s.services.shortcuts);
    s.services.display_watcher = std::make_unique<handlers::DisplayWatcher>(
        handlers::main_thread_monitor_source(app, *s.facilities->displays),
        [b](const nlohmann::json& frame) { (void)send_frame(*b, frame); });
  } catch (const std::exception& e) {
    fatal(fmt::format("desktop service thread failed to start: {}", e.what()));
  }
  auto deps = default_startup_deps(app, s.state, b, *s.pool, s.kernel, s.services.kernel_events);
  deps.spawn_sidecar = [engine = s.engine](const std::string& url, int attempt) -> std::expected<void, std::string> {
    auto r = engine->get()->spawn_sidecar(url, static_cast<uint32_t>(attempt));
    if (!r) return std::unexpected(r.error().text);
    return {};
  };
  deps.wait_windows = [windows] { windows.wait(); };
  s.pool->spawn(startup_task(s.state, b, *s.pool, rt::uuid_v4(), std::move(deps)));
  s.services.power = std::make_unique<PowerMonitorThread>(s.second_instance.send_frame);
}

// The event loop's start: the bridge gets the application handle, then start line,
// services, splash and main window, then the hand-off of later starts.
void on_loop_start(Shell& s, bool quit, std::unique_ptr<si::Listener>& listener) {
  mirel::App& app = *s.app;
  set_app_handle(*s.bridge, app);
  std::promise<void> windows;
  auto made = windows.get_future().share();
  auto make_main = [winman = s.winman]() -> std::optional<std::string> {
    if (auto r = winman->setup_main_webview(); !r) return r.error();
    return std::nullopt;
  };
  auto dark = [&s] { return s.splash_dark.get(); };
  if (auto err = init_shell(
          app, quit, [&] { start_services(s, made); }, dark, make_main))
    fatal(fmt::format("failed to set up the shell: {}", *err));
  windows.set_value();
  if (listener)
    listener->start([&app](std::function<void()> fn) { app.post(std::move(fn)); },
                    [&app, hooks = s.second_instance](si::Message m) { on_second_instance(app, hooks, m.argv, m.cwd); });
}

// After the loop: the service threads are joined, the engine and everything it started
// end with the shell, and a restart starts the new instance.
void shut_down(Shell& s, std::unique_ptr<si::Listener>& listener, const std::vector<std::string>& original_args) {
  s.services.power.reset();
  s.services.display_watcher.reset();
  s.services.kernel_events.stop();
  s.handlers->shortcuts.store(nullptr);
  s.services.shortcuts.reset();
  if (auto e = s.engine->get()) e->shutdown();
  if (s.relaunch.load()) {
    listener.reset();  // the new instance becomes the primary one
    if (auto r = update::start_same_executable(original_args); !r) console_err_line("[main] 重启失败: {}", r.error());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Without its own executable the job keeper is this one re-run with a hidden first
  // argument: it holds one contained program and its descendants, and starts nothing of
  // the shell.
  if (dravik::rt::process::is_job_keeper_invocation(argc, argv))
    return dravik::rt::process::job_keeper_main(argc, argv);
  use_sibling_job_keeper();
  install_panic_logger();
  const bool quit = quit_requested(argc, argv);
  if (quit) console_line("[main] --quit: 转发退出请求(有运行实例)或直接退出(无实例)");
  prepare_webview_environment();
  const std::vector<std::string> original_args(argv, argv + argc);

  AppContext ctx = build_context_on_big_stack(&EMBEDDED_ASSETS);
  std::unique_ptr<si::Listener> listener = take_single_instance(ctx, argc, argv);
  if (quit) {
    // No running instance took the request: nothing to start.
    write_start_line(ctx.config.version);
    log_quit_without_instance();
    std::fflush(stdout);
    _exit(0);
  }
  auto app = open_app(ctx, argc, argv, listener);
  // A crowd of local connections to the bridge port must not exhaust the descriptors.
  raise_descriptor_limit();

  Shell s;
  s.app = app.get();
  start_pool(s);
  s.splash_dark = asio::post(s.pool->blocking_pool(), asio::use_future([] { return theme_is_dark(); }));
  make_bridge(s);
  s.facilities = std::make_unique<Facilities>(*app);
  // Every activated menu item of the application reaches the engine through one handler.
  handlers::install_menu_click_forwarder(*s.facilities->menus, s.bridge);
  make_window_manager(s);
  make_engine_supervisor(s, argc, argv);
  fill_handler_context(s);
  fill_second_instance_hooks(s);
  connect_app_events(s);

  int code = app->run([&] { on_loop_start(s, quit, listener); });
  shut_down(s, listener, original_args);
  flush_and_exit(code);
}
