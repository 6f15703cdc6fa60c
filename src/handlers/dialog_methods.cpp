/*
 * Shows message, open and save dialogs for the engine and turns their results into JSON replies.
 * Each handler reads its parameters, starts the dialog through main_oneshot and stays suspended
 * until the dialog's callback delivers the result, so the locals its lambda borrows remain valid.
 * The plain functions after the handlers hold the rules for filters, default extensions and button
 * numbers, and need no dialog to run.
 */
#include "handlers/dialog_methods.hpp"

#include <mirel/app.hpp>

#include "core/shell_log.hpp"
#include "handlers/dispatch.hpp"
#include "handlers/main_oneshot.hpp"
#include "handlers/params.hpp"

namespace dravik::handlers {

namespace {

mirel::Dialogs& dialogs_of(HandlerContext& c) {
  if (!c.dialogs) fatal("AppHandle 未就绪");
  return *c.dialogs;
}

// Tolerant by design of its checks: a null pointer or a value that is no array gives an empty
// list, and elements that are not strings are dropped.
std::vector<std::string> string_elements(const json* v) {
  std::vector<std::string> out;
  if (v && v->is_array())
    for (const auto& e : *v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

using Outcome_ = mirel::MessageOutcome;

asio::awaitable<Outcome> dialog_msg(std::shared_ptr<HandlerContext> c, json p) {
  mirel::App& app = app_of(*c);
  mirel::Dialogs& d = dialogs_of(*c);
  std::string message = text_or(p, "message");
  std::string detail = text_or(p, "detail");
  std::string title = text_or(p, "title", "dravik");
  std::string type = text_or(p, "type", "none");
  const json* b = param(p, "buttons");
  // Only the number of labels matters from here on; their texts are not passed to the dialog.
  // ["Save", 5, "Discard"] counts as 2, a missing list as 1 and an empty list as 0.
  std::size_t n = b && b->is_array() ? string_elements(b).size() : 1;
  std::optional<uint64_t> cancel_id = count_param(p, "cancelId");
  uint64_t default_id = count_param(p, "defaultId").value_or(0);
  mirel::MessageIcon icon = type == "error"     ? mirel::MessageIcon::Error
                            : type == "warning" ? mirel::MessageIcon::Warning
                                                : mirel::MessageIcon::Info;
  std::string text = message + "\n" + detail;
  mirel::MessageButtons buttons = message_buttons(n);
  Outcome_ o =
      co_await main_oneshot<Outcome_>(app, [&d, &title, &text, icon, buttons](std::function<void(Outcome_)> done) {
        d.message(title, text, icon, buttons, std::move(done));
      });
  // The dialog is given no checkbox, so checkboxChecked is a constant that keeps the reply's
  // shape.
  co_return reply_object("checkboxChecked", false, "response", message_response(o, n, cancel_id, default_id));
}

asio::awaitable<Outcome> dialog_error_box(std::shared_ptr<HandlerContext> c, json p) {
  mirel::App& app = app_of(*c);
  mirel::Dialogs& d = dialogs_of(*c);
  std::string title = text_or(p, "title", "错误");
  std::string content = text_or(p, "content");
  (void)co_await main_oneshot<Outcome_>(app, [&d, &title, &content](std::function<void(Outcome_)> done) {
    // With a single Ok button the outcome tells nothing, so it is discarded; awaiting it still
    // delays the reply until the dialog has reported back.
    d.message(title, content, mirel::MessageIcon::Error, mirel::MessageButtons::Ok, std::move(done));
  });
  co_return json(nullptr);
}

asio::awaitable<Outcome> dialog_open(std::shared_ptr<HandlerContext> c, json p) {
  mirel::App& app = app_of(*c);
  mirel::Dialogs& d = dialogs_of(*c);
  mirel::OpenOptions o;
  o.title = text_param(p, "title");
  o.default_path = text_param(p, "defaultPath");
  // A missing parameter becomes a null json, which parses to no filters and so ends as "All
  // Files".
  o.filters = chooser_filters(parse_file_filters(param(p, "filters") ? *param(p, "filters") : json()));
  for (const auto& prop : string_elements(param(p, "properties"))) {
    if (prop == "openDirectory" || prop == "openFolder") o.folder = true;
    if (prop == "multiSelections") o.multiple = true;
  }
  using Paths = std::optional<std::vector<std::string>>;
  Paths paths =
      co_await main_oneshot<Paths>(app, [&d, &o](std::function<void(Paths)> done) { d.open(o, std::move(done)); });
  json r = json::object();
  // No result and an empty list both count as cancelled. Either way the reply has the same three
  // keys, so the reader need not test for their presence.
  if (!paths || paths->empty()) {
    r["canceled"] = true;
    r["filePaths"] = json::array();
    r["filePath"] = "";
  } else {
    // A folder choice yields at most one path even when multiSelections was also asked for, and
    // filePaths then agrees with filePath.
    if (o.folder && paths->size() > 1) paths->resize(1);
    r["canceled"] = false;
    r["filePath"] = paths->front();
    r["filePaths"] = *paths;
  }
  co_return r;
}

asio::awaitable<Outcome> dialog_save(std::shared_ptr<HandlerContext> c, json p) {
  mirel::App& app = app_of(*c);
  mirel::Dialogs& d = dialogs_of(*c);
  mirel::SaveOptions o;
  o.title = text_param(p, "title");
  o.default_path = text_param(p, "defaultPath");
  // The parsed list is kept beside the chooser's version because with_default_extension needs bare
  // extensions, not patterns such as "*.png".
  std::vector<FileFilterSpec> filters = parse_file_filters(param(p, "filters") ? *param(p, "filters") : json());
  o.filters = chooser_filters(filters);
  using Path = std::optional<std::string>;
  Path path =
      co_await main_oneshot<Path>(app, [&d, &o](std::function<void(Path)> done) { d.save(o, std::move(done)); });
  if (!path) co_return reply_object("canceled", true, "filePath", "");
  co_return reply_object("canceled", false, "filePath", with_default_extension(*path, filters));
}

}  // namespace

std::vector<FileFilterSpec> parse_file_filters(const json& v) {
  std::vector<FileFilterSpec> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    // Entries that are not objects still produce a filter, named "Files" and without extensions,
    // which chooser_filters later skips.
    FileFilterSpec f{"Files", {}};
    if (e.is_object()) {
      if (auto n = e.find("name"); n != e.end() && n->is_string()) f.name = n->get<std::string>();
      if (auto x = e.find("extensions"); x != e.end()) f.extensions = string_elements(&*x);
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<mirel::FileFilter> chooser_filters(const std::vector<FileFilterSpec>& filters) {
  std::vector<mirel::FileFilter> out;
  for (const auto& f : filters) {
    // A filter without patterns could match no file, so it is left out; if that empties the list,
    // the fallback below applies.
    if (f.extensions.empty()) continue;
    mirel::FileFilter g{f.name, {}};
    for (const auto& e : f.extensions) g.patterns.push_back("*." + e);
    out.push_back(std::move(g));
  }
  // Every file, with or without a dot in its name.
  if (out.empty()) out.push_back({"All Files", {"*"}});
  return out;
}

// Uses the first extension of the first filter that has one. With "png", "/tmp/a.b/report" becomes
// "/tmp/a.b/report.png", while "report.txt" stays as it is.
std::string with_default_extension(const std::string& path, const std::vector<FileFilterSpec>& filters) {
  const FileFilterSpec* first = nullptr;
  for (const auto& f : filters)
    if (!f.extensions.empty()) {
      first = &f;
      break;
    }
  if (!first) return path;
  std::string_view name(path);
  // Only the last component is examined, so a dot in a folder name does not count as an extension.
  if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // Any dot in the name leaves the path alone, including a leading one as in ".profile"; so does a
  // path ending in "/".
  if (name.empty() || name.find('.') != std::string_view::npos) return path;
  return path + "." + first->extensions.front();
}

// More than three labels still get three buttons, so the later labels cannot be chosen.
mirel::MessageButtons message_buttons(std::size_t labels) {
  if (labels <= 1) return mirel::MessageButtons::Ok;
  if (labels == 2) return mirel::MessageButtons::OkCancel;
  return mirel::MessageButtons::YesNoCancel;
}

// Maps the button pressed back to an index in the caller's labels. Yes stands for the default
// button, and No for the lowest index that is not the default: 1 when default_id is 0, otherwise
// 0.
uint64_t message_response(mirel::MessageOutcome outcome, std::size_t labels, std::optional<uint64_t> cancel_id,
                          uint64_t default_id) {
  switch (outcome) {
    case mirel::MessageOutcome::Ok:
      return 0;
    case mirel::MessageOutcome::Yes:
      return default_id;
    case mirel::MessageOutcome::No: {
      uint64_t r = default_id == 0 ? 1 : 0;
      // Zero labels are handled apart because labels - 1 would wrap around in unsigned arithmetic.
      // With one label the cap is 0, so No cannot name a button that does not exist.
      uint64_t top = labels == 0 ? 0 : labels - 1;
      return std::min(r, top);
    }
    case mirel::MessageOutcome::Cancel:
    default:
      // Without a cancelId, cancelling is reported as the default button: default_id 2 gives 2.
      return cancel_id.value_or(default_id);
  }
}

void add_dialog_methods(MethodTable& t) {
  t.add("dialog.msg", dialog_msg);
  t.add("dialog.errorBox", dialog_error_box);
  t.add("dialog.open", dialog_open);
  t.add("dialog.save", dialog_save);
}

}  // namespace dravik::handlers
