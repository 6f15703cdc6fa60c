// Process entry: settles the environment every webview inherits, builds the
// application from its context and hands this thread to the event loop.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mirel/app.hpp>
#include <mirel/paths.hpp>

#include "context.hpp"
#include "embedded_assets.hpp"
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
  auto app = mirel::make_gtk_app(ctx.config, argc, argv);
  if (!app) fatal("dravik 壳启动失败: no display");

  mirel::App* handle = app.get();
  int code = app->run([handle] {
    if (auto err = init_shell(*handle)) fatal(fmt::format("failed to set up the shell: {}", *err));
  });
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}
