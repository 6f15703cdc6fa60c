// The power monitor: tells the engine when this user's session is locked or
// unlocked and when the machine suspends or resumes, as cb frames with the id
// "powerMonitor". Fire-and-forget: events while no engine is connected are lost.
#pragma once

#include <string_view>

#include <mirel/power.hpp>

namespace dravik {

// "suspend", "resume", "lock-screen", "unlock-screen".
std::string_view power_event_name(mirel::power::Event e);

// Sends {"t":"cb","id":"powerMonitor","event":name,"args":[]}; the outcome is dropped.
void send_power_event(std::string_view name);

// Runs the monitor on this thread until it stops, sending each event. When the
// system bus cannot be used, writes "[power] 消息窗创建失败(电源事件不可用): {error}" to
// standard error and returns; the shell runs on without power events.
void run_power_monitor(mirel::power::Monitor& monitor);

// The body of the power monitor's thread, started once at start-up; it lasts as long
// as the process unless the bus is unavailable.
void power_monitor_thread();

}  // namespace dravik
