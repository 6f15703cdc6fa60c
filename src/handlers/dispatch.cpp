/*
 * Routes an engine request to its handler and supplies helpers that handlers share. dispatch looks
 * the name up in a table built on first use, then awaits the handler found or answers with an
 * error. The ctx_ functions ask the context's services first and, the splash one aside, fall back
 * to the real system, so a context can replace those answers. Unknown names are logged through a
 * per-window limit whose counters sit behind one mutex.
 */
#include "handlers/dispatch.hpp"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mirel/app.hpp>
#include <mirel/paths.hpp>

#include "core/shell_log.hpp"
#include "core/startup_env.hpp"
#include "packs/runtime_dirs.hpp"
#include "packs/runtime_pointer.hpp"

namespace dravik::handlers {

mirel::App& app_of(HandlerContext& c) {
  if (c.app) return *c.app;
  return app_handle(bridge_of(c.bridge));
}

std::expected<std::filesystem::path, std::string> ctx_runtime_dir(HandlerContext& c) {
  if (c.services.runtime_dir) return c.services.runtime_dir();
  return packs::runtime_dir();
}

std::optional<std::string> ctx_env(HandlerContext& c, const char* name) {
  if (c.services.env) return c.services.env(name);
  return mirel::paths::env_text(name);
}

std::expected<std::string, std::string> ctx_exe_path(HandlerContext& c) {
  if (c.services.exe_path) return c.services.exe_path();
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
  return mirel::paths::lossy_utf8(p.native());
}

void ctx_leave_splash(HandlerContext& c, mirel::App& app) {
  if (c.services.leave_splash) c.services.leave_splash(app);
}

IoPool& pool_of(HandlerContext& c) {
  if (!c.pool) fatal("I/O pool not installed");
  return *c.pool;
}

void spawn_detached(HandlerContext& c, asio::awaitable<void> task) { pool_of(c).spawn(std::move(task)); }

// Suspends the coroutine on its own executor, so no thread is held while the time passes.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

json reply_object(std::string_view key, json value) {
  json o = json::object();
  o[std::string(key)] = std::move(value);
  return o;
}

json reply_object(std::string_view k1, json v1, std::string_view k2, json v2) {
  json o = reply_object(k1, std::move(v1));
  o[std::string(k2)] = std::move(v2);
  return o;
}

void MethodTable::add(std::string name, Method m) {
  // emplace would silently keep the first row, so the clash has to be caught before it.
  if (rows_.contains(name)) fatal(fmt::format("method {} added twice", name));
  rows_.emplace(std::move(name), std::move(m));
}

// Null for an unknown name. The pointer stays good while the table lives, because map nodes do not
// move when rows are added.
const Method* MethodTable::find(std::string_view name) const {
  auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : &it->second;
}

const MethodTable& method_table() {
  // Concurrent first callers still build one table. A name added by two areas ends the process on
  // that first call, whichever request made it.
  static const MethodTable table = [] {
    MethodTable t;
    add_app_methods(t);
    add_runtime_methods(t);
    add_window_methods(t);
    add_eval_methods(t);
    add_tab_methods(t);
    add_display_methods(t);
    add_clipboard_methods(t);
    add_shortcut_methods(t);
    add_capture_methods(t);
    add_dialog_methods(t);
    add_menu_methods(t);
    add_tray_methods(t);
    add_notify_methods(t);
    add_shell_ops(t);
    return t;
  }();
  return table;
}

namespace {

void flush_unknown(UnknownMethodLog& log) {
  size_t n = 0;
  {
    std::lock_guard g(log.m);
    // Zero when the next window has already reported the count; then no line is written.
    n = std::exchange(log.suppressed, 0);
  }
  if (n) console_line("[handlers] 1 秒内另有 {} 个未覆盖 cmd 请求未逐条记录(SHIM-GAPS)", n);
}

// With a limit of 2, five unknown requests in one window give two lines; the third starts a timer,
// the fourth and fifth only raise the count, and the summary reports 3.
void note_unknown(const std::shared_ptr<UnknownMethodLog>& log, const std::string& method,
                  const asio::any_io_executor& ex) {
  std::unique_lock g(log->m);
  auto now = std::chrono::steady_clock::now();
  if (!log->started || now - log->start >= log->window) {
    size_t n = std::exchange(log->suppressed, 0);
    log->started = true;
    log->start = now;
    log->written = 0;
    g.unlock();
    if (n) console_line("[handlers] 1 秒内另有 {} 个未覆盖 cmd 请求未逐条记录(SHIM-GAPS)", n);
    g.lock();
  }
  if (log->written < UnknownMethodLog::kLinesPerWindow) {
    ++log->written;
    g.unlock();
    console_line("[handlers] 未覆盖 cmd: {}(SHIM-GAPS)", method);
    return;
  }
  // Only the request that moves the count from 0 to 1 goes on, so a run of suppressed requests
  // starts one timer.
  if (log->suppressed++ > 0) return;
  // The first one left out: the summary follows when the window ends.
  auto when = log->start + log->window;
  g.unlock();
  // The coroutine holds its own share of the log, which therefore outlives the request that
  // started the timer.
  asio::co_spawn(
      ex,
      [log, when]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        t.expires_at(when);
        co_await t.async_wait(asio::use_awaitable);
        flush_unknown(*log);
      },
      asio::detached);
}

}  // namespace

asio::awaitable<Outcome> dispatch(std::shared_ptr<HandlerContext> ctx, std::string method, json params) {
  const Method* m = method_table().find(method);
  if (!m) {
    note_unknown(ctx->unknown_methods, method, co_await asio::this_coro::executor);
    co_return std::unexpected(fmt::format("unknown bridge command: {}", method));
  }
  co_return co_await (*m)(std::move(ctx), std::move(params));
}

}  // namespace dravik::handlers
