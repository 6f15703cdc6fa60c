// Dialogs: the system's choosers, shown without a nested main loop.
#include "gtk/gtk_app.hpp"

namespace mirel::gtk {

// The callback runs later from the "response" handler, so this returns while the chooser is still
// open and `done` has to live on the heap until then.
void GtkApp::pick_folder(std::string title, FolderCallback done) {
  GtkWindow* parent = nullptr;
  // Windows are visited in label order, so the first visible one by label becomes the parent,
  // whichever has the focus.
  for (auto& [label, w] : windows_)
    if (gtk_widget_get_visible(w->window)) {
      parent = GTK_WINDOW(w->window);
      break;
    }
  // The dialog's reference goes to its response handler, which releases it.
  GtkFileChooserNative* dlg =
      gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  // Without a visible window there is nothing to block, and the chooser stands alone.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), parent != nullptr);
  auto* cb = new FolderCallback(std::move(done));
  g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     std::unique_ptr<FolderCallback> cb(static_cast<FolderCallback*>(data));
                     auto dialog = detail::adopt_object(d);
                     std::optional<std::string> chosen;
                     // A cancelled or closed chooser leaves `chosen` empty, and the callback still
                     // runs.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (detail::GCharPtr f{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))}) chosen = f.get();
                     }
                     (*cb)(std::move(chosen));
                   }),
                   cb);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
}

}  // namespace mirel::gtk
