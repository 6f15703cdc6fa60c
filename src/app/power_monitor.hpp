// The power monitor: tells the engine when this user's session is locked or
// unlocked and when the machine suspends or resumes, as cb frames with the id
// "powerMonitor". Fire-and-forget: events while no engine is connected are lost.
#pragma once

#include <string_view>
#include <thread>

#include <mirel/power.hpp>

#include "app/second_instance.hpp"

namespace dravik {

// "suspend", "resume", "lock-screen", "unlock-screen".
std::string_view power_event_name(mirel::power::Event e);

// Sends {"t":"cb","id":"powerMonitor","event":name,"args":[]} through `send`; the
// outcome is dropped.
void send_power_event(const SendFrameHook& send, std::string_view name);

// Runs the monitor on this thread until it stops, sending each event. When the
// system bus cannot be used, writes "[power] 消息窗创建失败(电源事件不可用): {error}" to
// standard error and returns; the shell runs on without power events.
void run_power_monitor(mirel::power::Monitor& monitor, const SendFrameHook& send);

// The body of the power monitor's thread: a monitor of its own, run until the bus is
// unavailable.
void power_monitor_thread(const SendFrameHook& send);

// The power monitor's thread, started once at start-up. It runs until the bus goes
// away or the owner is destroyed: the destructor stops the monitor and joins.
class PowerMonitorThread {
 public:
  explicit PowerMonitorThread(SendFrameHook send);
  ~PowerMonitorThread();
  PowerMonitorThread(const PowerMonitorThread&) = delete;
  PowerMonitorThread& operator=(const PowerMonitorThread&) = delete;

 private:
  mirel::power::Monitor monitor_;
  std::thread thread_;
};

}  // namespace dravik
