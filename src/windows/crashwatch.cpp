/*
 * Decides whether a failed webview is reloaded, rebuilt or left alone. recovery_budget applies the
 * rules to one mark, while CrashMarks adds the clock, the lock and the lookup by label.
 * page_loaded stores the load time that the next budget call uses up.
 */
#include "windows/crashwatch.hpp"

#include <chrono>

namespace dravik {

std::string_view decision_name(RecoveryDecision d) {
  switch (d) {
    case RecoveryDecision::Stop:
      return "Stop";
    case RecoveryDecision::SkipCooldown:
      return "SkipCooldown";
    case RecoveryDecision::Reload:
      return "Reload";
    case RecoveryDecision::Rebuild:
      return "Rebuild";
  }
  return "Stop";
}

RecoveryDecision recovery_budget(CrashMark& mark, uint64_t now_ms, bool browser_exited) {
  // The clock is read before the lock is taken, so a stored time can be later than now_ms; that
  // counts as 0 elapsed rather than wrapping around.
  auto since = [now_ms](uint64_t t) { return now_ms > t ? now_ms - t : 0; };
  // A load at 10000 and a failure at 40000 start a new row; a failure at 39999 does not.
  if (mark.last_load_ms && since(*mark.last_load_ms) >= kRecoveryRowResetMs) {
    mark.recoveries = 0;
    mark.last_recovery_ms.reset();
  }
  // Each load counts for one failure only, so repeated failures without a load cannot reset the
  // row.
  mark.last_load_ms.reset();
  if (mark.recoveries >= kRecoveriesInARow) return RecoveryDecision::Stop;
  // A skipped attempt changes neither count nor time: after a grant at 1000, a failure at 4000 is
  // skipped and one at 6000 is granted.
  if (mark.last_recovery_ms && since(*mark.last_recovery_ms) < kRecoveryCooldownMs)
    return RecoveryDecision::SkipCooldown;
  mark.recoveries += 1;
  mark.last_recovery_ms = now_ms;
  return browser_exited ? RecoveryDecision::Rebuild : RecoveryDecision::Reload;
}

CrashMarks::CrashMarks(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) {
    auto start = std::chrono::steady_clock::now();
    clock_ = [start] {
      auto d = std::chrono::steady_clock::now() - start;
      return d.count() < 0 ? 0
                           : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
  }
}

RecoveryDecision CrashMarks::budget(const std::string& label, bool browser_exited) {
  uint64_t now = clock_();
  std::lock_guard g(m_);
  return recovery_budget(marks_[label], now, browser_exited);
}

void CrashMarks::mark_crashed(const std::string& label) {
  std::lock_guard g(m_);
  marks_[label].crashed = true;
}

bool CrashMarks::page_loaded(const std::string& label) {
  uint64_t now = clock_();
  std::lock_guard g(m_);
  auto it = marks_.find(label);
  if (it == marks_.end()) return false;
  bool was = it->second.crashed;
  it->second.crashed = false;
  it->second.last_load_ms = now;
  return was;
}

bool CrashMarks::crashed(const std::string& label) const {
  std::lock_guard g(m_);
  auto it = marks_.find(label);
  return it != marks_.end() && it->second.crashed;
}

void CrashMarks::set_rebuilding(const std::string& label, bool on) {
  std::lock_guard g(m_);
  // Only switching on creates a mark; switching off an unknown label adds nothing.
  if (on) marks_[label].rebuilding = true;
  else if (auto it = marks_.find(label); it != marks_.end()) it->second.rebuilding = false;
}

bool CrashMarks::take_rebuilding(const std::string& label) {
  std::lock_guard g(m_);
  auto it = marks_.find(label);
  if (it == marks_.end() || !it->second.rebuilding) return false;
  it->second.rebuilding = false;
  return true;
}

std::optional<CrashMark> CrashMarks::mark(const std::string& label) const {
  std::lock_guard g(m_);
  auto it = marks_.find(label);
  if (it == marks_.end()) return std::nullopt;
  return it->second;
}

}  // namespace dravik
