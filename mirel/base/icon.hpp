// The default window icon: the application's PNG at the system's icon size.
#pragma once

#include <string_view>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "base/glib_ptr.hpp"

namespace mirel::detail {

// The icon size used when the system reports none (a size below 1).
inline constexpr int kFallbackIconSize = 32;

// The PNG scaled to a square of `system_size` pixels (kFallbackIconSize when below 1),
// keeping its aspect ratio inside the square. Nothing when the bytes are empty or do
// not decode as an image: the windows then keep the desktop's icon.
GObjectPtr<GdkPixbuf> window_icon(std::string_view png, int system_size);

}  // namespace mirel::detail
