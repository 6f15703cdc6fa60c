// Window and tab geometry from the engine: every size, position and bound it sends is
// brought into range here before it reaches the window system. GTK warns above 32767
// pixels and a web process grows without bound for huge surfaces; a non-finite number
// has no integer value at all.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dravik {

// The largest logical size or distance from the origin the shell passes on.
inline constexpr double kMaxLogicalPixels = 16384;

enum class Extent {
  Size,      // width, height, minimum sizes: 0 .. 16384
  Position,  // x, y: -16384 .. 16384
};

// A number from the engine, clamped to the range of its kind; an error text naming the
// key when it is not finite.
std::expected<double, std::string> engine_length(std::string_view key, double v, Extent kind);

// A logical reading for the engine: the physical value divided by the scale factor (1
// when the factor is not a usable number); null when the result is not finite.
nlohmann::json logical(double physical, double scale);

}  // namespace dravik
