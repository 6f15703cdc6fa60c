#include "adapters/codex.hpp"

#include <fmt/format.h>

#include "adapters/stream_json.hpp"

namespace dravik::rt {

using namespace agent_line;
using namespace stream_json;

namespace {

constexpr size_t kErrorNoticeChars = 400;

// The "item" member of an item event, read as a typed record.
struct WireItem {
  std::string type;
  std::optional<std::string> text;
  std::optional<std::string> command;
  std::optional<std::string> aggregated_output;
  std::optional<std::string> message;  // an error item's text; any other type counts as none
};

// A member that is a string or null (or absent); false for any other type.
bool read_opt_string(const nlohmann::json& item, std::string_view key, std::optional<std::string>& out) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<WireItem> read_item(const nlohmann::json& root) {
  auto it = root.find("item");
  if (it == root.end() || !it->is_object()) return std::nullopt;
  const auto& item = *it;
  WireItem w;
  auto t = item.find("type");
  if (t == item.end() || !t->is_string()) return std::nullopt;
  w.type = t->get<std::string>();
  if (!read_opt_string(item, "text", w.text) || !read_opt_string(item, "command", w.command) ||
      !read_opt_string(item, "aggregated_output", w.aggregated_output))
    return std::nullopt;
  if (auto m = item.find("message"); m != item.end() && m->is_string()) w.message = m->get<std::string>();
  return w;
}

}  // namespace

AgentLine parse_codex_line(std::string_view line) {
  auto l = read_typed_line(line);
  if (!l) return Ignored{};
  const auto& j = l->root;
  const std::string& type = l->type;

  if (type == "thread.started") {
    auto id = str_member(j, "thread_id");
    if (id && !id->empty()) return NativeSession{std::move(*id)};
    return Ignored{};
  }
  if (type == "item.started" || type == "item.updated" || type == "item.completed") {
    auto item = read_item(j);
    if (!item) return Ignored{};
    if (item->type == "error")
      return Notice{"warn", truncate_chars(fmt::format("codex item error: {}",
                                                       item->text ? *item->text : item->message.value_or("")),
                                           kErrorNoticeChars)};
    if (item->type == "agent_message") return Message{item->text.value_or("")};
    if (item->command || item->aggregated_output) return Notice{"info", fmt::format("codex {}", item->type)};
    return Ignored{};
  }
  if (type == "turn.completed") return Finished{turn_end_outcome(false), std::nullopt, std::nullopt};
  if (type == "turn.failed") {
    auto text = str_at(j, {"error", "message"});
    if (!text) text = str_member(j, "error");
    return Finished{turn_end_outcome(true), std::move(text), std::nullopt};
  }
  if (type == "error") {
    // A stream-level error (reconnect attempts, a dropped connection). It does not end
    // the turn by itself: codex goes on retrying or exits without a terminal event.
    return Notice{"warn", truncate_chars(fmt::format("codex error: {}", str_member(j, "message").value_or("")),
                                         kErrorNoticeChars)};
  }
  return Ignored{};
}

}  // namespace dravik::rt
