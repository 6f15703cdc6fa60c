// The clipboard on the GTK backend: GDK_SELECTION_CLIPBOARD, read as the raw
// UTF8_STRING target so that "no text" and "not UTF-8" stay apart.
#include <mirel/clipboard.hpp>

#include <gtk/gtk.h>

namespace mirel {

namespace {

using ReadDone = std::function<void(std::optional<std::string>)>;

void request_utf8(GtkClipboard* cb, ReadDone done) {
  gtk_clipboard_request_contents(
      cb, gdk_atom_intern_static_string("UTF8_STRING"),
      +[](GtkClipboard*, GtkSelectionData* sel, gpointer data) {
        std::unique_ptr<ReadDone> done(static_cast<ReadDone*>(data));
        std::optional<std::string> out;
        const gint len = sel ? gtk_selection_data_get_length(sel) : -1;
        if (len >= 0) {
          const guchar* p = gtk_selection_data_get_data(sel);
          out = std::string(reinterpret_cast<const char*>(p), p ? static_cast<std::size_t>(len) : 0);
        }
        (*done)(std::move(out));
      },
      new ReadDone(std::move(done)));
}

class GtkClipboardImpl final : public Clipboard {
 public:
  void read_utf8(ReadDone done) override {
    // The owner's list of forms first: some owners answer any form with whatever they
    // hold (an image's bytes asked for as text), so only a listed UTF8_STRING is read.
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_request_targets(
        cb,
        +[](GtkClipboard* cb, GdkAtom* atoms, gint n, gpointer data) {
          std::unique_ptr<ReadDone> done(static_cast<ReadDone*>(data));
          const GdkAtom utf8 = gdk_atom_intern_static_string("UTF8_STRING");
          bool listed = false;
          for (gint i = 0; i < n && atoms; ++i) listed = listed || atoms[i] == utf8;
          if (!listed) {
            (*done)(std::nullopt);
            return;
          }
          request_utf8(cb, std::move(*done));
        },
        new ReadDone(std::move(done)));
  }

  bool write_text(std::string_view text) override {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // Owned by the clipboard from here on; handed out as UTF8_STRING, STRING and text
    // targets. The length is explicit: the text may hold NUL characters.
    auto* held = new std::string(text);
    static const GtkTargetEntry targets[] = {
        {const_cast<gchar*>("UTF8_STRING"), 0, 0}, {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 0},
        {const_cast<gchar*>("TEXT"), 0, 0},        {const_cast<gchar*>("STRING"), 0, 1},
        {const_cast<gchar*>("text/plain"), 0, 1},
    };
    gboolean ok = gtk_clipboard_set_with_data(
        cb, targets, G_N_ELEMENTS(targets),
        +[](GtkClipboard*, GtkSelectionData* sel, guint info, gpointer data) {
          auto* s = static_cast<std::string*>(data);
          if (info == 0) {
            gtk_selection_data_set(sel, gdk_atom_intern_static_string("UTF8_STRING"), 8,
                                   reinterpret_cast<const guchar*>(s->data()), static_cast<gint>(s->size()));
          } else {
            gtk_selection_data_set_text(sel, s->c_str(), static_cast<gint>(s->size()));
          }
        },
        +[](GtkClipboard*, gpointer data) { delete static_cast<std::string*>(data); }, held);
    if (!ok) delete held;
    return ok;
  }

  bool clear() override {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // Ownership with no targets: nothing on offer, whoever held it before.
    static const GtkTargetEntry none[] = {{const_cast<gchar*>("UTF8_STRING"), 0, 0}};
    return gtk_clipboard_set_with_data(
        cb, none, 0, +[](GtkClipboard*, GtkSelectionData*, guint, gpointer) {}, +[](GtkClipboard*, gpointer) {},
        nullptr);
  }
};

}  // namespace

std::unique_ptr<Clipboard> make_gtk_clipboard(App&) { return std::make_unique<GtkClipboardImpl>(); }

}  // namespace mirel
