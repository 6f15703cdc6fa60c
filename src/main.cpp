// Process entry: settles the environment every webview inherits, builds the
// application from its context and hands this thread to the event loop.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mirel/app.hpp>
#include <mirel/paths.hpp>
#include <mirel/single_instance.hpp>

#include "context.hpp"
#include "embedded_assets.hpp"
#include "second_instance.hpp"
#include "shell_init.hpp"
#include "shell_log.hpp"
#include "startup_env.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  install_panic_logger();
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--quit") == 0) {
      QUIT_ARG_SEEN = true;
      console_line("[main] --quit: 转发退出请求(有运行实例)或直接退出(无实例)");
      break;
    }
  prepare_webview_environment();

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
  if (!app) fatal("dravik 壳启动失败: no display");

  mirel::App* handle = app.get();
  install_bridge_command_hook(default_bridge_command_hook([handle] { handle->quit(0); }));
  int code = app->run([handle, &listener] {
    if (auto err = init_shell(*handle)) fatal(fmt::format("failed to set up the shell: {}", *err));
    if (listener)
      listener->start([handle](std::function<void()> fn) { handle->post(std::move(fn)); },
                      [handle](si::Message m) { on_second_instance(*handle, m.argv, m.cwd); });
  });
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}
