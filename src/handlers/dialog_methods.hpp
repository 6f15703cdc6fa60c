// dialog.msg, dialog.errorBox, dialog.open, dialog.save: the system's message boxes
// and file choosers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <mirel/dialogs.hpp>

namespace dravik::handlers {

struct FileFilterSpec {
  std::string name;
  std::vector<std::string> extensions;
  bool operator==(const FileFilterSpec&) const = default;
};

// The engine's "filters" value: one filter per element of an array, else none.
std::vector<FileFilterSpec> parse_file_filters(const nlohmann::json& v);
// The choosers' file types: filters with extensions as "*.ext" globs; "All Files" ("*")
// when none is left.
std::vector<mirel::FileFilter> chooser_filters(const std::vector<FileFilterSpec>& filters);
// The first extension of the first filter that has one, appended to a chosen name
// without an extension.
std::string with_default_extension(const std::string& path, const std::vector<FileFilterSpec>& filters);

// The button set for n labels, and the response index of an outcome.
mirel::MessageButtons message_buttons(std::size_t labels);
uint64_t message_response(mirel::MessageOutcome outcome, std::size_t labels, std::optional<uint64_t> cancel_id,
                          uint64_t default_id);

}  // namespace dravik::handlers
