// The product's compiled-in names: what the data folders and the desktop know it by.
#pragma once

namespace dravik {

inline constexpr const char* kProductName = "Dravik";
inline constexpr const char* kVersion = DRAVIK_VERSION;  // the build's project version
inline constexpr const char* kIdentifier = "com.norquel.dravik-kelm";

}  // namespace dravik
