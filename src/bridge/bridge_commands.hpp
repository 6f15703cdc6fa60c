// The shell's own webview commands: ipc_send, ipc_invoke, renderer_console, the splash
// buttons (with the offline pack folder choice) and the notification window's reports.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mirel/app.hpp>

#include "core/io_pool.hpp"
#include "bridge/bridge.hpp"

namespace dravik {

// One call of a webview command, as the framework delivers it.
struct CommandCall {
  std::string cmd;
  json args;                  // the named-argument object (null when none)
  std::string webview_label;  // the calling webview
  std::string window_label;   // the window that hosts it
};

// Resolves (value) or rejects (error value) the page's promise; called exactly once,
// possibly from a worker thread.
using CommandDone = std::function<void(std::expected<json, json>)>;

// Runs one of the ten commands; false when the name is none of them (the framework
// then answers "Command {} not found"). An argument of the wrong type rejects before
// the command body runs.
bool run_webview_command(const std::shared_ptr<Bridge>& b, IoPool& pool, CommandCall call, CommandDone done);

// The handler to register with App::set_invoke_handler.
mirel::InvokeHandler make_invoke_handler(std::shared_ptr<Bridge> b, IoPool& pool);

// renderer_console's level number: "info" 1, "warning" 2, "error" 3, anything else 0.
int console_level_number(std::string_view level);

// The notification window's caller check: the id has 1 to 80 characters of A-Z, a-z,
// 0-9 and "-" ("通知 ID 无效"), and the caller is the window "dravik-notify-" + id
// ("通知窗与 ID 不匹配").
std::optional<std::string> check_notification_sender(std::string_view label, std::string_view id);

// splash_pick_packs: the folder dialog on the blocking pool, then "packDir" recorded in
// runtime-source.json beside the runtime directory and a retry requested.
asio::awaitable<std::expected<json, std::string>> splash_pick_packs(Bridge& b, asio::thread_pool& pool);

// Sets "packDir" in the runtime-source.json of `runtime_dir`'s parent, keeping every
// other key; the file is replaced through a temporary file. Errors:
// "运行时目录缺少父目录", "写入 runtime-source.json 失败: {}".
std::expected<void, std::string> record_pack_dir(const std::filesystem::path& runtime_dir, const std::string& dir);

// The system's folder picker for the offline pack folder; waits for the user on the
// calling (blocking) thread while the dialog runs on the main thread. Nothing when
// cancelled.
std::optional<std::filesystem::path> pick_offline_pack_dir(mirel::App& app);

}  // namespace dravik
