/*
 * Runs the start-up sequence and prepares what it needs: the build id for the log, the quit test
 * and the main window's options. init_shell writes the start line first, so a --quit start is
 * logged too, and then leaves early or opens the splash and the main window. The splash must come
 * first, because the main window's options name it as the window whose process they share.
 */
#include "app/shell_init.hpp"

#include <mirel/paths.hpp>

#include <cstring>

#include "app/context.hpp"
#include "app/splash.hpp"
#include "core/shell_log.hpp"
#include "core/startup_env.hpp"
#include "handlers/window_scripts.hpp"

namespace dravik {

std::optional<std::filesystem::path> start_line_runtime_dir() {
  // A variable that is set but empty gives an empty path, not the fallback; find_build_id can't
  // open that and reports the unknown id.
  if (auto v = mirel::paths::env_text("DRAVIK_RUNTIME_DIR")) return std::filesystem::path(*v);
  auto local = mirel::paths::local_data_dir(kIdentifier);
  if (!local) return std::nullopt;
  return *local / "runtime";
}

std::string find_build_id(const std::optional<std::filesystem::path>& runtime_dir) {
  namespace fs = std::filesystem;
  if (!runtime_dir) return kBuildIdUnknown;
  std::error_code ec;
  // The error_code form turns a missing or unreadable folder into the unknown id instead of an
  // exception.
  fs::directory_iterator it(*runtime_dir, ec), end;
  if (ec) return kBuildIdUnknown;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = mirel::paths::lossy_utf8(it->path().filename().string());
    if (name.size() < 4 || name.compare(0, 4, "app-") != 0) continue;
    // A missing or unreadable marker counts as empty text, which can't equal a name starting with
    // "app-". Surrounding white space is ignored, so "app-7\n" inside folder app-7 matches.
    // Directory order is unspecified, so with several matching folders any of them may be
    // returned.
    std::string ready = read_text_file(it->path() / ".ready").value_or("");
    auto b = ready.find_first_not_of(" \t\r\n\v\f");
    auto e = ready.find_last_not_of(" \t\r\n\v\f");
    std::string trimmed = b == std::string::npos ? std::string() : ready.substr(b, e - b + 1);
    if (trimmed == name) return name;
  }
  return kBuildIdUnknown;
}

mirel::WindowOptions main_window_options(bool dark, const std::string& preload, const std::string& seeding) {
  mirel::WindowOptions o;
  o.label = "main";
  o.url = "index.html";
  o.title = "dravik";
  o.width = 1440;
  o.height = 900;
  o.min_width = 360;
  o.min_height = 620;
  o.visible = false;  // start-up or the engine shows it
  o.background = dark ? mirel::Rgba{0x25, 0x28, 0x2E, 255} : mirel::Rgba{0xFF, 0xFF, 0xFF, 255};
  o.browser_args = webview_browser_args();
  // Started right after the splash: its page loads in the splash's web process, so start-up
  // waits for one web process start, not two side by side.
  o.share_process_with = std::string(kSplashLabel);
  // Seeding (when there is any), console mirror, preload, context-menu guard.
  std::string joined;
  // The pieces become one script to fix their order. The newlines keep a piece that ends in a line
  // comment from swallowing the start of the next.
  if (!seeding.empty()) joined = seeding + "\n";
  joined += handlers::CONSOLE_MIRROR_SCRIPT;
  joined += "\n";
  if (!preload.empty()) joined += preload + "\n";
  joined += CTX_MENU_GUARD_SCRIPT;
  o.init_scripts = {joined};
  return o;
}

void write_start_line(const std::string& version) {
  shell_log(fmt::format("shell start version={} buildId={}", version, find_build_id(start_line_runtime_dir())));
}

void log_quit_without_instance() {
  console_line("[main] --quit: 无运行实例,直接退出");
  shell_log("quit request: no running instance, exit");
}

bool quit_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--quit") == 0) return true;
  return false;
}

std::optional<std::string> init_shell(mirel::App& app, bool quit, const std::function<void()>& after_start_line,
                                      const std::function<bool()>& dark,
                                      const std::function<std::optional<std::string>()>& make_main) {
  write_start_line(app.config().version);
  if (quit) {
    log_quit_without_instance();
    // Asks the app to quit with code 0 and returns no error text, so this path counts as a success
    // though no window was made.
    app.quit(0);
    return std::nullopt;
  }
  if (after_start_line) after_start_line();
  open_splash(app, dark());
  return make_main();
}

}  // namespace dravik
