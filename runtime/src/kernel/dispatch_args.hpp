// One run's launch settings as the dispatch reads them from the user interface's
// arguments, and the argument readers the runtime routes share.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapters/driver_config.hpp"

namespace dravik::rt {

struct DispatchArgs {
  std::string command_id;
  std::string thread_id;
  std::string session_id;  // "" when absent
  std::string prompt;
  std::string cwd = ".";
  std::optional<std::string> instance_id;
  std::optional<std::string> resume_native_session_id;
  std::optional<std::string> permission_mode;
  std::optional<std::string> handoff_from_session_id;
  std::optional<std::string> worktree_path;
  DriverConfig driver = claude_defaults();
  uint64_t handoff_budget_chars = 0;  // 0: the hand-off's own default
  bool operator==(const DispatchArgs&) const = default;
};

// An argument the routes refuse: answered as {name "InvalidArgs", message}.
struct InvalidArgs {
  std::string message;
  const std::string& display() const { return message; }
  bool operator==(const InvalidArgs&) const = default;
};

// The member's text when `v` is an object with a string under `key`, else "缺 {key}".
std::expected<std::string, InvalidArgs> require_str_arg(const nlohmann::json& v, std::string_view key);
// The member's text when it is a string; nothing in every other case.
std::optional<std::string> opt_str_arg(const nlohmann::json& v, std::string_view key);
// The string elements of an array, in order; other elements are skipped.
std::vector<std::string> json_string_list(const nlohmann::json& arr);

// Reads the dispatch's argument list (its first element is the argument object) into
// DispatchArgs with the chosen tool's DriverConfig. A mode or resume id that begins
// with "-" is refused: it would reach the tool's command line as an option.
std::expected<DispatchArgs, InvalidArgs> read_dispatch_args(const nlohmann::json& arg_list);

}  // namespace dravik::rt
