#include "app/splash.hpp"

#include <utility>

#include "core/shell_log.hpp"
#include "core/startup_env.hpp"

namespace dravik {

namespace {

using json = nlohmann::json;

// Runs fn on the main thread: inline when already there, else queued.
template <class F>
void on_main(mirel::App& app, F&& fn) {
  if (app.on_main_thread()) fn();
  else app.post(std::forward<F>(fn));
}

json failure_actions() { return json::array({"retry", "packs", "logs", "exit"}); }

ProgressThrottle& boot_throttle() {
  static ProgressThrottle t;
  return t;
}

}  // namespace

std::string splash_init_script(bool dark) {
  std::string s = "window.__dravikTheme = ";
  s += json(dark ? "dark" : "light").dump();
  s += ";\n";
  s += CTX_MENU_GUARD_SCRIPT;
  return s;
}

mirel::WindowOptions splash_window_options(bool dark) {
  mirel::WindowOptions o;
  o.label = std::string(kSplashLabel);
  o.url = std::string(kSplashUrl);
  o.title = "Dravik";
  o.width = 480;
  o.height = 300;
  // x and y stay unset: centred on the screen.
  o.decorations = false;
  o.resizable = false;  // a fixed-size window offers no maximise either
  o.always_on_top = false;
  o.background = dark ? CANVAS_DARK : CANVAS_LIGHT;
  o.init_scripts = {splash_init_script(dark)};
  o.browser_args = webview_browser_args();
  // Its window shows the page's canvas colour at once; the webview follows with the page.
  // In a quick start the splash goes before its page has loaded, and the main page, which
  // shares its web process, then starts as if beside no other page.
  o.reveal_on_commit = true;
  return o;
}

bool open_splash(mirel::App& app, bool dark) {
  if (auto r = app.create_window(splash_window_options(dark)); !r) {
    console_err_line("[main] 启动页创建失败(继续后台启动): {}", r.error());
    return false;
  }
  return true;
}

std::string boot_script(const json& record) {
  std::string s = "window.__dravikBoot && window.__dravikBoot(";
  s += record.dump(-1, ' ', false, json::error_handler_t::replace);
  s += ");";
  return s;
}

json splash_error_record(std::string_view failure_text) {
  json j = json::object();
  j["phase"] = "error";
  j["stage"] = "error";
  j["label"] = "启动失败";
  j["done"] = 0;
  j["total"] = 0;
  j["hint"] = std::string(failure_text);
  j["actions"] = failure_actions();
  return j;
}

json splash_retry_record(uint64_t seconds_left, uint64_t retry_after, std::string_view last_failure) {
  json j = json::object();
  j["phase"] = "retry";
  j["stage"] = "retry";
  j["label"] = fmt::format("{} 秒后自动重试", seconds_left);
  j["done"] = 0;
  j["total"] = 0;
  j["hint"] = std::string(last_failure);
  j["countdown"] = seconds_left;
  j["retryAfter"] = retry_after;
  j["actions"] = failure_actions();
  return j;
}

bool ProgressThrottle::admit(std::string_view phase, std::string_view stage, Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (has_key_ && phase == phase_ && stage == stage_) {
    auto elapsed = now > shown_ ? now - shown_ : Clock::duration::zero();
    if (elapsed < kProgressThrottle) return false;
  }
  has_key_ = true;
  phase_.assign(phase);
  stage_.assign(stage);
  shown_ = now;
  return true;
}

void splash_eval(mirel::App& app, std::string script) {
  on_main(app, [&app, script = std::move(script)]() mutable {
    if (!app.has_window(kSplashLabel)) return;
    app.eval(kSplashLabel, std::move(script));  // the result and any failure are of no interest
  });
}

void report_boot_progress(mirel::App& app, const packs::RuntimeProgress& p, ProgressThrottle& throttle,
                          ProgressThrottle::Clock::time_point now) {
  if (!throttle.admit(p.phase, p.stage, now)) return;
  splash_eval(app, boot_script(packs::progress_json(p)));
}

void report_boot_progress(mirel::App& app, const packs::RuntimeProgress& p) {
  report_boot_progress(app, p, boot_throttle(), ProgressThrottle::Clock::now());
}

void splash_show_error(mirel::App& app, std::string_view failure_text) {
  splash_eval(app, boot_script(splash_error_record(failure_text)));
}

void splash_leave(mirel::App& app) {
  on_main(app, [&app] {
    if (!app.has_window(kSplashLabel)) return;
    app.eval(kSplashLabel, std::string(SPLASH_LEAVE_SCRIPT));
    // A main-loop timer, not a sleeping thread: a close still waiting when the App ends
    // is dropped with it.
    app.post_after(kSplashCloseDelay, [&app] { close_splash(app); });
  });
}

void close_splash(mirel::App& app) {
  if (!app.has_window(kSplashLabel)) return;
  (void)app.close(kSplashLabel);  // a close request: the window-event policy decides
}

}  // namespace dravik
