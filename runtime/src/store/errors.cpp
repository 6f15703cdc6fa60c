/*
 * Turns the error case that a StoreError holds into one line of text, by visiting it with one
 * formatter per case and filling in that case's fields.
 */
#include "store/errors.hpp"

#include <fmt/format.h>

namespace dravik::rt {

std::string StoreError::display() const {
  using namespace store_error;
  // The SQLite result code is not part of the text; only its message is.
  return visit(
      [](const Sqlite& e) { return fmt::format("sqlite: {}", e.message); },
      [](const Json& e) { return fmt::format("json: {}", e.message); },
      [](const SeqGap& e) {
        return fmt::format("事件流 {} seq 不连续：期望 {}，收到 {}", e.stream_id, e.expected, e.got);
      },
      [](const TerminalState& e) {
        // Both states appear under their own names, such as WaitingApproval, not as the stored
        // text waiting_approval.
        return fmt::format("run {} 已处终态 {}，拒绝翻转到 {}", e.run_id, run_state_name(e.from), run_state_name(e.to));
      },
      [](const NotFound& e) { return fmt::format("找不到 {}", e.what); },
      [](const LeaseHeld& e) { return fmt::format("路径 {} 的活动租约被他人持有", e.path); },
      [](const TransferDuplicate& e) {
        return fmt::format("交接 dedup_key {} 已有活跃记录（防重复注入）", e.dedup_key);
      },
      [](const SchemaTooNew& e) {
        return fmt::format("runtime.sqlite user_version={} 高于内核支持 {}（旧内核拒绝写新库）", e.found, e.supported);
      });
}

}  // namespace dravik::rt
