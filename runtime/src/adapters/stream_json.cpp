/*
 * Parses one line into a typed JSON object and looks up members without throwing on missing or
 * mistyped ones, so the parsers can probe freely.
 */
#include "adapters/stream_json.hpp"

#include <limits>

#include "common/json_limits.hpp"

namespace dravik::rt::stream_json {

std::optional<TypedLine> read_typed_line(std::string_view line) {
  auto j = parse_json_bounded(line);
  if (!j || !j->is_object()) return std::nullopt;
  auto t = j->find("type");
  if (t == j->end() || !t->is_string()) return std::nullopt;
  TypedLine out;
  // The type must be copied before the root is moved out, because t points into *j.
  out.type = t->get<std::string>();
  out.root = std::move(*j);
  return out;
}

// The result points into root and lives no longer than it. A member that is JSON null is found,
// not reported as missing.
const nlohmann::json* at_path(const nlohmann::json& root, std::initializer_list<std::string_view> path) {
  const nlohmann::json* cur = &root;
  for (auto key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::optional<std::string> str_at(const nlohmann::json& root, std::initializer_list<std::string_view> path) {
  const auto* v = at_path(root, path);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> str_member(const nlohmann::json& obj, std::string_view key) { return str_at(obj, {key}); }

int64_t int_member(const nlohmann::json& obj, std::string_view key) {
  const auto* v = at_path(obj, {key});
  if (!v) return 0;
  // is_number_integer() is also true for unsigned values, so this test comes first:
  // 9223372036854775808 gives 0 instead of wrapping to a negative number.
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u) : 0;
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return 0;
}

std::string truncate_chars(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only bytes that start a character are counted, so the cut never splits one: "é!" (C3 A9 21)
    // with n = 1 stops at the third byte and returns "é".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return std::string(s.substr(0, i));
      ++count;
    }
  }
  return std::string(s);
}

}  // namespace dravik::rt::stream_json
