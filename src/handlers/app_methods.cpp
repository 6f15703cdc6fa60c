// app.*, protocol.register, gpu.args, nativeTheme.get, sidecar.hello and the methods
// that have no effect.
#include "handlers/app_methods.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <mirel/app.hpp>
#include <mirel/paths.hpp>

#include "core/shell_state.hpp"
#include "core/shell_log.hpp"
#include "core/startup_env.hpp"
#include "handlers/dispatch.hpp"
#include "handlers/exit_chain.hpp"
#include "handlers/params.hpp"

// POSIX leaves this declaration to the program; run_program hands the shell's environment on
// through it.
extern char** environ;

namespace dravik::handlers {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFallbackBaseUrl = "http://127.0.0.1:5199";

// Plain range checks, independent of the locale; bytes above 0x7f never count as letters.
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Expects a lower-case scheme. The port is text because url_origin compares it with the piece cut
// from the URL.
std::optional<std::string> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return std::nullopt;
}

// Takes the error number as an argument so that callers can save errno before clean-up calls
// overwrite it.
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Turns a plain function into a coroutine that never suspends, so fn should be quick. The context
// and parameters live in the coroutine frame, but fn stays in the closure: the stored Method must
// outlive its calls.
Method simple(std::function<Outcome(HandlerContext&, const json&)> fn) {
  return [fn = std::move(fn)](std::shared_ptr<HandlerContext> c, json p) -> asio::awaitable<Outcome> {
    co_return fn(*c, p);
  };
}

// Runs detached from the request, so the by-value pointer is what keeps the context alive during
// the wait.
asio::awaitable<void> restart_after_delay(std::shared_ptr<HandlerContext> c) {
  co_await sleep_for(c->timings.restart_delay);
  if (c->services.restart_application) {
    c->services.restart_application();
  } else {
    app_of(*c).quit(0);
  }
}

// Registers the running executable as the handler of `protocol`: a desktop entry, made
// the default for the scheme with xdg-mime. Runs on the blocking pool.
void register_protocol(HandlerContext& c, const std::string& protocol) {
  // The name goes into a file name, a MimeType line and a program argument; this check keeps out
  // slashes, semicolons and line breaks.
  if (!valid_scheme_name(protocol)) {
    console_err_line("[handlers] 深链协议注册失败: 协议名无效: {}", protocol);
    return;
  }
  auto exe = ctx_exe_path(c);
  if (!exe) return;
  auto entry = protocol_desktop_entry(protocol, *exe);
  if (!entry) {
    console_err_line("[handlers] 深链协议注册失败: {}: 可执行文件路径无法写入桌面文件", protocol);
    return;
  }
  std::expected<fs::path, std::string> dir =
      c.services.applications_dir ? c.services.applications_dir() : mirel::paths::local_data_root();
  // A supplied folder is used as it is; just the default data root gets the subfolder appended.
  if (dir && !c.services.applications_dir) *dir /= "applications";
  if (!dir) {
    console_err_line("[handlers] 深链协议注册失败: {}: {}", protocol, dir.error());
    return;
  }
  std::error_code ec;
  // The error is not looked at here: if the folder is missing, the write below fails and logs the
  // reason.
  fs::create_directories(*dir, ec);
  const std::string file = protocol_desktop_file_name(protocol);
  if (auto w = write_file_atomically(*dir / file, *entry); !w) {
    console_err_line("[handlers] 深链协议注册失败: {}: {}", protocol, w.error());
    return;
  }
  // Comes after the write because xdg-mime is given the entry's bare file name, which must already
  // be there to be found.
  auto rc = run_program({c.services.xdg_mime, "default", file, "x-scheme-handler/" + protocol},
                        c.timings.helper_program_limit);
  // No value means the program did not start, was ended by a signal or ran out of time; a value is
  // its exit code.
  if (!rc || *rc != 0) {
    console_err_line("[handlers] 深链协议注册失败: {}: xdg-mime {}", protocol,
                     rc ? fmt::format("退出码 {}", *rc) : rc.error());
    return;
  }
  console_line("[handlers] 深链协议已注册: {} → {}", protocol, *exe);
}

}  // namespace

