/*
 * Turns one line of claude's stream-json output into one AgentLine value, keeping nothing between
 * calls. read_typed_line drops unusable input first, then the branches on the line's "type" pick
 * members out of the JSON; a missing or mistyped member leads to Ignored or to a default. An
 * approval request carries the id that claude_control_response puts into the answer.
 */
#include "adapters/claude.hpp"

#include <fmt/format.h>

#include "adapters/drivers.hpp"
#include "adapters/stream_json.hpp"

namespace dravik::rt {

using namespace agent_line;
using namespace stream_json;

AgentLine parse_claude_line(std::string_view line) {
  auto l = read_typed_line(line);
  if (!l) return Ignored{};
  const auto& j = l->root;
  const std::string& type = l->type;

  if (type == "system") {
    const auto subtype = str_member(j, "subtype");
    if (subtype == "init") {
      if (auto id = str_member(j, "session_id")) return NativeSession{*id};
      return Ignored{};
    }
    if (subtype == "api_retry") {
      return Notice{
          "warn", fmt::format("api_retry {}/{} 延迟{}ms（{}）", int_member(j, "attempt"), int_member(j, "max_retries"),
                              int_member(j, "retry_delay_ms"), str_member(j, "error").value_or(""))};
    }
    return Ignored{};
  }
  if (type == "stream_event") {
    auto text = str_at(j, {"event", "delta", "text"});
    if (text && !text->empty()) return Delta{std::move(*text)};
    return Ignored{};
  }
  if (type == "assistant") {
    const auto* content = at_path(j, {"message", "content"});
    if (content && content->is_array()) {
      // A message made up only of other blocks, such as tool calls, gives an empty text and is
      // Ignored.
      std::string text = content_text(*content);
      if (!text.empty()) return Transcript{std::move(text)};
    }
    return Ignored{};
  }
  if (type == "control_request") {
    auto id = str_member(j, "request_id");
    if (!id || id->empty()) return Ignored{};
    // toolName counts only if tool_name is missing or not a string; an empty tool_name stays
    // empty.
    std::string tool = str_at(j, {"request", "tool_name"}).value_or(str_at(j, {"request", "toolName"}).value_or(""));
    return ApprovalRequest{std::move(*id), std::move(tool)};
  }
  if (type == "result") {
    bool failed = false;
    // Either sign is enough: is_error false with a subtype of "error_x" still counts as failed.
    if (auto it = j.find("is_error"); it != j.end() && it->is_boolean() && it->get<bool>()) failed = true;
    if (auto sub = str_member(j, "subtype"); sub && sub->starts_with("error_")) failed = true;
    Finished f{turn_end_outcome(failed), std::nullopt, std::nullopt};
    if (auto it = j.find("result"); it != j.end()) {
      // Any other type leaves text unset, while an empty array gives an empty string.
      if (it->is_string()) f.text = it->get<std::string>();
      else if (it->is_array()) f.text = content_text(*it);
    }
    if (auto id = str_member(j, "session_id"); id && !id->empty()) f.session_id = std::move(*id);
    return f;
  }
  return Ignored{};
}

}  // namespace dravik::rt
