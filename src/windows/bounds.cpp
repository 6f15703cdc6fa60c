/*
 * Merges bursts of window changes: a label stays in pending_ from the first change until its
 * report begins.
 */
#include "windows/bounds.hpp"

namespace dravik {

BoundsReports::BoundsReports(Timer timer, Reader read, Sender send)
    : timer_(std::move(timer)), read_(std::move(read)), send_(std::move(send)) {}

void BoundsReports::schedule(const std::string& label) {
  {
    std::lock_guard g(m_);
    if (!pending_.insert(label).second) return;  // a report is on its way
  }
  timer_(kDelay, [this, label] { report(label); });
}

void BoundsReports::report(const std::string& label) {
  {
    std::lock_guard g(m_);
    // Removed before the window is read, so a change during the read schedules another report.
    pending_.erase(label);
  }
  auto state = read_(label);
  if (!state) return;
  send_(nlohmann::json{
      {"t", "wincb"}, {"label", label}, {"event", "bounds"}, {"args", nlohmann::json::array({std::move(*state)})}});
}

}  // namespace dravik
