// Readers for the engine's parameter conventions. A parameter value that is not a
// JSON object has no keys; a key whose value has the wrong JSON type counts as
// missing. No reader ever rejects a request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dravik::handlers {

using json = nlohmann::json;

// The key's value, or nullptr when params is not an object or lacks the key.
inline const json* param(const json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// text: a JSON string, else nothing.
inline std::optional<std::string> text_param(const json& params, std::string_view key) {
  const json* v = param(params, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}
inline std::string text_or(const json& params, std::string_view key, std::string_view def = {}) {
  auto v = text_param(params, key);
  return v ? *v : std::string(def);
}

// number: any JSON number as a 64-bit float.
inline std::optional<double> number_param(const json& params, std::string_view key) {
  const json* v = param(params, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// unsigned count: a non-negative integer written without fraction or exponent.
inline std::optional<uint64_t> count_param(const json& params, std::string_view key) {
  const json* v = param(params, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

// flag, default on: false only for JSON false.
inline bool flag_on(const json& params, std::string_view key) {
  const json* v = param(params, key);
  return !(v && v->is_boolean() && !v->get<bool>());
}
// flag, default off: true only for JSON true.
inline bool flag_off(const json& params, std::string_view key) {
  const json* v = param(params, key);
  return v && v->is_boolean() && v->get<bool>();
}
// optional flag: JSON true or false, else not given.
inline std::optional<bool> optional_flag(const json& params, std::string_view key) {
  const json* v = param(params, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

}  // namespace dravik::handlers
