// Member look-ups shared by the stream parsers of the three agent tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dravik::rt::stream_json {

// The line as a JSON object with a string "type"; nothing for any other line (not JSON,
// nested too deep, not an object, no string type).
struct TypedLine {
  nlohmann::json root;
  std::string type;
};
std::optional<TypedLine> read_typed_line(std::string_view line);

// The member (object member by member along `path`), or null when any step is missing.
const nlohmann::json* at_path(const nlohmann::json& root, std::initializer_list<std::string_view> path);

// The string at `path`; nothing when missing or of another type.
std::optional<std::string> str_at(const nlohmann::json& root, std::initializer_list<std::string_view> path);
std::optional<std::string> str_member(const nlohmann::json& obj, std::string_view key);

// A JSON integer within the signed 64-bit range; 0 for anything else.
int64_t int_member(const nlohmann::json& obj, std::string_view key);

// The first `n` Unicode scalar values of a well-formed UTF-8 text.
std::string truncate_chars(std::string_view s, size_t n);

}  // namespace dravik::rt::stream_json
