// What the kernel says to the agent tools: each tool's argument list, and the lines it
// writes to claude's standard input. Pure functions, no input or output.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapters/driver_config.hpp"

namespace dravik::rt {

// A value that would reach a tool's command line as an option ("-x" after "--resume").
struct OptionValueRefused {
  std::string field;  // "resume_session_id", "model", "permission_mode", "sandbox", "approval_mode"
  std::string value;
  std::string display() const;
  bool operator==(const OptionValueRefused&) const = default;
};

using ArgList = std::vector<std::string>;

// The argument lists after the executable, the config's arg_prefix first. codex and
// gemini take the prompt as the last argument, behind "--" so that it is never read
// as an option; claude reads the prompt from standard input.
std::expected<ArgList, OptionValueRefused> claude_args(const ClaudeConfig& c);
std::expected<ArgList, OptionValueRefused> codex_args(const CodexConfig& c, std::string_view prompt);
std::expected<ArgList, OptionValueRefused> gemini_args(const GeminiConfig& c, std::string_view prompt);
// The list for whichever tool the config names; claude ignores the prompt.
std::expected<ArgList, OptionValueRefused> driver_args(const DriverConfig& c, std::string_view prompt);

// claude's first stdin line (without the line feed the caller appends).
std::string claude_user_message(std::string_view prompt);
// claude's answer to a "control_request" (without the line feed).
std::string claude_control_response(std::string_view request_id, bool allow, const std::optional<std::string>& message);

// The concatenated "text" strings of the content blocks of type "text".
std::string content_text(const nlohmann::json& blocks);

}  // namespace dravik::rt
