// Anchor of the start-up benchmark: a bare GTK + WebKitGTK window of the shell's main
// window size and background that shows the same front-end the shell shows, its files
// read from a folder through a plain custom scheme (secure and CORS-enabled, as the
// shell's own scheme is). The front-end paints its green mark once it has loaded.
//
// Usage: bench_bare_webkit <front-end folder>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string g_root;

const char* mime_of(const std::string& path) {
  auto ends = [&](const char* s) {
    size_t n = std::strlen(s);
    return path.size() >= n && path.compare(path.size() - n, n, s) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

void on_request(WebKitURISchemeRequest* req, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(req);
  if (path.empty() || path == "/") path = "/index.html";
  GError* err = nullptr;
  gchar* data = nullptr;
  gsize len = 0;
  if (path.find("..") != std::string::npos || !g_file_get_contents((g_root + path).c_str(), &data, &len, &err)) {
    if (err) g_error_free(err);
    err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  GInputStream* s = g_memory_input_stream_new_from_data(data, static_cast<gssize>(len), g_free);
  webkit_uri_scheme_request_finish(req, s, static_cast<gint64>(len), mime_of(path));
  g_object_unref(s);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <front-end folder>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, "bare", on_request, nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "bare");
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1440, 900);
  gtk_window_set_title(GTK_WINDOW(win), "bare");
  GtkWidget* view = webkit_web_view_new_with_context(ctx);
  GdkRGBA bg{0x25 / 255.0, 0x28 / 255.0, 0x2E / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
