// A later start of the program, as the running instance sees it: "--quit" starts
// the graceful exit; any other start brings the main window forward and tells the
// engine about the arguments and working folder it came with.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <mirel/app.hpp>

namespace dravik {

// ---- hooks ---------------------------------------------------------------------
// The lifecycle code reaches the engine link and the request dispatcher through
// these hooks, which main fills once and hands to the hand-off and the power monitor.

// Queues one frame for the connected engine without blocking.
using SendFrameHook = std::function<std::expected<void, std::string>(const nlohmann::json& frame)>;
// The dispatcher of engine requests: a method name and its parameters in, a value or
// an error text out.
using BridgeCommandHook =
    std::function<std::expected<nlohmann::json, std::string>(const std::string& method, const nlohmann::json& params)>;
// Runs a task off the calling thread without waiting for it.
using SpawnHook = std::function<void(std::function<void()>)>;

struct SecondInstanceHooks {
  SendFrameHook send_frame;
  BridgeCommandHook bridge_command;
  // Unset: the task runs on the calling thread.
  SpawnHook spawn;
};

// Sends through the hook; "sidecar 未连接" when it is unset.
std::expected<void, std::string> send_frame_through_hook(const SecondInstanceHooks& hooks,
                                                         const nlohmann::json& frame);
// Calls the dispatcher; an error text when it is unset.
std::expected<nlohmann::json, std::string> call_bridge_command(const SecondInstanceHooks& hooks,
                                                               const std::string& method,
                                                               const nlohmann::json& params);

// The dispatcher to use until the real one is in place: "app.quit" calls
// request_exit the first time only (the exit runs once per process); every other
// method fails.
BridgeCommandHook default_bridge_command_hook(std::function<void()> request_exit);

// ---- the hand-off --------------------------------------------------------------

// What the hand-off does with the main window; each call's error is ignored.
struct MainWindowOps {
  std::function<bool()> exists;
  std::function<std::expected<void, std::string>()> unminimize;
  std::function<std::expected<void, std::string>()> show;
  std::function<std::expected<void, std::string>()> focus;
};

// The cb frame {"t":"cb","id":"app","event":"second-instance","args":[{}, argv, cwd]}.
nlohmann::json second_instance_frame(const std::vector<std::string>& argv, const std::string& cwd);

// Runs on the main thread for each forwarded start.
void on_second_instance(mirel::App& app, const SecondInstanceHooks& hooks, const std::vector<std::string>& argv,
                        const std::string& cwd);
// The same, with the main window reached through ops.
void handle_second_instance(const SecondInstanceHooks& hooks, const MainWindowOps& ops,
                            const std::vector<std::string>& argv, const std::string& cwd);

// The quit task: one "app.quit" call of the dispatcher; its outcome is dropped.
void quit_from_second_instance(const SecondInstanceHooks& hooks);

}  // namespace dravik
