#include "app/power_monitor.hpp"

#include <nlohmann/json.hpp>

#include "app/second_instance.hpp"
#include "core/shell_log.hpp"

namespace dravik {

std::string_view power_event_name(mirel::power::Event e) {
  switch (e) {
    case mirel::power::Event::Suspend:
      return "suspend";
    case mirel::power::Event::Resume:
      return "resume";
    case mirel::power::Event::LockScreen:
      return "lock-screen";
    case mirel::power::Event::UnlockScreen:
      return "unlock-screen";
  }
  return "";
}

void send_power_event(std::string_view name) {
  nlohmann::json frame = {{"t", "cb"}, {"id", "powerMonitor"}, {"event", name}, {"args", nlohmann::json::array()}};
  (void)send_frame_through_hook(frame);
}

void run_power_monitor(mirel::power::Monitor& monitor) {
  auto r = monitor.run([](mirel::power::Event e) { send_power_event(power_event_name(e)); });
  if (!r) console_err_line("[power] 消息窗创建失败(电源事件不可用): {}", r.error());
}

void power_monitor_thread() {
  mirel::power::Monitor monitor;
  run_power_monitor(monitor);
}

}  // namespace dravik
