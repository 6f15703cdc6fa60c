// Anchor of the start-up benchmark: a bare GTK + WebKitGTK window that loads one page
// from a custom scheme; the page paints the same green mark the shell's page paints.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

static const char* kPage =
    "<!doctype html><html><body style='margin:0;background:#25282e'>"
    "<div style='position:fixed;left:0;top:0;width:48px;height:48px;background:#00c853'></div>"
    "</body></html>";

static void on_request(WebKitURISchemeRequest* req, gpointer) {
  GInputStream* s = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
  webkit_uri_scheme_request_finish(req, s, static_cast<gint64>(std::strlen(kPage)), "text/html");
  g_object_unref(s);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, "bare", on_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), "bare");
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
  gtk_window_set_title(GTK_WINDOW(win), "bare");
  GtkWidget* view = webkit_web_view_new_with_context(ctx);
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
