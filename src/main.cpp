// Process entry: settles the environment every webview inherits, builds the
// application from its context and hands this thread to the event loop.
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
#include "bridge/bridge.hpp"
#include "bridge/bridge_commands.hpp"
#include "bridge/bridge_server.hpp"
#include "app/context.hpp"
#include "app/embedded_assets.hpp"
#include "app/second_instance.hpp"
#include "app/shell_init.hpp"
#include "app/splash.hpp"
#include "core/flags.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  // Without its own executable the job keeper is this one re-run with a hidden first
  // argument: it holds one contained program and its descendants, and starts nothing of
  // the shell.
  if (dravik::rt::process::is_job_keeper_invocation(argc, argv))
    return dravik::rt::process::job_keeper_main(argc, argv);
  use_sibling_job_keeper();
  install_panic_logger();
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--quit") == 0) {
      QUIT_ARG_SEEN = true;
      console_line("[main] --quit: 转发退出请求(有运行实例)或直接退出(无实例)");
      break;
    }
  prepare_webview_environment();
  const std::vector<std::string> original_args(argv, argv + argc);

  // The shared state of the engine link; every callback below reaches it. It carries the
  // renderer preload script that every window of the app gets.
  BridgeHooks hooks;
  hooks.pick_offline_pack_dir = [] { return pick_offline_pack_dir(app_handle(bridge())); };
  hooks.runtime_channel = kernel_runtime_channel;
  fill_engine_hooks(hooks);
  hooks.handle_bridge_command = handlers::handle_bridge_command;
  install_bridge(std::make_shared<Bridge>(std::string(preload_script()), BridgeTimings{}, std::move(hooks)));

  AppContext ctx = build_context_on_big_stack(&EMBEDDED_ASSETS);

  // Single instance: a later start hands its arguments and folder over and ends here,
  // before any display is opened.
  namespace si = mirel::single_instance;
  si::Options so;
  so.log = [](std::string_view l) { console_err_line("[main] {}", l); };
  auto inst = si::acquire_or_forward(ctx.config.identifier, std::vector<std::string>(argv, argv + argc),
                                     si::current_dir_text(), so);
  std::unique_ptr<si::Listener> listener;
  if (!inst) {
    console_err_line("[main] single instance: {}", inst.error().text);
    if (inst.error().instance_running) {
      std::fflush(stdout);
      _exit(1);
    }
  } else if (inst->role == si::Role::Forwarded) {
    std::fflush(stdout);
    _exit(0);
  } else {
    listener = std::move(inst->listener);
  }
  if (QUIT_ARG_SEEN.load()) {
    // No running instance took the request: nothing to start.
    write_start_line(ctx.config.version);
    log_quit_without_instance();
    std::fflush(stdout);
    _exit(0);
  }

  auto app = mirel::make_gtk_app(ctx.config, argc, argv);
  if (!app) {
    // Not a fault of the program but of where it was started: a plain line and status
    // 1, and the hand-off socket goes with this instance.
    console_err_line("[main] dravik 壳启动失败: no display");
    shell_log("dravik 壳启动失败: no display");
    listener.reset();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(1);
  }
  // A crowd of local connections to the bridge port must not exhaust the descriptors.
  raise_descriptor_limit();

  mirel::App* handle = app.get();
  std::atomic<bool> relaunch{false};
  // Threads start only now: the environment above is complete. At most four of each:
  // every idle thread holds its stack and a malloc arena (about 26 KiB resident together),
  // and with the packs' identity record a start hashes nothing; a full check of the packs
  // spreads its file digests over the blocking pool.
  const unsigned blocking_threads = 4;
  auto pool = std::make_shared<IoPool>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u), blocking_threads);
  install_io_pool(pool);
  packs::set_digest_helpers(
      [p = pool.get()](std::function<void()> job) { asio::post(p->blocking_pool(), std::move(job)); },
      blocking_threads - 1);
  auto b = bridge_ptr();
  auto window_control = mirel::make_gtk_window_control(*app);
  auto tabs = mirel::make_gtk_tabs(*app);
  auto displays = mirel::make_gtk_displays(*app);
  auto clipboard = mirel::make_gtk_clipboard(*app);
  auto capture = mirel::make_x11_capture();
  auto dialogs = mirel::make_gtk_dialogs(*app);
  // The desktop-service threads started by the start-up hook; joined after the loop.
  std::unique_ptr<handlers::DisplayWatcher> display_watcher;
  std::shared_ptr<handlers::ShortcutService> shortcuts;
  // The thread that relays the agent kernel's events to the pages; stopped after the loop.
  RuntimeEventForwarder kernel_events;
  auto menus = mirel::make_gtk_menus(*app);
  auto tray = mirel::make_gtk_tray(*app, *menus);
  auto notifier = mirel::make_gtk_notifier(*app);
  auto shell_ops = mirel::make_gtk_shell_ops(*app);
  // Every activated menu item of the application reaches the engine through one handler.
  handlers::install_menu_click_forwarder(*menus, b);
  std::shared_ptr<WindowManager> winman;
  {
    WindowManagerDeps wd;
    wd.quit_started = [] { return QUIT_STARTED.load(); };
    // Web addresses a window may not show go to the desktop's handler, off the main thread.
    wd.open_external = [b, p = pool.get()](const std::string& url) {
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
    winman = std::make_shared<WindowManager>(*b, *app, *window_control, *tabs, std::move(wd));
  }
  {
    EngineDeps deps = default_engine_deps(b, std::vector<std::string>(argv + 1, argv + argc));
    // Before a new engine generation its predecessor's tabs and windows go.
    deps.close_old_generation = [winman] { winman->close_old_generation(); };
    install_engine_supervisor(std::make_shared<EngineSupervisor>(b, std::move(deps)));
  }
  {
    auto ctx = std::make_shared<handlers::HandlerContext>();
    ctx->bridge = b;
    ctx->app = handle;
    ctx->windows = window_control.get();
    ctx->tabs = tabs.get();
    ctx->displays = displays.get();
    ctx->clipboard = clipboard.get();
    ctx->capture = capture.get();
    ctx->dialogs = dialogs.get();
    ctx->winman = winman;
    ctx->tray = tray.get();
    ctx->menus = menus.get();
    ctx->notifier = notifier.get();
    ctx->shell_ops = shell_ops.get();
    ctx->pool = pool.get();
    ctx->services.leave_splash = [](mirel::App& a) { splash_leave(a); };
    // A restart ends this instance the normal way; the new one starts at the very end.
    ctx->services.restart_application = [handle, &relaunch] {
      relaunch.store(true);
      handle->post([handle] { handle->quit(0); });
    };
    handlers::use_update_services(ctx->services);
    handlers::install_handler_context(std::move(ctx));
  }
  // The second start's --quit runs "app.quit" through the dispatcher (on its own thread).
  install_bridge_command_hook([pool](const std::string& m, const nlohmann::json& p) {
    return asio::co_spawn(pool->executor(), handlers::handle_bridge_command(m, p), asio::use_future).get();
  });
  install_send_frame_hook([b](const nlohmann::json& f) { return send_frame(*b, f); });
  app->set_admission(admit_invoke);
  app->set_invoke_handler(make_invoke_handler(b, *pool));
  WindowPolicyDeps policy = window_policy_deps(b);
  policy.tab_labels = [winman] { return winman->tab_labels(); };
  // Hidden to the tray only while a tray icon is really shown; else minimised.
  policy.tray_icon_shown = [t = tray.get()] { return t->shown(); };
  policy.forget_tab = [winman](const std::string& label) { winman->forget_tab(label); };
  policy.schedule_bounds_report = [winman](const std::string& label) { winman->bounds().schedule(label); };
  policy.take_rebuild_mark = [winman](const std::string& label) {
    return winman->crash_marks().take_rebuilding(label);
  };
  app->set_window_event_handler([handle, b, winman, deps = std::move(policy)](mirel::WindowEvent& ev) {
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
    if (auto r =
            app->register_scheme(std::string(scheme), make_scheme_handler(b, pool->executor(), std::string(scheme)));
        !r)
      fatal(fmt::format("dravik 壳启动失败: {}", r.error()));

  int code = app->run([handle, &listener, b, pool, &display_watcher, &shortcuts, &kernel_events, d = displays.get(),
                       winman] {
    set_app_handle(*b, *handle);
    // The start-up task starts before the windows are made: its runtime check needs none
    // and runs on the blocking pool meanwhile; the rest of it waits for them.
    auto windows = std::make_shared<std::promise<void>>();
    auto start = [&] {
      try {
        // The shortcut thread's channel fills the handlers' slot once; a filled slot keeps its value.
        shortcuts = std::make_shared<handlers::ShortcutService>(
            [] { return mirel::make_x11_hotkeys(); }, [b](const nlohmann::json& frame) { (void)send_frame(*b, frame); });
        std::shared_ptr<handlers::ShortcutService> empty;
        handlers::handler_context()->shortcuts.compare_exchange_strong(empty, shortcuts);
        display_watcher = std::make_unique<handlers::DisplayWatcher>(
            handlers::main_thread_monitor_source(*handle, *d),
            [b](const nlohmann::json& frame) { (void)send_frame(*b, frame); });
      } catch (const std::exception& e) {
        fatal(fmt::format("desktop service thread failed to start: {}", e.what()));
      }
      auto deps = default_startup_deps(*handle, kernel_events);
      deps.spawn_sidecar = [](const std::string& url, int attempt) -> std::expected<void, std::string> {
        auto r = engine_supervisor_ptr()->spawn_sidecar(url, static_cast<uint32_t>(attempt));
        if (!r) return std::unexpected(r.error().text);
        return {};
      };
      deps.wait_windows = [made = windows->get_future().share()] { made.wait(); };
      pool->spawn(startup_task(b, *pool, rt::uuid_v4(), std::move(deps)));
    };
    auto make_main = [winman]() -> std::optional<std::string> {
      if (auto r = winman->setup_main_webview(); !r) return r.error();
      return std::nullopt;
    };
    if (auto err = init_shell(*handle, start, make_main)) fatal(fmt::format("failed to set up the shell: {}", *err));
    windows->set_value();
    if (listener)
      listener->start([handle](std::function<void()> fn) { handle->post(std::move(fn)); },
                      [handle](si::Message m) { on_second_instance(*handle, m.argv, m.cwd); });
  });
  display_watcher.reset();
  kernel_events.stop();
  handlers::handler_context()->shortcuts.store(nullptr);
  shortcuts.reset();
  // The engine and everything it started end with the shell; its watchers are joined.
  if (auto s = engine_supervisor_ptr()) s->shutdown();
  if (relaunch.load()) {
    listener.reset();  // the new instance becomes the primary one
    if (auto r = update::start_same_executable(original_args); !r) console_err_line("[main] 重启失败: {}", r.error());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}
