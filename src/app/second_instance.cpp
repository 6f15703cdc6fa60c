/*
 * Reacts to the arguments and working folder of a later start. on_second_instance wraps the app's
 * main window in a set of callbacks, and handle_second_instance then either passes "app.quit" to
 * the command dispatcher or raises the window and sends the engine a frame. Unset hooks give an
 * error text or skip their step, and the hand-off drops these outcomes.
 */
#include "app/second_instance.hpp"

#include <atomic>
#include <memory>

#include "core/shell_log.hpp"

namespace dravik {
std::expected<void, std::string> send_frame_through_hook(const SecondInstanceHooks& hooks,
                                                         const nlohmann::json& frame) {
  if (!hooks.send_frame) return std::unexpected(std::string("sidecar 未连接"));
  return hooks.send_frame(frame);
}

std::expected<nlohmann::json, std::string> call_bridge_command(const SecondInstanceHooks& hooks,
                                                               const std::string& method,
                                                               const nlohmann::json& params) {
  if (!hooks.bridge_command) return std::unexpected(fmt::format("{}: no request dispatcher installed", method));
  return hooks.bridge_command(method, params);
}

BridgeCommandHook default_bridge_command_hook(std::function<void()> request_exit) {
  // The flag is shared because a std::function may be copied: all copies of the hook then see the
  // same first call.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [once, request_exit = std::move(request_exit)](
             const std::string& method, const nlohmann::json&) -> std::expected<nlohmann::json, std::string> {
    if (method != "app.quit") return std::unexpected(fmt::format("unknown method {}", method));
    // exchange returns the old value, so of several concurrent calls just one sees false and
    // requests the exit. The others still get null, a success.
    if (!once->exchange(true) && request_exit) request_exit();
    return nlohmann::json(nullptr);
  };
}

nlohmann::json second_instance_frame(const std::vector<std::string>& argv, const std::string& cwd) {
  // argv stays one nested array: {"app", "x"} started in "/tmp" gives args [{}, ["app", "x"],
  // "/tmp"].
  return {{"t", "cb"},
          {"id", "app"},
          {"event", "second-instance"},
          {"args", nlohmann::json::array({nlohmann::json::object(), argv, cwd})}};
}

void quit_from_second_instance(const SecondInstanceHooks& hooks) {
  (void)call_bridge_command(hooks, "app.quit", nlohmann::json::object());
}

void handle_second_instance(const SecondInstanceHooks& hooks, const MainWindowOps& ops,
                            const std::vector<std::string>& argv, const std::string& cwd) {
  for (const auto& a : argv)
    if (a == "--quit") {
      console_line("[main] second-instance --quit → 优雅退出链");
      shell_log("quit request received from second instance");
      // Copies the hooks, since a spawned task may run after this call has returned.
      std::function<void()> task = [hooks] { quit_from_second_instance(hooks); };
      if (hooks.spawn) hooks.spawn(std::move(task));
      else task();
      return;
    }
  // The steps don't depend on each other's success, and the frame below is sent even when there is
  // no main window.
  if (ops.exists && ops.exists()) {
    if (ops.unminimize) (void)ops.unminimize();
    if (ops.show) (void)ops.show();
    if (ops.focus) (void)ops.focus();
  }
  (void)send_frame_through_hook(hooks, second_instance_frame(argv, cwd));
}

void on_second_instance(mirel::App& app, const SecondInstanceHooks& hooks, const std::vector<std::string>& argv,
                        const std::string& cwd) {
  MainWindowOps ops{
      [&app] { return app.has_window("main"); },
      [&app] { return app.unminimize("main"); },
      [&app] { return app.show("main"); },
      [&app] { return app.set_focus("main"); },
  };
  handle_second_instance(hooks, ops, argv, cwd);
}

}  // namespace dravik
