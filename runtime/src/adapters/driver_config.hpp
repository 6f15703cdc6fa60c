// One agent tool's launch configuration, the per-tool defaults and the configuration
// digest that decides whether a harness session may resume the tool's own session.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "store/enums.hpp"

namespace dravik::rt {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct ClaudeConfig {
  std::string executable;
  std::vector<std::string> arg_prefix;
  std::string permission_mode;
  std::optional<std::string> model;
  std::optional<std::string> resume_session_id;
  EnvPairs env_extra;
  bool operator==(const ClaudeConfig&) const = default;
};

struct CodexConfig {
  std::string executable;
  std::vector<std::string> arg_prefix;
  std::string sandbox;
  std::optional<std::string> model;
  std::optional<std::string> resume_session_id;
  bool close_stdin = true;
  EnvPairs env_extra;
  bool operator==(const CodexConfig&) const = default;
};

struct GeminiConfig {
  std::string executable;
  std::vector<std::string> arg_prefix;
  std::string approval_mode;
  std::optional<std::string> model;
  std::optional<std::string> resume_session_id;
  EnvPairs env_extra;
  bool operator==(const GeminiConfig&) const = default;
};

using DriverConfig = std::variant<ClaudeConfig, CodexConfig, GeminiConfig>;

DriverConfig claude_defaults();
DriverConfig codex_defaults();
DriverConfig gemini_defaults();

// "claude", "codex" or "gemini".
DriverKind driver_kind(const DriverConfig& c);
// The variant's own name: "Claude", "Codex" or "Gemini".
std::string_view driver_variant_name(const DriverConfig& c);

// Accessors shared by the three variants.
const std::string& driver_executable(const DriverConfig& c);
const std::vector<std::string>& driver_arg_prefix(const DriverConfig& c);
const EnvPairs& driver_env_extra(const DriverConfig& c);
const std::optional<std::string>& driver_resume_session_id(const DriverConfig& c);
void set_driver_resume_session_id(DriverConfig& c, std::optional<std::string> id);

// The compact JSON the digest is taken over: {"Variant":{fields in declared order}}.
std::string driver_config_digest_json(const DriverConfig& c);
// "sha256:" + the first 8 bytes of SHA-256 over driver_config_digest_json, lower-case hex.
std::string driver_config_digest(const DriverConfig& c);

}  // namespace dravik::rt
