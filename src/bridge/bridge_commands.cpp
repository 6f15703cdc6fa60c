/*
 * Answers the commands that pages call on the shell, each through a completion callback. The
 * dispatcher matches the name, checks the arguments and rejects bad ones on the spot, then either
 * finishes inline or starts a coroutine on the pool for work that waits. Engine traffic is handed
 * to the bridge's send and invoke functions, while folder dialogs and folder opening run on the
 * blocking pool. The splash buttons talk to the boot sequence through a retry flag in the shared
 * state.
 */
#include "bridge/bridge_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <mirel/paths.hpp>

#include "core/shell_log.hpp"
#include "packs/runtime_download.hpp"

namespace dravik {

namespace fs = std::filesystem;

namespace {

// The formatted text converts to a JSON string, so the page's promise rejects with plain text and
// not with an object.
json arg_error(std::string_view cmd, std::string_view key, std::string_view what) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, what);
}

// The argument `key` of the call when it is a JSON value of the wanted kind.
std::expected<std::string, json> string_arg(const CommandCall& c, const char* key) {
  // Both tests must come before the lookup: args is null for a call without arguments, and
  // operator[] on a const json with a missing key is undefined behavior. A key that is present but
  // null passes here and fails the type test.
  if (!c.args.is_object() || !c.args.contains(key))
    return std::unexpected(arg_error(c.cmd, key, "missing required key"));
  const json& v = c.args[key];
  if (!v.is_string()) return std::unexpected(arg_error(c.cmd, key, "expected a string"));
  return v.get<std::string>();
}

std::expected<json, json> array_arg(const CommandCall& c, const char* key) {
  if (!c.args.is_object() || !c.args.contains(key))
    return std::unexpected(arg_error(c.cmd, key, "missing required key"));
  const json& v = c.args[key];
  if (!v.is_array()) return std::unexpected(arg_error(c.cmd, key, "expected an array"));
  return v;
}

json text_error(std::string_view s) { return json(std::string(s)); }

void spawn(IoPool& pool, asio::awaitable<void> task) {
  asio::co_spawn(pool.executor(), std::move(task), report_task_failure);
}

}  // namespace

int console_level_number(std::string_view level) {
  if (level == "info") return 1;
  if (level == "warning") return 2;
  if (level == "error") return 3;
  return 0;
}

// Returns nothing when the caller is accepted, otherwise the error text. Id "a1" passes only from
// the window "dravik-notify-a1"; an empty id or one of 81 characters fails before the label is
// compared.
std::optional<std::string> check_notification_sender(std::string_view label, std::string_view id) {
  bool ok = !id.empty() && id.size() <= 80;
  for (char c : id) {
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  }
  if (!ok) return std::string("通知 ID 无效");
  if (label != fmt::format("dravik-notify-{}", id)) return std::string("通知窗与 ID 不匹配");
  return std::nullopt;
}

std::expected<void, std::string> record_pack_dir(const fs::path& runtime_dir, const std::string& dir) {
  return packs::write_runtime_source_pack_dir(runtime_dir, dir);
}

// Must not be called on the main thread: the dialog is posted there, and blocking that thread on
// the future would keep the posted task from ever running.
std::optional<fs::path> pick_offline_pack_dir(mirel::App& app) {
  auto chosen = std::make_shared<std::promise<std::optional<std::string>>>();
  auto answer = chosen->get_future();
  app.post([&app, chosen] {
    app.pick_folder("选择运行时离线包目录（内含 runtime-node / runtime-app 的 .tar.xz 包）",
                    [chosen](std::optional<std::string> dir) { chosen->set_value(std::move(dir)); });
  });
  // A main loop that ends before the user answers drops the callback: nothing chosen.
  try {
    if (auto dir = answer.get()) return fs::path(*dir);
  } catch (const std::future_error&) {
  }
  return std::nullopt;
}

asio::awaitable<std::expected<json, std::string>> splash_pick_packs(Bridge& b, asio::thread_pool& pool) {
  // The result has two layers: the outer error means the blocking task failed, while an empty
  // inner optional means the user cancelled. Cancelling changes neither the file nor the retry
  // flag.
  auto picked = co_await run_blocking(pool, [&b] { return b.hooks.pick_offline_pack_dir(); });
  if (!picked) co_return std::unexpected(picked.error());
  if (!*picked) co_return json{{"ok", false}, {"canceled", true}};
  // The path becomes valid UTF-8 text here because it goes into JSON, and nlohmann's default dump
  // throws on invalid bytes.
  const std::string dir = mirel::paths::lossy_utf8((*picked)->native());

  auto rd = b.hooks.runtime_dir();
  if (!rd) co_return std::unexpected(rd.error());
  if (auto w = record_pack_dir(*rd, dir); !w) co_return std::unexpected(w.error());
  console_line("[main] splash: 离线包目录 = {}", dir);
  // Raised only after the folder has been recorded, so a retry triggered by this flag finds the
  // new choice on disk. A failed write requests no retry.
  b.state->boot_retry_requested.store(true);
  co_return json{{"ok", true}, {"dir", dir}};
}

