#include "core/shell_log.hpp"

#include "common/timestamp.hpp"

#include "core/product.hpp"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <exception>
#include <mutex>

#include <mirel/paths.hpp>

#include "common/io.hpp"

namespace dravik {

std::string bounded_log_text(std::string_view msg, size_t limit) {
  if (msg.size() <= limit) return std::string(msg);
  size_t cut = limit;
  // Back to the start of a UTF-8 sequence, so the line stays valid text.
  while (cut > 0 && (static_cast<unsigned char>(msg[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}…(另有 {} 字节未记录)", msg.substr(0, cut), msg.size() - cut);
}

namespace {

std::recursive_mutex out_lock, err_lock;

void line_to(int fd, std::recursive_mutex& m, std::string_view msg) {
  std::string line = bounded_log_text(msg);
  line.push_back('\n');
  std::lock_guard g(m);
  (void)rt::write_all(fd, line);  // nowhere to report a failure to log
}

}  // namespace

void console_line(std::string_view msg) { line_to(STDOUT_FILENO, out_lock, msg); }
void console_err_line(std::string_view msg) { line_to(STDERR_FILENO, err_lock, msg); }

std::optional<std::filesystem::path> shell_log_path() {
  namespace fs = std::filesystem;
  if (const char* v = std::getenv("DRAVIK_SHELL_LOG_FILE")) {
    fs::path p(v);
    if (p.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(p.parent_path(), ec);
    }
    return p;
  }
  auto base = mirel::paths::local_data_dir(kIdentifier);
  if (!base) return std::nullopt;
  fs::path dir = *base / "logs";
  if (!mirel::paths::ensure_own_private_dir(*base) || !mirel::paths::ensure_own_private_dir(dir)) return std::nullopt;
  return dir / "shell.log";
}

std::string utc_seconds_text(std::time_t t) {
  if (t < 0) t = 0;
  long long days = t / 86400, secs = t % 86400;
  const auto [y, m, d] = rt::civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
}

void shell_log(std::string_view msg) {
  auto path = shell_log_path();
  if (!path) return;
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = "[" + utc_seconds_text(std::time(nullptr)) + "] ";
  line.append(bounded_log_text(msg));
  line.push_back('\n');
  (void)rt::write_all(fd, line);  // nowhere to report a failure to log
  ::close(fd);
}

std::string panic_payload_text(std::exception_ptr ep) {
  if (!ep) return "<非字符串 panic payload>";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "<非字符串 panic payload>";
  }
}

void fatal(std::string_view msg, std::source_location loc) {
  std::string place = fmt::format("{}:{}:{}", loc.file_name(), loc.line(), loc.column());
  shell_log(fmt::format("PANIC {} | at {}", msg, place));
  console_err_line(fmt::format("fatal error at {}: {}", place, msg));
  std::abort();
}

namespace {
// What the handlers chain to; installed once, read from the handlers themselves.
std::terminate_handler previous_terminate = nullptr;
struct sigaction previous_actions[32];
const int crash_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

void on_terminate() {
  static std::atomic<bool> entered{false};
  if (!entered.exchange(true)) {
    std::string msg = panic_payload_text(std::current_exception());
    shell_log(fmt::format("PANIC {} | at {}", msg, "<uncaught exception>"));
  }
  if (previous_terminate) previous_terminate();
  std::abort();
}

// shell.log, opened once at start so a crash signal can still reach it: no path lookup,
// no allocation, no locale in the handler. A plain atomic of its own, not a member of the
// shell's state: the signal handler has no other way to reach it.
std::atomic<int> crash_log_fd{-1};

// "[YYYY-MM-DDTHH:MM:SSZ] " into out (24 bytes), from integers alone: safe in a handler.
void signal_safe_stamp(char* out) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  long long t = ts.tv_sec < 0 ? 0 : static_cast<long long>(ts.tv_sec);
  long long days = t / 86400, secs = t % 86400;
  const auto [y, m, d] = rt::civil_from_days(days);
  auto put = [&out](int at, long long v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) out[at + i] = static_cast<char>('0' + v % 10);
  };
  out[0] = '[';
  put(1, y % 10000, 4);
  out[5] = '-';
  put(6, m, 2);
  out[8] = '-';
  put(9, d, 2);
  out[11] = 'T';
  put(12, secs / 3600, 2);
  out[14] = ':';
  put(15, secs / 60 % 60, 2);
  out[17] = ':';
  put(18, secs % 60, 2);
  out[20] = 'Z';
  out[21] = ']';
  out[22] = ' ';
  out[23] = '\0';
}

void on_crash_signal(int sig) {
  // Only async-signal-safe work: the time stamp from integers, one write to the
  // descriptor opened at start, then the previous action.
  int fd = crash_log_fd.load();
  if (fd >= 0) {
    static const char kText[] = "PANIC fatal signal | at <signal>\n";
    char line[24 + sizeof kText];
    signal_safe_stamp(line);
    std::memcpy(line + 23, kText, sizeof kText);
    (void)!::write(fd, line, 23 + sizeof kText - 1);
  }
  sigaction(sig, &previous_actions[sig], nullptr);
  raise(sig);
}
}  // namespace

void install_panic_logger() {
  if (crash_log_fd.load() < 0) {
    if (auto path = shell_log_path()) {
      int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) crash_log_fd.store(fd);
    }
  }
  previous_terminate = std::set_terminate(on_terminate);
  for (int s : crash_signals) {
    struct sigaction sa {};
    sa.sa_handler = on_crash_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    sigaction(s, &sa, &previous_actions[s]);
  }
}

}  // namespace dravik
