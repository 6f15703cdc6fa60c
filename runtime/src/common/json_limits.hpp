// Reading JSON that comes from outside the process: the nesting depth is checked before
// anything (the parser, a walker, a destructor) descends into the value, so a hostile
// text can't exhaust the stack.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/typed_error.hpp"

namespace dravik::rt {

// Deep enough for every document the agent tools and the user interface send.
inline constexpr size_t kJsonMaxDepth = 256;

namespace json_limit_error {
struct TooDeep {
  size_t max_depth = 0;
};
struct Syntax {
  std::string message;
};
}  // namespace json_limit_error

class JsonLimitError : public TypedError<json_limit_error::TooDeep, json_limit_error::Syntax> {
 public:
  using TypedError::TypedError;
  bool too_deep() const { return is<json_limit_error::TooDeep>(); }
  std::string display() const;
};

// The depth of the deepest array or object in the text, counted outside strings; stops
// counting as soon as `max_depth` is exceeded (returns max_depth + 1 then).
size_t json_nesting_depth(std::string_view text, size_t max_depth);

// Parses one JSON text whose arrays and objects nest at most `max_depth` levels. The
// text must be the whole document (white space around it allowed).
std::expected<nlohmann::json, JsonLimitError> parse_json_bounded(std::string_view text,
                                                                 size_t max_depth = kJsonMaxDepth);
// The same, with nlohmann's parser callback watching every event of the parse.
std::expected<nlohmann::json, JsonLimitError> parse_json_bounded(std::string_view text, size_t max_depth,
                                                                 const nlohmann::json::parser_callback_t& watch);

}  // namespace dravik::rt
