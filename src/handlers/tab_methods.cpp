// webview.create and webview.method: tabs inside the engine's windows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <mirel/app.hpp>
#include <mirel/tabs.hpp>

#include "core/shell_log.hpp"
#include "core/startup_env.hpp"
#include "core/sync.hpp"
#include "common/json_limits.hpp"
#include "handlers/dispatch.hpp"
#include "handlers/eval_methods.hpp"
#include "handlers/params.hpp"
#include "windows/geometry.hpp"
#include "windows/winman.hpp"

namespace dravik::handlers {

namespace {

// A loopback port free at this moment: bound, listened on, read and closed again.
std::expected<uint16_t, std::string> free_loopback_port() {
  // The error number is passed in rather than read here, so a caller can save errno before another
  // call changes it.
  auto os = [](int err) { return fmt::format("{} (os error {})", std::strerror(err), err); };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  // Port 0 in the bind lets the system choose a port. getsockname then overwrites `a` with the
  // chosen one, which is where the result is read from.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // close may itself set errno, so the failing call's value is saved first.
    int err = errno;
    ::close(fd);
    return std::unexpected(os(err));
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// Writes an optional text for the log: None when absent, otherwise quoted with backslashes and
// quotes escaped. For example, a"b becomes Some("a\"b"). Other characters, control characters
// included, pass through unchanged.
std::string debug_option(const std::optional<std::string>& s) {
  if (!s) return "None";
  std::string out = "Some(\"";
  for (char ch : *s) {
    if (ch == '\\' || ch == '"') out += '\\';
    out += ch;
  }
  return out + "\")";
}

mirel::Tabs& tabs_of(HandlerContext& c) {
  if (!c.tabs) fatal("标签页未就绪");
  return *c.tabs;
}

// The tab's place from "bounds", brought into range (defaults 0, 0, 800 x 600).
std::expected<void, std::string> read_tab_bounds(const json& b, mirel::TabOptions& o) {
  // One row per field: its JSON name, its default, the kind of range it must fit and the option it
  // fills. `out` points into the caller's options, so the loop writes there directly.
  struct Key {
    const char* name;
    double def;
    Extent kind;
    double* out;
  };
  const Key keys[] = {{"x", 0, Extent::Position, &o.x},
                      {"y", 0, Extent::Position, &o.y},
                      {"width", 800, Extent::Size, &o.width},
                      {"height", 600, Extent::Size, &o.height}};
  for (const Key& k : keys) {
    // Defaults pass through the same range step as given values. The first refused value ends the
    // loop with the earlier fields already written, so after an error the options must not be
    // used.
    auto v = engine_length(k.name, number_param(b, k.name).value_or(k.def), k.kind);
    if (!v) return std::unexpected(v.error());
    *k.out = *v;
  }
  return {};
}

std::shared_ptr<WindowManager> winman_of(HandlerContext& c) {
  if (!c.winman) fatal("窗口管理未就绪");
  return c.winman;
}

asio::awaitable<Outcome> webview_create(std::shared_ptr<HandlerContext> c, json p) {
  std::string parent = text_or(p, "parent", "main");
  auto label = text_param(p, "label");
  if (!label) co_return std::unexpected(std::string("webview.create 缺 label"));
  // The tab's full name joins label and host: label "docs" in "main" gives "docs--main". The
  // engine's tab, its events and the window manager's record all use this key, while the reply
  // also returns the bare label as baseLabel.
  const std::string key = fmt::format("{}--{}", *label, parent);
  auto data_dir = text_param(p, "dataDir");
  bool ignore_cert = flag_off(p, "ignoreCert");
  const json* bounds = param(p, "bounds");
  // Bounds that are missing or not an object become an empty object, so each field takes its
  // default.
  json b = bounds && bounds->is_object() ? *bounds : json::object();
  auto visible = optional_flag(p, "visible");

  auto port = free_loopback_port();
  if (!port) co_return std::unexpected(port.error());
  // The same port number goes into the browser arguments, the window manager's record and the
  // reply's cdpPort, so the three must stay in step.
  std::string args = tab_browser_args(*port);
  if (ignore_cert) args += " --ignore-certificate-errors";

  mirel::TabOptions o;
  o.label = key;
  o.host = parent;
  // Bounds are checked before the main thread is asked for anything, so a bad number leaves no tab
  // behind.
  if (auto r = read_tab_bounds(b, o); !r) co_return std::unexpected(r.error());
  o.data_dir = data_dir;
  o.ignore_cert = ignore_cert;
  o.browser_args = args;

  // The hooks are handed to the tab, so they hold the window manager weakly: a tab does not keep
  // it alive, and events that come after it has gone are dropped.
  std::weak_ptr<WindowManager> ww = winman_of(*c);
  mirel::TabHooks hooks;
  auto emit = [ww, key](std::string_view event, json a) {
    if (auto wm = ww.lock()) wm->emit_webview_event(key, event, std::move(a));
  };
  // The arguments start with an empty object and the URL comes second, so a listener must read it
  // from the second place. The title event has the same shape.
  hooks.on_navigate = [emit](const std::string& url) { emit("did-navigate", json::array({json::object(), url})); };
  hooks.on_title = [emit](const std::string& title) {
    emit("page-title-updated", json::array({json::object(), title}));
  };
  hooks.on_new_window = [emit](const std::string& url) { emit("window-open", json::array({{{"url", url}}})); };
  hooks.on_load_finished = [emit] { emit("did-finish-load", json::array()); };

  mirel::App& app = app_of(*c);
  mirel::Tabs& tabs = tabs_of(*c);
  // The host check and the creation share one turn on the main thread, so other main-thread work
  // cannot close the host between them. Capturing by reference works because this coroutine stays
  // suspended, with its locals alive, until the lambda is done.
  auto made = co_await on_main(app, [&]() -> std::expected<void, std::string> {
    if (!app.has_window(parent)) return std::unexpected(fmt::format("宿主窗 {} 不存在", parent));
    if (auto r = tabs.create(o, std::move(hooks)); !r)
      return std::unexpected(fmt::format("建 tab {} 失败: {}", key, r.error()));
    // Only an explicit false hides the tab. When "visible" is absent the optional is empty, which
    // does not equal false, and the tab stays as created.
    if (visible == false) (void)tabs.set_visible(key, false);
    return {};
  });
  if (!made) co_return std::unexpected(made.error());
  // The tab is recorded only after its creation has succeeded, so a failed create leaves no entry.
  winman_of(*c)->tab_put(key, *port);
  console_line("[webman] 新建 tab {}(cdp={} dataDir={})", key, *port, debug_option(data_dir));
  json out = reply_object("label", key, "baseLabel", *label);
  out["cdpPort"] = *port;
  co_return out;
}

// "eval" and "evalAsync" of a tab, through the one evaluator of windows and tabs.
asio::awaitable<Outcome> tab_eval(std::shared_ptr<HandlerContext> c, std::string label, json p) {
  auto ev = page_evaluator(*c);
  std::string code = text_or(p, "code");
  // Any method other than "eval" takes the asynchronous path, so the caller must let through just
  // the two names. timeoutMs is read for evalAsync alone and defaults to 30000 milliseconds.
  if (text_or(p, "method") == "eval") co_return co_await ev->eval(EvalView::Tab, std::move(label), std::move(code));
  uint64_t timeout_ms = count_param(p, "timeoutMs").value_or(30000);
  co_return co_await ev->eval_async(EvalView::Tab, std::move(label), std::move(code), timeout_ms);
}

}  // namespace

void add_tab_methods(MethodTable& t) {
  t.add("webview.create", webview_create);
  t.add("webview.method", [](std::shared_ptr<HandlerContext> c, json p) -> asio::awaitable<Outcome> {
    auto wm = winman_of(*c);
    std::string method = text_or(p, "method");
    if (method == "eval" || method == "evalAsync") {
      // The given label is resolved to a tab key first, and that key serves the existence check,
      // the clean-up and the evaluation alike.
      std::string target = wm->resolve_tab_label(text_or(p, "label"));
      mirel::App& app = app_of(*c);
      mirel::Tabs& tabs = tabs_of(*c);
      bool exists = co_await on_main(app, [&] { return tabs.has(target); });
      if (!exists) {
        // The window manager may still have a record of a tab the engine no longer has. It is
        // dropped here, before the error goes back.
        wm->forget_tab(target);
        co_return std::unexpected(std::string("webview_not_found"));
      }
      co_return co_await tab_eval(c, std::move(target), std::move(p));
    }
    co_return co_await wm->webview_method(std::move(p));
  });
}

}  // namespace dravik::handlers
