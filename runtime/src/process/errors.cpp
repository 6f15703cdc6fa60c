/*
 * Gives a ProcessError its display text and tells a wait that ran out of time from other failures.
 */
#include "process/errors.hpp"

#include <fmt/format.h>

namespace dravik::rt {

bool ProcessError::is_timeout() const {
  // The kind is tested first, so as<Io>() is reached only when an Io is held; timeout_error()
  // builds the matching code.
  return is<process_error::Io>() && as<process_error::Io>().error == std::errc::stream_timeout;
}

std::string ProcessError::display() const {
  using namespace process_error;
  return visit([](const Spawn& e) { return fmt::format("spawn 失败: {}", e.message); },
               [](const IdentityMismatch& e) {
                 return fmt::format("身份核对失败：pid {} 创建时间 {} ≠ 快照 {}", e.pid, e.live_created_at,
                                    e.snapshot_created_at);
               },
               [](const Io& e) { return fmt::format("io: {}", e.error.message()); },
               [](const JobObject& e) { return fmt::format("job object: {}", e.message); });
}

}  // namespace dravik::rt
