/*
 * Supplies the default configuration of each tool, reaches the fields common to the three variants
 * through std::visit, and reduces a configuration to a short digest. The digest is taken over JSON
 * text written by hand, so a change to the field order, spacing or null handling here gives
 * unchanged configurations new digests. The variant branch opens the outer object, put_common_head
 * opens the inner one and writes the shared fields, and driver_config_digest_json ends with
 * env_extra and closes both.
 */
#include "adapters/driver_config.hpp"

#include <memory>

#include "common/json_text.hpp"
#include "common/sha256.hpp"
#include "common/typed_error.hpp"

namespace dravik::rt {

namespace {

// An absent value becomes null and an empty string becomes "", so the two give different digests.
void put_opt(std::string& out, const std::optional<std::string>& s) {
  if (s) append_json_string(out, *s);
  else out += "null";
}

void put_list(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, v[i]);
  }
  out += ']';
}

// Each pair is a two-element array in vector order, so both the order and repeated names show in
// the digest.
void put_env(std::string& out, const EnvPairs& env) {
  out += '[';
  for (size_t i = 0; i < env.size(); ++i) {
    if (i) out += ',';
    out += '[';
    append_json_string(out, env[i].first);
    out += ',';
    append_json_string(out, env[i].second);
    out += ']';
  }
  out += ']';
}

// Leaves the object open for the caller to finish. mode_key is appended without escaping, so it
// must be a plain name.
template <class C>
void put_common_head(std::string& out, const C& c, std::string_view mode_key, const std::string& mode) {
  out += "{\"executable\":";
  append_json_string(out, c.executable);
  out += ",\"arg_prefix\":";
  put_list(out, c.arg_prefix);
  out += ",\"";
  out += mode_key;
  out += "\":";
  append_json_string(out, mode);
  out += ",\"model\":";
  put_opt(out, c.model);
  out += ",\"resume_session_id\":";
  put_opt(out, c.resume_session_id);
}

}  // namespace

DriverConfig claude_defaults() { return ClaudeConfig{"claude", {}, "dontAsk", std::nullopt, std::nullopt, {}}; }
DriverConfig codex_defaults() { return CodexConfig{"codex", {}, "read-only", std::nullopt, std::nullopt, true, {}}; }
DriverConfig gemini_defaults() { return GeminiConfig{"gemini", {}, "auto_edit", std::nullopt, std::nullopt, {}}; }

DriverKind driver_kind(const DriverConfig& c) {
  // There is no catch-all lambda, so a new variant alternative does not compile until it is
  // handled here.
  return std::visit(overloaded{[](const ClaudeConfig&) { return DriverKind::Claude; },
                               [](const CodexConfig&) { return DriverKind::Codex; },
                               [](const GeminiConfig&) { return DriverKind::Gemini; }},
                    c);
}

std::string_view driver_variant_name(const DriverConfig& c) {
  return std::visit(overloaded{[](const ClaudeConfig&) { return std::string_view("Claude"); },
                               [](const CodexConfig&) { return std::string_view("Codex"); },
                               [](const GeminiConfig&) { return std::string_view("Gemini"); }},
                    c);
}

// The lambda's explicit return type matters: without it a copy would be returned and the reference
// would dangle. The result points into c and must not outlive it.
const std::string& driver_executable(const DriverConfig& c) {
  return std::visit([](const auto& v) -> const std::string& { return v.executable; }, c);
}
const std::vector<std::string>& driver_arg_prefix(const DriverConfig& c) {
  return std::visit([](const auto& v) -> const std::vector<std::string>& { return v.arg_prefix; }, c);
}
const EnvPairs& driver_env_extra(const DriverConfig& c) {
  return std::visit([](const auto& v) -> const EnvPairs& { return v.env_extra; }, c);
}
const std::optional<std::string>& driver_resume_session_id(const DriverConfig& c) {
  return std::visit([](const auto& v) -> const std::optional<std::string>& { return v.resume_session_id; }, c);
}
// nullopt clears the id. The id is part of the digest text, so changing it changes
// driver_config_digest too.
void set_driver_resume_session_id(DriverConfig& c, std::optional<std::string> id) {
  std::visit([&](auto& v) { v.resume_session_id = std::move(id); }, c);
}

// codex_defaults() gives
// {"Codex":{"executable":"codex","arg_prefix":[],"sandbox":"read-only","model":null,"resume_session_id":null,"close_stdin":true,"env_extra":[]}}.
std::string driver_config_digest_json(const DriverConfig& c) {
  std::string out;
  std::visit(overloaded{
                 [&](const ClaudeConfig& v) {
                   out += "{\"Claude\":";
                   put_common_head(out, v, "permission_mode", v.permission_mode);
                 },
                 [&](const CodexConfig& v) {
                   out += "{\"Codex\":";
                   put_common_head(out, v, "sandbox", v.sandbox);
                   out += v.close_stdin ? ",\"close_stdin\":true" : ",\"close_stdin\":false";
                 },
                 [&](const GeminiConfig& v) {
                   out += "{\"Gemini\":";
                   put_common_head(out, v, "approval_mode", v.approval_mode);
                 },
             },
             c);
  out += ",\"env_extra\":";
  put_env(out, driver_env_extra(c));
  out += "}}";
  return out;
}

std::string driver_config_digest(const DriverConfig& c) {
  const std::string text = driver_config_digest_json(c);
  return "sha256:" + sha256_text(text).substr(0, 16);
}

}  // namespace dravik::rt
