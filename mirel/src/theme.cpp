/*
 * Reads the light or dark preference from the settings portal over D-Bus and, when that gives no
 * clear answer, from GSettings. The calls are synchronous, so the caller's thread blocks while
 * they run. Each source returns nullopt for "no answer", which is what passes the question on.
 */
#include <mirel/theme.hpp>

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstdint>
#include <cstring>

namespace mirel {
namespace {

std::optional<bool> from_portal() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return std::nullopt;
  }
  // Waits at most 500 ms, and NO_AUTO_START keeps the call from launching a portal that isn't
  // running.
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &err);
  g_object_unref(bus);
  if (!r) {
    g_clear_error(&err);
    return std::nullopt;
  }
  std::optional<bool> out;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  // Read wraps the value in one more variant.
  while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  // Scheme 0 or an unknown value leaves out empty, so GSettings is asked next.
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    uint32_t scheme = g_variant_get_uint32(v);  // 0 none, 1 prefer dark, 2 prefer light
    if (scheme == 1) out = false;
    if (scheme == 2) out = true;
  }
  if (v) g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

std::optional<bool> from_gsettings() {
  // Without a real settings store GSettings answers its defaults: that is no answer.
  GSettingsBackend* backend = g_settings_backend_get_default();
  bool memory = backend && std::strcmp(G_OBJECT_TYPE_NAME(backend), "GMemorySettingsBackend") == 0;
  if (backend) g_object_unref(backend);
  if (memory) return std::nullopt;
  GSettingsSchemaSource* src = g_settings_schema_source_get_default();
  if (!src) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(src, "org.gnome.desktop.interface", TRUE);
  if (!schema) return std::nullopt;
  std::optional<bool> out;
  // GSettings aborts the process on a missing schema or key, so both are looked up before
  // g_settings_new and the read.
  if (g_settings_schema_has_key(schema, "color-scheme")) {
    GSettings* s = g_settings_new("org.gnome.desktop.interface");
    gchar* v = g_settings_get_string(s, "color-scheme");
    // Any value but "prefer-dark" counts as light, so "default" gives true here, while the
    // portal's 0 gives no answer.
    out = std::strcmp(v, "prefer-dark") != 0;
    g_free(v);
    g_object_unref(s);
  }
  g_settings_schema_unref(schema);
  return out;
}

}  // namespace

std::optional<bool> system_prefers_light() {
  // Tests whether the portal answered, not what it said: a dark preference (false) is returned
  // from here too.
  if (auto p = from_portal()) return p;
  return from_gsettings();
}

}  // namespace mirel
