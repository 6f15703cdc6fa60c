/*
 * Converts the store's enumerations to and from their JSON text and builds JSON object members
 * from them. Reading goes through one template that accepts a quoted string and reports a bad
 * column as an error text instead of throwing. Writing either appends quoted text to a buffer or
 * sets a member on an object, where the library adds the quotes on output.
 */
#include "store/enums.hpp"
#include "store/errors.hpp"

#include "store/errors.hpp"

#include <fmt/format.h>

namespace dravik::rt {

namespace {

// Indexed by the numeric value of RunState without a bounds check, so the order and number of
// entries must follow the enumeration: value 2 gives "Running".
constexpr std::array<std::string_view, 11> kRunStateNames{
    "Queued",    "Starting", "Running",   "WaitingApproval", "WaitingInput", "Stopping",
    "Completed", "Failed",   "Cancelled", "Attention",       "Unknown",
};

// One JSON string (white space around it allowed) holding one of the enumeration's texts.
template <class E>
std::expected<E, std::string> parse_quoted(std::string_view column) {
  // Checked first because the JSON parser itself skips a UTF-8 byte order mark and would accept
  // the column.
  if (json_starts_with_bom(column)) return std::unexpected(std::string(kJsonBomMessage));
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(column);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Valid JSON such as null or 3 gets this far. Taking a string reference from it would throw,
  // outside the try block above.
  if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", v.type_name()));
  const auto& text = v.get_ref<const std::string&>();
  if (auto e = enum_from_text<E>(text)) return *e;
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", text, enum_text_list<E>()));
}

}  // namespace

std::string_view run_state_name(RunState s) { return kRunStateNames[static_cast<size_t>(s)]; }

// Stopping, Attention and Unknown do not count as terminal.
bool is_terminal(RunState s) { return s == RunState::Completed || s == RunState::Failed || s == RunState::Cancelled; }

void run_state_json(RunState s, std::string& buf) { buf += enum_quoted(s); }
std::string completion_kind_json(CompletionKind c) { return enum_quoted(c); }
void exit_kind_json(ExitKind e, std::string& buf) { buf += enum_quoted(e); }
// Unquoted text, unlike the buffer form: quoted text here would be escaped and quoted a second
// time when written out.
nlohmann::json exit_kind_value(ExitKind e) { return std::string(enum_text(e)); }

std::expected<RunState, std::string> parse_run_state(std::string_view c) { return parse_quoted<RunState>(c); }
std::expected<DriverKind, std::string> parse_driver_kind(std::string_view c) { return parse_quoted<DriverKind>(c); }
std::expected<CompletionKind, std::string> parse_completion_kind(std::string_view c) {
  return parse_quoted<CompletionKind>(c);
}
std::expected<ExitKind, std::string> parse_exit_kind(std::string_view c) { return parse_quoted<ExitKind>(c); }

void json_str_member(nlohmann::json& obj, std::string_view key, std::string_view value) {
  // Replaces an existing member of the same name; a null obj becomes an object.
  obj[std::string(key)] = std::string(value);
}
void json_opt_str_member(nlohmann::json& obj, std::string_view key, const std::optional<std::string>& value) {
  if (value) obj[std::string(key)] = *value;
  else obj[std::string(key)] = nullptr;
}
void json_int_member(nlohmann::json& obj, std::string_view key, int64_t value) { obj[std::string(key)] = value; }
void json_type_tag_member(nlohmann::json& obj, std::string_view kind_text) { json_str_member(obj, "$type", kind_text); }
void run_state_member(nlohmann::json& obj, RunState s) { json_str_member(obj, "state", enum_text(s)); }
void task_state_member(nlohmann::json& obj, TaskState s) { json_str_member(obj, "state", enum_text(s)); }
void approval_state_member(nlohmann::json& obj, ApprovalState s) { json_str_member(obj, "state", enum_text(s)); }
void driver_member(nlohmann::json& obj, DriverKind d) { json_str_member(obj, "driver", enum_text(d)); }
void completion_kind_member(nlohmann::json& obj, CompletionKind c) {
  json_str_member(obj, "completionKind", enum_text(c));
}
void exit_kind_member(nlohmann::json& obj, ExitKind e) { obj["exitKind"] = exit_kind_value(e); }

void run_exit_to_json(nlohmann::json& obj, const std::optional<RunExit>& exit) {
  if (!exit) {
    obj["exit"] = nullptr;
    return;
  }
  nlohmann::json e = nlohmann::json::object();
  e["kind"] = exit_kind_value(exit->kind);
  // Tests presence, not value, so a code of 0 is written. Unlike the exit member itself, an absent
  // code or detail is left out rather than set to null.
  if (exit->code) e["code"] = *exit->code;
  if (exit->detail) e["detail"] = *exit->detail;
  obj["exit"] = std::move(e);
}

}  // namespace dravik::rt
