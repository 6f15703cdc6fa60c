// Dialogs on the GTK backend: GtkMessageDialog and GtkFileChooserNative, each without
// a parent and without modality, answered through their "response" signal.
#include <mirel/dialogs.hpp>

#include <sys/stat.h>

#include <gtk/gtk.h>

#include <mirel/paths.hpp>

#include "base/glib_ptr.hpp"

namespace mirel {

namespace {

using MessageDone = std::function<void(MessageOutcome)>;
using OpenDone = std::function<void(std::optional<std::vector<std::string>>)>;
using SaveDone = std::function<void(std::optional<std::string>)>;

// stat follows symbolic links, so a link to a folder counts as one; a path that is missing or
// can't be examined gives false, the same as a plain file.
bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Works on the text alone and never touches the disk: "/home/a/x.txt" gives "/home/a", "/x.txt"
// gives "/", and a bare "x.txt" gives an empty string, which callers must test for before using
// the result as a folder.
std::string parent_of(const std::string& p) {
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : p.substr(0, slash);
}

// Each FileFilter becomes one named entry in the chooser's filter list, with its patterns as
// alternatives; a file needs to match just one of them. An empty list adds nothing, and the
// chooser then shows files unfiltered.
void add_filters(GtkFileChooser* fc, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* ff = gtk_file_filter_new();
    gtk_file_filter_set_name(ff, f.name.c_str());
    for (const auto& p : f.patterns) gtk_file_filter_add_pattern(ff, p.c_str());
    gtk_file_chooser_add_filter(fc, ff);  // takes the floating reference
  }
}

// Holds no state: each call builds its own dialog, moves the callback to the heap as the signal's
// data and returns at once. The answer comes later from the main loop, so several dialogs may be
// open together.
class GtkDialogsImpl final : public Dialogs {
 public:
  void message(std::string title, std::string text, MessageIcon icon, MessageButtons buttons,
               MessageDone done) override {
    GtkMessageType type = icon == MessageIcon::Error     ? GTK_MESSAGE_ERROR
                          : icon == MessageIcon::Warning ? GTK_MESSAGE_WARNING
                                                         : GTK_MESSAGE_INFO;
    // The text is data, never a format.
    GtkWidget* dlg = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), type, GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
    // The dialog starts with GTK_BUTTONS_NONE, so the buttons come from here alone. They must be
    // added before the default response is set, because GTK looks for an existing button with that
    // response; the underscore marks the mnemonic key.
    switch (buttons) {
      case MessageButtons::Ok:
        gtk_dialog_add_button(GTK_DIALOG(dlg), "_OK", GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_OK);
        break;
      case MessageButtons::OkCancel:
        gtk_dialog_add_buttons(GTK_DIALOG(dlg), "_OK", GTK_RESPONSE_OK, "_Cancel", GTK_RESPONSE_CANCEL, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_OK);
        break;
      case MessageButtons::YesNoCancel:
        gtk_dialog_add_buttons(GTK_DIALOG(dlg), "_Yes", GTK_RESPONSE_YES, "_No", GTK_RESPONSE_NO, "_Cancel",
                               GTK_RESPONSE_CANCEL, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_YES);
        break;
    }
    auto* cb = new MessageDone(std::move(done));
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       // Takes back the heap copy made at connect time, so it is freed once the
                       // callback has run. The handler must therefore run just once per dialog.
                       std::unique_ptr<MessageDone> cb(static_cast<MessageDone*>(data));
                       // Closing the window without a button arrives as GTK_RESPONSE_DELETE_EVENT
                       // and falls through to Cancel, so even an Ok-only message can end in
                       // Cancel.
                       MessageOutcome o = response == GTK_RESPONSE_OK    ? MessageOutcome::Ok
                                          : response == GTK_RESPONSE_YES ? MessageOutcome::Yes
                                          : response == GTK_RESPONSE_NO  ? MessageOutcome::No
                                                                         : MessageOutcome::Cancel;
                       // The dialog goes before the callback runs, so a callback that opens
                       // another one doesn't find this one still on screen. The outcome is already
                       // worked out, and d must not be used past this line.
                       gtk_widget_destroy(GTK_WIDGET(d));
                       (*cb)(o);
                     }),
                     cb);
    gtk_window_set_keep_above(GTK_WINDOW(dlg), TRUE);
    gtk_window_present(GTK_WINDOW(dlg));
  }

  void open(OpenOptions o, OpenDone done) override {
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
        o.title ? o.title->c_str() : nullptr, nullptr,
        o.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(dlg);
    // Choosing folders is limited to one, even when the options ask for multiple.
    gtk_file_chooser_set_select_multiple(fc, !o.folder && o.multiple);
    if (o.default_path && !o.default_path->empty()) {
      // A folder opens as itself, a file in its folder; a path that names nothing is ignored.
      const std::string& p = *o.default_path;
      if (is_dir(p)) gtk_file_chooser_set_current_folder(fc, p.c_str());
      else if (std::string parent = parent_of(p); !parent.empty() && is_dir(parent))
        gtk_file_chooser_set_current_folder(fc, parent.c_str());
    }
    // Name patterns describe files, so the folder chooser gets none.
    if (!o.folder) add_filters(fc, o.filters);
    auto* cb = new OpenDone(std::move(done));
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       std::unique_ptr<OpenDone> cb(static_cast<OpenDone*>(data));
                       // A native dialog is a plain GObject, not a widget in GTK's toplevel list,
                       // so the reference from its creation is ours to drop; adopting it here
                       // releases it when the handler ends, after the callback.
                       auto dialog = detail::adopt_object(d);
                       std::optional<std::vector<std::string>> chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         std::vector<std::string> paths;
                         // The caller owns both the list and its strings: each string is freed
                         // once copied, then the nodes.
                         GSList* list = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         for (GSList* l = list; l; l = l->next) {
                           // Before "::" the compiler looks up only namespaces and types, so the
                           // local vector named paths doesn't hide the paths namespace.
                           paths.push_back(paths::lossy_utf8(static_cast<const char*>(l->data)));
                           g_free(l->data);
                         }
                         g_slist_free(list);
                         // An accepted dialog without any local path reports nullopt, like a
                         // cancelled one, so a list that reaches the callback has at least one
                         // entry.
                         if (!paths.empty()) chosen = std::move(paths);
                       }
                       (*cb)(std::move(chosen));
                     }),
                     cb);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
  }

  void save(SaveOptions o, SaveDone done) override {
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(o.title ? o.title->c_str() : nullptr, nullptr,
                                                            GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(dlg);
    // The chooser itself asks before an existing file is accepted, so the path reaches the
    // callback after the user has agreed to replace it.
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (o.default_path) {
      const std::string& p = *o.default_path;
      std::string parent = parent_of(p);
      // With "/home/a/report.pdf" and an existing "/home/a", the chooser opens in that folder and
      // proposes "report.pdf". A bare "report.pdf" has no parent and is proposed as it stands,
      // with the folder left to GTK.
      if (!parent.empty() && is_dir(parent)) {
        gtk_file_chooser_set_current_folder(fc, parent.c_str());
        gtk_file_chooser_set_current_name(fc, p.substr(p.find_last_of('/') + 1).c_str());
      } else {
        gtk_file_chooser_set_current_name(fc, p.c_str());
      }
    }
    add_filters(fc, o.filters);
    auto* cb = new SaveDone(std::move(done));
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       std::unique_ptr<SaveDone> cb(static_cast<SaveDone*>(data));
                       auto dialog = detail::adopt_object(d);
                       std::optional<std::string> chosen;
                       // The filename can be null even on accept, when the choice has no local
                       // path; chosen then stays empty, as it does on cancel.
                       if (response == GTK_RESPONSE_ACCEPT)
                         if (detail::GCharPtr f{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))})
                           chosen = paths::lossy_utf8(f.get());
                       (*cb)(std::move(chosen));
                     }),
                     cb);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
  }
};

}  // namespace

std::unique_ptr<Dialogs> make_gtk_dialogs(App&) { return std::make_unique<GtkDialogsImpl>(); }

}  // namespace mirel