// True means the name was recognized, even if the call was rejected; the outcome itself travels
// through done. On false, done has not been called. Started tasks hold their own shared_ptr to the
// bridge but only a reference to the pool, so the pool must outlive them.
bool run_webview_command(const std::shared_ptr<Bridge>& bp, IoPool& pool, CommandCall c, CommandDone done) {
  Bridge& b = *bp;
  const std::string& cmd = c.cmd;

  if (cmd == "ipc_send" || cmd == "ipc_invoke") {
    auto channel = string_arg(c, "channel");
    if (!channel) return done(std::unexpected(channel.error())), true;
    auto args = array_arg(c, "args");
    if (!args) return done(std::unexpected(args.error())), true;
    if (cmd == "ipc_send") {
      // Captures nothing and takes everything as parameters, which are kept in the coroutine's
      // frame. Captures would live in this local lambda object, which is gone once the function
      // returns while the task may still run.
      auto task = [](std::shared_ptr<Bridge> b, std::string origin, std::string channel, json args,
                     CommandDone done) -> asio::awaitable<void> {
        (void)send_frame(*b, frame_send(channel, std::move(args), origin));  // a failure is not reported
        done(json(nullptr));
        co_return;
      };
      spawn(pool, task(bp, std::move(c.webview_label), std::move(*channel), std::move(*args), std::move(done)));
    } else {
      auto task = [](std::shared_ptr<Bridge> b, std::string origin, std::string channel, json args,
                     CommandDone done) -> asio::awaitable<void> {
        done(co_await route_invoke(*b, std::move(origin), std::move(channel), std::move(args)));
      };
      spawn(pool, task(bp, std::move(c.webview_label), std::move(*channel), std::move(*args), std::move(done)));
    }
    return true;
  }

  if (cmd == "renderer_console") {
    auto level = string_arg(c, "level");
    if (!level) return done(std::unexpected(level.error())), true;
    auto text = string_arg(c, "text");
    if (!text) return done(std::unexpected(text.error())), true;
    // Level "warning" with text "x" yields [{}, 2, "x", 0, ""]; the last two places are fixed
    // fillers. The send result is ignored, so logging from a page never rejects for want of an
    // engine.
    json args = json::array({json::object(), console_level_number(*level), std::move(*text), 0, ""});
    (void)send_frame(b, frame_wincb(c.webview_label, "console-message", std::move(args)));
    done(json(nullptr));
    return true;
  }

  if (cmd == "splash_open_logs") {
    auto path = shell_log_path();
    // A bare file name has no parent folder to open, so it is reported like a missing log path.
    if (!path || !path->has_parent_path()) return done(std::unexpected(text_error("日志目录不可用"))), true;
    auto task = [](std::shared_ptr<Bridge> b, IoPool& pool, fs::path dir, CommandDone done) -> asio::awaitable<void> {
      auto r = co_await run_blocking(pool.blocking_pool(), [&b, &dir] { return b->hooks.open_path(dir); });
      // First the failure of the blocking task itself, then the launcher's own error inside the
      // result.
      if (!r) done(std::unexpected(text_error(r.error())));
      else if (!*r) done(std::unexpected(text_error(r->error())));
      else done(json(nullptr));
    };
    spawn(pool, task(bp, pool, path->parent_path(), std::move(done)));
    return true;
  }

  if (cmd == "splash_pick_packs") {
    auto task = [](std::shared_ptr<Bridge> b, IoPool& pool, CommandDone done) -> asio::awaitable<void> {
      auto r = co_await splash_pick_packs(*b, pool.blocking_pool());
      if (r) done(std::move(*r));
      else done(std::unexpected(text_error(r.error())));
    };
    spawn(pool, task(bp, pool, std::move(done)));
    return true;
  }

  if (cmd == "splash_exit") {
    shell_log("exit request from splash");
    app_handle(b).quit(0);
    done(json(nullptr));
    return true;
  }

  if (cmd == "splash_retry") {
    console_line("[main] splash: 手动重试");
    // Only sets a flag, so pressing the button again while it is still set has no further effect.
    b.state->boot_retry_requested.exchange(true);
    done(json(nullptr));
    return true;
  }

  if (cmd == "splash_minimize") {
    mirel::App& app = app_handle(b);
    // The splash window may already be gone; the command then does nothing and still resolves.
    if (app.has_window("splash")) (void)app.minimize("splash");
    done(json(nullptr));
    return true;
  }

  if (cmd == "notification_click" || cmd == "notification_close") {
    // A webview embedded in another window carries a label different from its host's and is
    // refused, so the window label checked below is the caller's own.
    if (c.webview_label != c.window_label) {
      return done(std::unexpected(text_error(fmt::format("command {} must be called from a webview window", cmd)))),
             true;
    }
    auto id = string_arg(c, "id");
    if (!id) return done(std::unexpected(id.error())), true;
    if (auto bad = check_notification_sender(c.window_label, *id)) return done(std::unexpected(text_error(*bad))), true;
    const bool click = cmd == "notification_click";
    auto closed = app_handle(b).close(c.window_label);
    // A click is still reported to the engine when the window fails to close, because the user's
    // action counts anyway. A failed "close" rejects here, before any frame claims that the window
    // closed.
    if (!closed && !click) return done(std::unexpected(text_error(closed.error()))), true;
    auto sent = send_frame(b, frame_cb(*id, click ? "click" : "close", json::array()));
    if (!sent) return done(std::unexpected(text_error(sent.error()))), true;
    done(json(nullptr));
    return true;
  }

  return false;
}

}  // namespace dravik