// ---- pieces ---------------------------------------------------------------------

std::string url_origin(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !ascii_alpha(url[0])) return {};
  std::string scheme = lower(url.substr(0, colon));
  for (char ch : scheme)
    if (!(ascii_alpha(ch) || ascii_digit(ch) || ch == '+' || ch == '-' || ch == '.')) return {};
  std::string_view rest = url.substr(colon + 1);
  // A URL without an authority, such as "mailto:a@b", has an opaque origin, written as the word
  // null.
  if (rest.substr(0, 2) != "//") return "null";
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Cuts at the last '@', so an earlier one inside the user part is dropped with it.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return "null";
  std::string host, port;
  // An IPv6 host contains colons itself, so the port is looked for after the bracket: "[::1]:5199"
  // gives host "[::1]" and port "5199".
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() == ':') port = std::string(after.substr(1));
  } else {
    auto pc = authority.rfind(':');
    host = lower(authority.substr(0, pc));
    if (pc != std::string_view::npos) port = std::string(authority.substr(pc + 1));
  }
  if (auto d = default_port(scheme); d && port == *d) port.clear();
  std::string out = scheme + "://" + host;
  if (!port.empty()) out += ":" + port;
  return out;
}

std::string base_url_reply(const std::optional<std::string>& url) {
  // Both a missing URL and one that url_origin rejects lead to the fallback address, so the caller
  // gets a non-empty text.
  if (!url) return std::string(kFallbackBaseUrl);
  std::string origin = url_origin(*url);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (origin.empty()) return std::string(kFallbackBaseUrl);
  return origin;
}

// A letter first, then letters, digits, '+', '-' or '.': "web+x" passes, "3d" and the empty name
// do not. Upper case is accepted unchanged.
bool valid_scheme_name(std::string_view s) {
  if (s.empty() || !ascii_alpha(s[0])) return false;
  for (char c : s)
    if (!(ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.')) return false;
  return true;
}

bool is_static_scheme(std::string_view s) { return s == "ra-rezed" || s == "voice-recorder"; }

// The name depends on the scheme alone, so registering a scheme again replaces its entry instead
// of adding a second.
std::string protocol_desktop_file_name(std::string_view scheme) { return fmt::format("dravik-url-{}.desktop", scheme); }

std::optional<std::string> protocol_desktop_entry(std::string_view scheme, std::string_view exe) {
  // The Exec key: the path as one quoted argument ('"', '`', '$' and '\' escaped inside
  // the quotes, '%' doubled), then the whole value escaped as a string value ('\' doubled).
  std::string quoted = "\"";
  for (char ch : exe) {
    auto u = static_cast<unsigned char>(ch);
    // A line break in the path would end the Exec line and let the remainder be read as further
    // keys, so control characters give no entry.
    if (u < 0x20 || u == 0x7f) return std::nullopt;
    if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') quoted += '\\';
    if (ch == '%') quoted += '%';
    quoted += ch;
  }
  quoted += '"';
  std::string exec;
  for (char ch : quoted) {
    // The second layer works on the output of the first: '$' in the path became "\$" and now
    // becomes "\\$", and a single backslash ends up as four.
    if (ch == '\\') exec += '\\';
    exec += ch;
  }
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName=Dravik (URL:{0})\nExec={1} %u\nNoDisplay=true\n"
      "MimeType=x-scheme-handler/{0};\n",
      scheme, exec);
}

// Writes a temporary file beside the target and renames it over the target. Both are in the same
// folder, so the rename replaces the file in one step and a reader sees either the old content or
// the complete new one.
std::expected<void, std::string> write_file_atomically(const fs::path& path, std::string_view text) {
  fs::path tmp = path;
  tmp += fmt::format(".tmp-{}", ::getpid());
  // O_TRUNC empties a leftover of the same name, and O_NOFOLLOW makes the open fail if that name
  // is a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(fmt::format("写入 {} 失败: {}", tmp.string(), os_error(errno)));
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(fmt::format("写入 {} 失败: {}", tmp.string(), os_error(err)));
    }
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    p += w;
    left -= static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("写入 {} 失败: {}", tmp.string(), os_error(err)));
  }
  // Reached after the content was flushed to disk, so the new name does not appear ahead of its
  // data.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("替换 {} 失败: {}", path.string(), os_error(err)));
  }
  return {};
}

