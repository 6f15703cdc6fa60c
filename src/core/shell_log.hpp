// Console lines and shell.log: the shell's two logs, and the fatal-error path.
#pragma once

#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <ctime>

#include <fmt/format.h>

namespace dravik {

// Log lines are cut at this many bytes (a page title or an engine's argument can be
// megabytes long); the cut line says how many bytes were left out.
inline constexpr size_t kLogLineMax = 8192;
// msg itself when it fits, else its first bytes (at most limit, ending on a whole UTF-8
// character) and "…(另有 N 字节未记录)".
std::string bounded_log_text(std::string_view msg, size_t limit = kLogLineMax);

// One call, one line: the message and "\n" leave in a single write, so lines from
// several threads (or processes sharing the stream) never tear. Errors are dropped.
void console_line(std::string_view msg);
void console_err_line(std::string_view msg);

template <class... A>
void console_line(fmt::format_string<A...> f, A&&... a) {
  console_line(std::string_view(fmt::format(f, std::forward<A>(a)...)));
}
template <class... A>
void console_err_line(fmt::format_string<A...> f, A&&... a) {
  console_err_line(std::string_view(fmt::format(f, std::forward<A>(a)...)));
}

// DRAVIK_SHELL_LOG_FILE when present (even empty), else <local data>/logs/shell.log.
// Creates the parent folders; none when the default folder can't be made.
std::optional<std::filesystem::path> shell_log_path();

// Appends "[YYYY-MM-DDTHH:MM:SSZ] msg\n" with one write; never fails the caller.
void shell_log(std::string_view msg);

// "YYYY-MM-DDTHH:MM:SSZ" by the proleptic Gregorian calendar; times before 1970 count as 0.
std::string utc_seconds_text(std::time_t t);

// A broken invariant: writes "PANIC {msg} | at {file}:{line}:{column}" to shell.log,
// reports on standard error and aborts.
[[noreturn]] void fatal(std::string_view msg, std::source_location loc = std::source_location::current());

// Installs the fatal-error logger for uncaught exceptions (std::terminate) and for
// crashing signals, keeping the previous handlers behind it.
// Opens shell.log once, kept open (close-on-exec), so the crash-signal handler can
// write its line without looking anything up.
void install_panic_logger();

// The text of a fatal error's payload: the exception's message when it has one.
std::string panic_payload_text(std::exception_ptr ep);

}  // namespace dravik
