/*
 * Runs the shutdown as one coroutine on the workers, hopping to the main thread for window work
 * and sleeping between steps. Atomic flags in the shared state admit a single run and show how far
 * an installer hand-off has come. Each wait is a bounded number of passes, so neither a window
 * that stays open nor a stalled installer can prolong them indefinitely.
 */
#include "handlers/exit_chain.hpp"

#include <mirel/app.hpp>

#include "core/shell_state.hpp"
#include "core/shell_log.hpp"

namespace dravik::handlers {

namespace {

json app_cb(std::string_view event) {
  return json{{"t", "cb"}, {"id", "app"}, {"event", event}, {"args", json::array()}};
}

asio::awaitable<std::vector<std::string>> window_list(mirel::App& app) {
  co_return co_await on_main(app, [&app] { return app.window_labels(); });
}

}  // namespace

void request_graceful_exit(std::shared_ptr<HandlerContext> ctx) {
  // exchange lets exactly one of several concurrent callers through.
  if (ctx->state->quit_started.exchange(true)) return;
  ctx->state->shutting_down.store(true);
  (void)app_of(*ctx);  // fatal when the handle is missing
  // Taken before ctx is moved; the coroutine then owns the context and keeps this reference good.
  HandlerContext& c = *ctx;
  spawn_detached(c, graceful_exit_chain(std::move(ctx)));
}

asio::awaitable<void> graceful_exit_chain(std::shared_ptr<HandlerContext> ctx) {
  mirel::App& app = app_of(*ctx);
  const HandlerTimings& t = ctx->timings;
  console_line("[handlers] 优雅退出链启动");
  if (ctx->bridge) (void)send_frame(*ctx->bridge, app_cb("before-quit"));
  co_await sleep_for(t.after_before_quit);

  co_await on_main(app, [&app] {
    for (const auto& label : app.window_labels()) (void)app.close(label);
  });
  // Stops early once no window is left; windows still open after the last pass do not halt the
  // exit.
  for (unsigned pass = 0; pass < t.window_wait_passes; ++pass) {
    if ((co_await window_list(app)).empty()) break;
    co_await sleep_for(t.window_wait_pass);
  }

  if (ctx->bridge) (void)send_frame(*ctx->bridge, app_cb("will-quit"));
  co_await sleep_for(t.after_will_quit);

  // The exit gate: an installer hand-off that is under way gets its time.
  const auto& install_pending = ctx->state->install_pending;
  const auto& install_spawned = ctx->state->install_spawned;
  bool seen = install_pending.load();
  // Watches for a late request only when none is pending or spawned yet.
  if (!install_pending.load() && !install_spawned.load()) {
    for (unsigned pass = 0; pass < t.install_watch_passes; ++pass) {
      co_await sleep_for(t.install_watch_pass);
      if (install_pending.load()) {
        seen = true;
        break;
      }
    }
  }
  if (!seen) {
    console_line("[handlers] 退出门闸:2s 内无安装请求,直接放行");
  } else {
    if (ctx->services.installer_wait_begins) ctx->services.installer_wait_begins();
    for (unsigned pass = 0; pass < t.installer_wait_passes; ++pass) {
      // Done when the installer has been spawned or the request was withdrawn.
      if (install_spawned.load() || !install_pending.load()) break;
      co_await sleep_for(t.installer_wait_pass);
    }
    console_line("[handlers] 退出门闸:INSTALL_SPAWNED={}", install_spawned.load() ? "true" : "false");
  }
  console_line("[handlers] 退出链完成,exit(0)");
  // The loop ends, main's clean-up runs, then the process flushes and ends with _exit.
  app.quit(0);
}

}  // namespace dravik::handlers