// Blocks the calling thread until the program ends or the limit passes, so call it from the
// blocking pool. Any exit code is a value, including non-zero ones; the caller has to judge it.
std::expected<int, std::string> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty()) return std::unexpected(std::string("no program"));
  // posix_spawnp wants mutable pointers, so they point into this copy, which must stay unchanged
  // until the spawn returns.
  std::vector<std::string> args = argv;
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself; errno is not the place to look.
  if (rc != 0) return std::unexpected(fmt::format("启动失败: {}", os_error(rc)));
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::unexpected(std::string("异常结束"));
    }
    if (r < 0 && errno != EINTR) return std::unexpected(fmt::format("等待失败: {}", os_error(errno)));
    // Tested after the wait call, so a program that has just finished still reports its code. A
    // killed one is waited for as well, or it would remain a zombie.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::unexpected(std::string("超时"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string& BrowserSwitches::text_locked() {
  // The environment is read on first use and kept from then on; a reset before that means it is
  // not read at all. The caller holds m_.
  if (!text_) text_ = mirel::paths::env_text("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS").value_or("");
  return *text_;
}

std::string BrowserSwitches::text() {
  std::lock_guard g(m_);
  return text_locked();
}

// Returns the switch when it was appended, and nothing for an empty flag or a switch already
// there. The value is part of the comparison: with "--b=1" present, adding b with value 2 appends
// "--b=2" and keeps the first.
std::optional<std::string> BrowserSwitches::add(std::string_view flag, std::string_view value) {
  if (flag.empty()) return std::nullopt;
  std::string sw = value.empty() ? fmt::format("--{}", flag) : fmt::format("--{}={}", flag, value);
  std::lock_guard g(m_);
  std::string& text = text_locked();
  // Whole words only: "--disable-gpu" is not taken as present in "--disable-gpu-compositing".
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i && std::string_view(text).substr(i, j - i) == sw) return std::nullopt;
    i = j;
  }
  // With an empty text the join starts with a space, which the trim removes: "" and "--x" give
  // "--x".
  std::string joined = text + " " + sw;
  auto b = joined.find_first_not_of(" \t\r\n\v\f");
  auto e = joined.find_last_not_of(" \t\r\n\v\f");
  text = b == std::string::npos ? std::string() : joined.substr(b, e - b + 1);
  return sw;
}

void BrowserSwitches::reset(std::string text) {
  std::lock_guard g(m_);
  text_ = std::move(text);
}

// ---- the rows -------------------------------------------------------------------

