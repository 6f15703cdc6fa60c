#include "handlers/dispatch.hpp"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mirel/app.hpp>
#include <mirel/paths.hpp>

#include "app/shell_log.hpp"
#include "app/startup_env.hpp"
#include "packs/runtime_dirs.hpp"
#include "packs/runtime_pointer.hpp"

namespace dravik::handlers {

namespace {

std::mutex ctx_mu;
std::shared_ptr<HandlerContext> installed;

}  // namespace

void install_handler_context(std::shared_ptr<HandlerContext> ctx) {
  std::lock_guard g(ctx_mu);
  installed = std::move(ctx);
}

std::shared_ptr<HandlerContext> handler_context() {
  std::lock_guard g(ctx_mu);
  if (!installed) fatal("Bridge 未初始化");
  return installed;
}

mirel::App& app_of(HandlerContext& c) {
  if (c.app) return *c.app;
  if (!c.bridge) fatal("Bridge 未初始化");
  return app_handle(*c.bridge);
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

void spawn_detached(HandlerContext& c, asio::awaitable<void> task) {
  IoPool& pool = c.pool ? *c.pool : io_pool();
  pool.spawn(std::move(task));
}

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
  if (rows_.contains(name)) fatal(fmt::format("method {} added twice", name));
  rows_.emplace(std::move(name), std::move(m));
}

const Method* MethodTable::find(std::string_view name) const {
  auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : &it->second;
}

const MethodTable& method_table() {
  static const MethodTable table = [] {
    MethodTable t;
    add_app_methods(t);
    add_runtime_methods(t);
    add_window_methods(t);
    add_eval_methods(t);
    add_tab_methods(t);
    add_menu_methods(t);
    add_tray_methods(t);
    add_notify_methods(t);
    add_shell_ops(t);
    return t;
  }();
  return table;
}

asio::awaitable<Outcome> dispatch(std::shared_ptr<HandlerContext> ctx, std::string method, json params) {
  const Method* m = method_table().find(method);
  if (!m) {
    console_line("[handlers] 未覆盖 cmd: {}(SHIM-GAPS)", method);
    co_return std::unexpected(fmt::format("unknown bridge command: {}", method));
  }
  co_return co_await (*m)(std::move(ctx), std::move(params));
}

asio::awaitable<Outcome> handle_bridge_command(std::string method, json params) {
  co_return co_await dispatch(handler_context(), std::move(method), std::move(params));
}

}  // namespace dravik::handlers
