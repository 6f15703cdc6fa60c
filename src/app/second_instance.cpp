#include "app/second_instance.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "core/shell_log.hpp"

namespace dravik {
namespace {

std::mutex hooks_mu;
SendFrameHook send_hook;
BridgeCommandHook command_hook;
SpawnHook spawn_hook;

template <class T>
T copy_hook(const T& h) {
  std::lock_guard g(hooks_mu);
  return h;
}

void spawn(std::function<void()> task) {
  if (auto s = copy_hook(spawn_hook)) {
    s(std::move(task));
    return;
  }
  std::thread(std::move(task)).detach();
}

}  // namespace

void install_send_frame_hook(SendFrameHook hook) {
  std::lock_guard g(hooks_mu);
  send_hook = std::move(hook);
}
void install_bridge_command_hook(BridgeCommandHook hook) {
  std::lock_guard g(hooks_mu);
  command_hook = std::move(hook);
}
void install_spawn_hook(SpawnHook hook) {
  std::lock_guard g(hooks_mu);
  spawn_hook = std::move(hook);
}

std::expected<void, std::string> send_frame_through_hook(const nlohmann::json& frame) {
  auto h = copy_hook(send_hook);
  if (!h) return std::unexpected(std::string("sidecar 未连接"));
  return h(frame);
}

std::expected<nlohmann::json, std::string> call_bridge_command(const std::string& method,
                                                               const nlohmann::json& params) {
  auto h = copy_hook(command_hook);
  if (!h) return std::unexpected(fmt::format("{}: no request dispatcher installed", method));
  return h(method, params);
}

BridgeCommandHook default_bridge_command_hook(std::function<void()> request_exit) {
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [once, request_exit = std::move(request_exit)](
             const std::string& method, const nlohmann::json&) -> std::expected<nlohmann::json, std::string> {
    if (method != "app.quit") return std::unexpected(fmt::format("unknown method {}", method));
    if (!once->exchange(true) && request_exit) request_exit();
    return nlohmann::json(nullptr);
  };
}

nlohmann::json second_instance_frame(const std::vector<std::string>& argv, const std::string& cwd) {
  return {{"t", "cb"},
          {"id", "app"},
          {"event", "second-instance"},
          {"args", nlohmann::json::array({nlohmann::json::object(), argv, cwd})}};
}

void quit_from_second_instance() { (void)call_bridge_command("app.quit", nlohmann::json::object()); }

void handle_second_instance(const MainWindowOps& ops, const std::vector<std::string>& argv, const std::string& cwd) {
  for (const auto& a : argv)
    if (a == "--quit") {
      console_line("[main] second-instance --quit → 优雅退出链");
      shell_log("quit request received from second instance");
      spawn(quit_from_second_instance);
      return;
    }
  if (ops.exists && ops.exists()) {
    if (ops.unminimize) (void)ops.unminimize();
    if (ops.show) (void)ops.show();
    if (ops.focus) (void)ops.focus();
  }
  (void)send_frame_through_hook(second_instance_frame(argv, cwd));
}

void on_second_instance(mirel::App& app, const std::vector<std::string>& argv, const std::string& cwd) {
  MainWindowOps ops{
      [&app] { return app.has_window("main"); },
      [&app] { return app.unminimize("main"); },
      [&app] { return app.show("main"); },
      [&app] { return app.set_focus("main"); },
  };
  handle_second_instance(ops, argv, cwd);
}

}  // namespace dravik
