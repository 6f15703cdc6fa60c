/*
 * Guards the recursive parse with a flat scan: json_nesting_depth walks the bytes with a counter
 * instead of recursion, and the parser runs only if that count is within the limit. Both failures
 * come back as a JsonLimitError, which display turns into text.
 */
#include "common/json_limits.hpp"

#include <fmt/format.h>

namespace dravik::rt {

std::string JsonLimitError::display() const {
  return visit([](const json_limit_error::TooDeep& e) { return fmt::format("JSON 嵌套超过 {} 层", e.max_depth); },
               [](const json_limit_error::Syntax& e) { return fmt::format("JSON 解析失败: {}", e.message); });
}

size_t json_nesting_depth(std::string_view text, size_t max_depth) {
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  // Going byte by byte is enough for UTF-8, whose multi-byte sequences never contain the codes of
  // quotes, backslashes or brackets.
  for (char c : text) {
    if (in_string) {
      // An escape covers exactly one byte, so in "\\" the second backslash is used up and the
      // quote after it closes the string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          // With max_depth 2, "[[[" returns 3 at the third bracket and the rest goes unread.
          if (deepest > max_depth) return deepest;
        }
        break;
      case ']':
      case '}':
        // A stray closing bracket at depth 0 must not wrap the unsigned counter.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

std::expected<nlohmann::json, JsonLimitError> parse_json_bounded(std::string_view text, size_t max_depth) {
  return parse_json_bounded(text, max_depth, nullptr);
}

std::expected<nlohmann::json, JsonLimitError> parse_json_bounded(std::string_view text, size_t max_depth,
                                                                 const nlohmann::json::parser_callback_t& watch) {
  // Brackets inside strings are skipped, and a malformed text can only look shallower
  // than it would parse, so a text that passes here never nests deeper once parsed.
  if (json_nesting_depth(text, max_depth) > max_depth)
    return std::unexpected(JsonLimitError{json_limit_error::TooDeep{max_depth}});
  try {
    // An empty watch filters nothing. Exceptions of other types thrown by a watch pass through to
    // the caller.
    return nlohmann::json::parse(text.begin(), text.end(), watch);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(JsonLimitError{json_limit_error::Syntax{e.what()}});
  }
}

}  // namespace dravik::rt
