/*
 * Turns suspend, resume, lock and unlock events into callback frames and passes them to a send
 * hook. run_power_monitor blocks its thread while the monitor runs, naming and sending each event
 * from the callback. PowerMonitorThread gives that loop a thread and a monitor that another thread
 * can stop.
 */
#include "app/power_monitor.hpp"

#include <nlohmann/json.hpp>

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

void send_power_event(const SendFrameHook& send, std::string_view name) {
  nlohmann::json frame = {{"t", "cb"}, {"id", "powerMonitor"}, {"event", name}, {"args", nlohmann::json::array()}};
  // An unset hook drops the event silently.
  if (send) (void)send(frame);
}

void run_power_monitor(mirel::power::Monitor& monitor, const SendFrameHook& send) {
  auto r = monitor.run([&send](mirel::power::Event e) { send_power_event(send, power_event_name(e)); });
  if (!r) console_err_line("[power] 消息窗创建失败(电源事件不可用): {}", r.error());
}

void power_monitor_thread(const SendFrameHook& send) {
  mirel::power::Monitor monitor;
  run_power_monitor(monitor, send);
}

PowerMonitorThread::PowerMonitorThread(SendFrameHook send)
    : thread_([this, send = std::move(send)] { run_power_monitor(monitor_, send); }) {}

PowerMonitorThread::~PowerMonitorThread() {
  monitor_.stop();  // before run() has started, run() returns at once
  // The join has to finish before the members go, because the thread is still using monitor_.
  thread_.join();
}

}  // namespace dravik
