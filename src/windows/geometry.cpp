/*
 * Clamps lengths arriving from the engine and turns physical readings into logical ones.
 */
#include "windows/geometry.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace dravik {

std::expected<double, std::string> engine_length(std::string_view key, double v, Extent kind) {
  // Tested before the clamp, which would return NaN unchanged and turn infinity into a limit.
  if (!std::isfinite(v)) return std::unexpected(fmt::format("{} 不是有限数值", key));
  const double lo = kind == Extent::Size ? 0 : -kMaxLogicalPixels;
  return std::clamp(v, lo, kMaxLogicalPixels);
}

nlohmann::json logical(double physical, double scale) {
  if (!std::isfinite(scale) || scale <= 0) scale = 1;
  double v = physical / scale;
  if (!std::isfinite(v)) return nullptr;
  return v;
}

}  // namespace dravik
