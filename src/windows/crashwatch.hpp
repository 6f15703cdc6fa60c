// Crash marks of the webviews and the budget of automatic recoveries: three in a row, at
// least 5 s apart; a page that stays loaded for 30 s earns a new row.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace dravik {

struct CrashMark {
  std::optional<uint64_t> last_recovery_ms;  // the last automatic recovery granted
  std::optional<uint64_t> last_load_ms;      // the last finished load since the previous crash
  uint32_t recoveries = 0;                   // recoveries granted in a row
  bool crashed = false;                      // failed and not loaded since
  bool rebuilding = false;                   // the window is being rebuilt: its destruction is expected
};

enum class RecoveryDecision { Stop, SkipCooldown, Reload, Rebuild };
std::string_view decision_name(RecoveryDecision d);

inline constexpr uint64_t kRecoveryCooldownMs = 5000;
inline constexpr uint64_t kRecoveryRowResetMs = 30000;
inline constexpr uint32_t kRecoveriesInARow = 3;

// The budget's answer for one failure at `now_ms`, updating the mark.
RecoveryDecision recovery_budget(CrashMark& mark, uint64_t now_ms, bool browser_exited);

// The marks by webview label, behind one lock held only for one lookup or update.
class CrashMarks {
 public:
  // Milliseconds since the watch started (monotonic).
  using Clock = std::function<uint64_t()>;
  explicit CrashMarks(Clock clock = {});

  uint64_t now() const { return clock_(); }
  RecoveryDecision budget(const std::string& label, bool browser_exited);
  void mark_crashed(const std::string& label);
  // A finished page load: true when the label was marked crashed (the mark is cleared).
  bool page_loaded(const std::string& label);
  bool crashed(const std::string& label) const;
  void set_rebuilding(const std::string& label, bool on);
  // Takes and clears the rebuilding flag: true when it was set.
  bool take_rebuilding(const std::string& label);
  std::optional<CrashMark> mark(const std::string& label) const;

 private:
  Clock clock_;
  mutable std::mutex m_;
  std::map<std::string, CrashMark, std::less<>> marks_;
};

}  // namespace dravik
