#include "adapters/gemini.hpp"

#include <fmt/format.h>

#include "adapters/stream_json.hpp"

namespace dravik::rt {

using namespace agent_line;
using namespace stream_json;

namespace {
constexpr size_t kToolOutputChars = 200;
}

AgentLine parse_gemini_line(std::string_view line) {
  auto l = read_typed_line(line);
  if (!l) return Ignored{};
  const auto& j = l->root;
  const std::string& type = l->type;

  if (type == "init") {
    // "sessionId" counts only when "session_id" is absent altogether.
    auto id = j.contains("session_id") ? str_member(j, "session_id") : str_member(j, "sessionId");
    if (id && !id->empty()) return NativeSession{std::move(*id)};
    return Ignored{};
  }
  if (type == "message") {
    // gemini echoes the user's prompt as a message of its own: that is not the answer.
    if (str_member(j, "role") == "user") return Ignored{};
    auto content = str_member(j, "content");
    if (content && !content->empty()) return Message{std::move(*content)};
    return Ignored{};
  }
  if (type == "tool_use")
    return Notice{"info", fmt::format("gemini tool_use: {}", str_member(j, "tool_name").value_or(""))};
  if (type == "tool_result") {
    if (auto err = at_path(j, {"error"}); err && err->is_object()) {
      if (auto msg = str_member(*err, "message")) return Notice{"warn", fmt::format("gemini tool error: {}", *msg)};
    }
    if (auto out = str_member(j, "output"))
      return Notice{"info", fmt::format("gemini tool output: {}", truncate_chars(*out, kToolOutputChars))};
    return Ignored{};
  }
  if (type == "result") {
    // A result with status "error" reports a failed turn (authentication, quota, an
    // untrusted folder); its error message is the reason.
    if (str_member(j, "status") == "error") {
      auto text = str_at(j, {"error", "message"});
      if (!text) text = str_member(j, "response");
      return Finished{turn_end_outcome(true), std::move(text), std::nullopt};
    }
    return Finished{turn_end_outcome(false), str_member(j, "response"), std::nullopt};
  }
  return Ignored{};
}

}  // namespace dravik::rt
