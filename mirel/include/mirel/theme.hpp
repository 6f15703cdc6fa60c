// The desktop's light/dark preference.
#pragma once
#include <optional>

namespace mirel {
// true: the desktop prefers a light look; false: dark; nothing: it could not be read.
// Asks the settings portal (org.freedesktop.appearance color-scheme), then GSettings
// (org.gnome.desktop.interface color-scheme), each with a short time-out.
std::optional<bool> system_prefers_light();
}  // namespace mirel