void add_app_methods(MethodTable& t) {
  // One shared method replies null for these names, so a caller sees success rather than an
  // unknown method.
  auto nothing = simple([](HandlerContext&, const json&) -> Outcome { return json(nullptr); });
  for (const char* name : {"app.hide", "app.show", "tray.destroy", "shell.beep"}) t.add(name, nothing);

  t.add("app.quit", [](std::shared_ptr<HandlerContext> c, json params) -> asio::awaitable<Outcome> {
    (void)params;  // read nothing; named and used so that its copy in the frame is handled as any other
    request_graceful_exit(std::move(c));
    co_return json(nullptr);
  });

  t.add("app.getExe", simple([](HandlerContext& c, const json&) -> Outcome {
          auto p = ctx_exe_path(c);
          if (!p) return std::unexpected(p.error());
          return json(*p);
        }));

  t.add("app.baseUrl", [](std::shared_ptr<HandlerContext> c, json params) -> asio::awaitable<Outcome> {
    (void)params;  // read nothing; named and used so that its copy in the frame is handled as any other
    mirel::App& app = app_of(*c);
    // The window is queried on the main thread. A missing window and an unreadable URL both come
    // back as nothing, which base_url_reply turns into the fallback.
    auto url = co_await on_main(app, [&app]() -> std::optional<std::string> {
      if (!app.has_window("main")) return std::nullopt;
      auto u = app.url("main");
      if (!u) return std::nullopt;
      return *u;
    });
    co_return json(base_url_reply(url));
  });

  t.add("nativeTheme.get", [](std::shared_ptr<HandlerContext> c, json params) -> asio::awaitable<Outcome> {
    (void)params;  // read nothing; named and used so that its copy in the frame is handled as any other
    std::function<bool()> light_fn = system_light_theme;
    if (c->services.system_light_theme) light_fn = c->services.system_light_theme;
    asio::thread_pool& pool = pool_of(*c).blocking_pool();
    // Capturing light_fn by reference works because it sits in this coroutine's frame, which waits
    // here for the pool.
    auto light = co_await run_blocking(pool, [&light_fn] { return light_fn(); });
    // No answer from the pool counts as not light, so the reply is then dark.
    co_return reply_object("shouldUseDarkColors", !(light && *light));
  });

  t.add("sidecar.hello", [](std::shared_ptr<HandlerContext> c, json params) -> asio::awaitable<Outcome> {
    (void)params;  // read nothing; named and used so that its copy in the frame is handled as any other
    c->state->engine_ready.store(true);
    mirel::App& app = app_of(*c);
    co_await on_main(app, [&app] {
      if (!app.has_window("main")) return;
      (void)app.show("main");
      (void)app.set_focus("main");
    });
    bool adopted;
    {
      // The look and the deferred mark share one lock, so code that adds "main" under it cannot
      // slip in between and miss the mark.
      std::lock_guard g(c->bridge->engine_windows_lock);
      adopted = c->bridge->engine_windows.contains("main");
      if (!adopted) c->state->splash_leave_deferred.store(true);
    }
    // Done after the lock is released, so the windows lock is not held during the call.
    if (adopted) ctx_leave_splash(*c, app);
    co_return reply_object("ok", true);
  });

  t.add("app.relaunch", [](std::shared_ptr<HandlerContext> c, json p) -> asio::awaitable<Outcome> {
    if (const json* args = param(p, "args"); args && args->is_array() && !args->empty())
      console_line("[handlers] app.relaunch 附带 args（{}）在 Mirel 重启语义下忽略", args->dump());
    (void)app_of(*c);
    // Set before the delay begins, so code that checks the flag already sees a shutdown while the
    // restart is pending.
    c->state->shutting_down.store(true);
    HandlerContext& ctx = *c;
    // The task gets its own copy of the pointer, and the reply goes back without waiting for the
    // restart.
    spawn_detached(ctx, restart_after_delay(c));
    co_return json(nullptr);
  });

  t.add("app.setProtocol", [](std::shared_ptr<HandlerContext> c, json p) -> asio::awaitable<Outcome> {
    std::string protocol = text_or(p, "protocol");
    // An empty or missing name is answered with null, and so is a failed registration: its reason
    // appears in the log, not in the reply.
    if (protocol.empty()) co_return json(nullptr);
    IoPool& pool = pool_of(*c);
    (void)co_await run_blocking(pool.blocking_pool(), [&c, &protocol] { register_protocol(*c, protocol); });
    co_return json(nullptr);
  });

  // Registers nothing: a scheme outside the static table is logged, and the reply is null in both
  // cases.
  t.add("protocol.register", simple([](HandlerContext&, const json& p) -> Outcome {
          std::string scheme = text_or(p, "scheme");
          if (!is_static_scheme(scheme))
            console_line("[handlers] protocol.register({}) — 静态表外 scheme 暂不热注册(SHIM-GAPS)", scheme);
          return json(nullptr);
        }));

  t.add("gpu.args", simple([](HandlerContext& c, const json& p) -> Outcome {
          // Logs newly added switches; a repeated one or an empty flag passes silently.
          if (auto sw = c.browser_switches.add(text_or(p, "flag"), text_or(p, "value")))
            console_line("[handlers] gpu.args += {}", *sw);
          return json(nullptr);
        }));
}

}  // namespace dravik::handlers
