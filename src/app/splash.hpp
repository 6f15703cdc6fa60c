// The start-up splash: its window, the scripts put into it, the status records sent to
// its page, and the way it leaves. Every operation may be called from any thread; the
// window work itself always runs on the main thread. None reports an error: a missing
// splash window makes them do nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <mirel/app.hpp>

#include "packs/runtime_progress.hpp"
#include "windows/ctx_menu_guard.hpp"

namespace dravik {

inline constexpr std::string_view kSplashLabel = "splash";
inline constexpr std::string_view kSplashUrl = "splash.html";
inline constexpr mirel::Rgba CANVAS_LIGHT{0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr mirel::Rgba CANVAS_DARK{0x1C, 0x1D, 0x21, 0xFF};

inline constexpr std::string_view SPLASH_LEAVE_SCRIPT = "window.__dravikLeave && window.__dravikLeave();";
// Same phase and stage within this span: the later record is dropped.
inline constexpr std::chrono::milliseconds kProgressThrottle{150};
// Lets the page's 200 ms fade finish before the window goes.
inline constexpr std::chrono::milliseconds kSplashCloseDelay{220};

// "window.__dravikTheme = \"dark\";\n" + the context-menu guard.
std::string splash_init_script(bool dark);
mirel::WindowOptions splash_window_options(bool dark);
// Creates the splash window (main thread). On failure writes
// "[main] 启动页创建失败(继续后台启动): {}" to standard error and returns false;
// start-up goes on without a splash.
bool open_splash(mirel::App& app, bool dark);

// "window.__dravikBoot && window.__dravikBoot(" + compact JSON + ");"
std::string boot_script(const nlohmann::json& record);
// The failure record: phase/stage "error", label "启动失败", the text as hint, the actions.
nlohmann::json splash_error_record(std::string_view failure_text);
// One second of the retry countdown: label "{n} 秒后自动重试", the last failure as hint.
nlohmann::json splash_retry_record(uint64_t seconds_left, uint64_t retry_after, std::string_view last_failure);

// The rate limit of progress records: a record whose phase and stage equal the last
// shown one's is dropped (for good) when it comes less than kProgressThrottle after it.
// Times are on a monotonic clock; a time earlier than the stored one counts as none
// elapsed. Thread-safe.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  bool admit(std::string_view phase, std::string_view stage, Clock::time_point now);

 private:
  std::mutex mu_;
  bool has_key_ = false;
  std::string phase_, stage_;
  Clock::time_point shown_{};
};

// Evaluates the script in the splash webview when that window exists; else nothing.
void splash_eval(mirel::App& app, std::string script);
// The progress sink of the runtime preparation: throttles, then shows the record.
void report_boot_progress(mirel::App& app, const packs::RuntimeProgress& p);
// The same with a throttle and a time of the caller's (the sink above uses a
// process-wide throttle and the monotonic clock).
void report_boot_progress(mirel::App& app, const packs::RuntimeProgress& p, ProgressThrottle& throttle,
                          ProgressThrottle::Clock::time_point now);
void splash_show_error(mirel::App& app, std::string_view failure_text);
// Fades the splash out and asks it to close kSplashCloseDelay later (a main-loop timer
// of the App); returns at once.
void splash_leave(mirel::App& app);
// The delayed close (main thread): asks the splash to close if it still exists.
void close_splash(mirel::App& app);

}  // namespace dravik
