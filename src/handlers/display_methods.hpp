// screen.displays and screen.cursor, and the watcher that tells the engine when the
// monitors or their geometry change.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <mirel/displays.hpp>

namespace mirel {
class App;
}

namespace dravik::handlers {

using json = nlohmann::json;

// The display objects of screen.displays, primary first, the others in enumeration
// order. work_area answers the desktop's work area of a monitor rectangle (physical).
json display_objects(const std::vector<mirel::Monitor>& monitors, const std::optional<mirel::Monitor>& primary,
                     const std::function<std::optional<mirel::PhysRect>(const mirel::PhysRect&)>& work_area);
// The pointer in logical pixels of the first monitor that holds it (unscaled when none).
json cursor_point(const mirel::PointerPos& p, const std::vector<mirel::Monitor>& monitors);

// "name|WxH@x,y|sf1.500", and the sorted signatures joined with ";".
std::string display_signature(const mirel::Monitor& m);
std::string topology_snapshot(const std::vector<mirel::Monitor>& monitors);

// Looks at the monitors every `period` and reports changes: a change log line and two
// topology frames (added/removed/metrics-changed by the count, then metrics-changed).
// The first look only records a baseline. Its thread is joined when it is destroyed.
class DisplayWatcher {
 public:
  // The listing; nothing when the watcher is stopping (the answer never came).
  using Source = std::function<std::optional<std::expected<std::vector<mirel::Monitor>, std::string>>(std::stop_token)>;
  using Emit = std::function<void(const json& frame)>;  // errors are the callee's to drop
  // Throws std::system_error when the thread cannot start.
  DisplayWatcher(Source source, Emit emit, std::chrono::milliseconds period = std::chrono::seconds(3));
  ~DisplayWatcher();
  DisplayWatcher(const DisplayWatcher&) = delete;
  DisplayWatcher& operator=(const DisplayWatcher&) = delete;

 private:
  void run(std::stop_token st);
  Source source_;
  Emit emit_;
  std::chrono::milliseconds period_;
  std::jthread thread_;
};

// The production source: the listing made on the main thread, waited for here, given
// up when the watcher stops.
DisplayWatcher::Source main_thread_monitor_source(mirel::App& app, mirel::Displays& displays);

}  // namespace dravik::handlers
