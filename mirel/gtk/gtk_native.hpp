// Inside the GTK backend: the widgets behind a window of the GTK App, for the
// facilities that work on existing windows (window control, tabs). Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <mirel/app.hpp>

namespace mirel::gtk {

struct NativeWindow {
  GtkWidget* window = nullptr;    // the GtkWindow
  WebKitWebView* view = nullptr;  // its webview
};

// Nothing when `app` is not the GTK backend or has no such window.
std::optional<NativeWindow> native_window(App& app, std::string_view label);
// Runs fn with every window made from now on, once its widgets exist; false when `app`
// is not the GTK backend.
bool on_window_created(App& app, std::function<void(std::string_view label, const NativeWindow&)> fn);

}  // namespace mirel::gtk
