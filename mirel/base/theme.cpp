/*
 * Finds out whether the desktop prefers a light look: true for light, false for dark, empty when
 * no source can tell. system_prefers_light() asks the desktop portal over D-Bus first and turns to
 * GSettings only when the portal gives no preference. Both calls are synchronous, so the caller
 * waits for them.
 */
#include <mirel/theme.hpp>

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstdint>
#include <cstring>

#include "base/glib_ptr.hpp"

namespace mirel {
namespace detail {
// Lets GRef hold a GSettingsSchema, which has its own reference functions because it is not a
// GObject.
template <>
struct RefTraits<GSettingsSchema> {
  static void ref(GSettingsSchema* p) { g_settings_schema_ref(p); }
  static void unref(GSettingsSchema* p) { g_settings_schema_unref(p); }
};
}  // namespace detail

namespace {

std::optional<bool> from_portal() {
  detail::GErrorPtr err;
  auto bus = detail::adopt_object(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
  if (!bus) return std::nullopt;
  // The call neither starts a portal that is not running nor waits longer than 500 ms for its
  // answer.
  auto r = detail::GVariantPtr::adopt(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, err.out()));
  if (!r) return std::nullopt;
  std::optional<bool> out;
  GVariant* first = nullptr;
  g_variant_get(r.get(), "(v)", &first);
  auto v = detail::GVariantPtr::adopt(first);
  // Read wraps the value in one more variant.
  while (v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_VARIANT))
    v = detail::GVariantPtr::adopt(g_variant_get_variant(v.get()));
  if (v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT32)) {
    uint32_t scheme = g_variant_get_uint32(v.get());  // 0 none, 1 prefer dark, 2 prefer light
    // Any other value leaves out empty, so 0 sends the caller on to GSettings.
    if (scheme == 1) out = false;
    if (scheme == 2) out = true;
  }
  return out;
}

std::optional<bool> from_gsettings() {
  // Without a real settings store GSettings answers its defaults: that is no answer.
  auto backend = detail::adopt_object(g_settings_backend_get_default());
  if (backend && std::strcmp(G_OBJECT_TYPE_NAME(backend.get()), "GMemorySettingsBackend") == 0) return std::nullopt;
  GSettingsSchemaSource* src = g_settings_schema_source_get_default();  // not ours
  if (!src) return std::nullopt;
  auto schema =
      detail::GRef<GSettingsSchema>::adopt(g_settings_schema_source_lookup(src, "org.gnome.desktop.interface", TRUE));
  // Both checks must come before g_settings_new() and the read: GLib aborts the process on a
  // missing schema or key.
  if (!schema || !g_settings_schema_has_key(schema.get(), "color-scheme")) return std::nullopt;
  auto settings = detail::adopt_object(g_settings_new("org.gnome.desktop.interface"));
  detail::GCharPtr v(g_settings_get_string(settings.get(), "color-scheme"));
  // Only "prefer-dark" counts as dark; "default" gives true, just like "prefer-light".
  return std::strcmp(v.get(), "prefer-dark") != 0;
}

}  // namespace

std::optional<bool> system_prefers_light() {
  if (auto p = from_portal()) return p;
  return from_gsettings();
}

}  // namespace mirel
