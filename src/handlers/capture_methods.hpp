// screen.capture: every display as a PNG, primary first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <mirel/displays.hpp>

namespace dravik::handlers {

// Standard Base64 with "=" padding.
std::string base64_encode(std::string_view bytes);

struct CaptureTarget {
  mirel::Monitor monitor;
  bool primary = false;
};
// Primary first, then by x, then by y; ties keep their order.
std::vector<CaptureTarget> capture_order(const std::vector<mirel::Monitor>& monitors,
                                         const std::optional<mirel::Monitor>& primary);

}  // namespace dravik::handlers
