// Bounds reports: the engine hears a window's geometry and state once per burst of
// moves and resizes. The first change schedules a report 300 ms later; changes within
// that time ride along; the report reads the window when it is sent.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace dravik {

class BoundsReports {
 public:
  static constexpr std::chrono::milliseconds kDelay{300};
  // Runs the task after the delay (on the thread the reader needs).
  using Timer = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
  // The state object of a window: nothing when it is gone or cannot be read.
  using Reader = std::function<std::optional<nlohmann::json>(const std::string& label)>;
  using Sender = std::function<void(const nlohmann::json& frame)>;

  BoundsReports(Timer timer, Reader read, Sender send);
  // Any thread.
  void schedule(const std::string& label);

 private:
  void report(const std::string& label);
  Timer timer_;
  Reader read_;
  Sender send_;
  std::mutex m_;
  std::set<std::string, std::less<>> pending_;
};

}  // namespace dravik
