// Reading JSON that comes from outside the process (engine frames, page invokes, scheme
// replies, single-instance messages, agent streams). Nesting is bounded before any value
// is built: copying or walking a value recurses once per level, so a small but deeply
// nested text would otherwise overflow the reading thread's stack.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dravik::rt {

// Deeper than any value the peers send; shallow enough for every recursive walk.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Whether arrays and objects nest deeper than max_depth (strings are skipped, escapes
// honoured). One pass, no recursion, no allocation.
bool json_nesting_exceeds(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// Parses one JSON text. Too deep a value, or a syntax error, gives a text that names the
// fault; nothing of the value is built in either case.
std::expected<nlohmann::json, std::string> parse_json_bounded(std::string_view text,
                                                              std::size_t max_depth = kMaxJsonDepth);

}  // namespace dravik::rt
