// An image in memory: what the tray's decoder yields and screen capture produces.
#pragma once

#include <cstdint>
#include <string>

namespace mirel {

// 8-bit RGBA pixels, rows top to bottom, width * height * 4 bytes.
struct Image {
  uint32_t width = 0, height = 0;
  std::string rgba;
};

}  // namespace mirel
