// Finding an agent tool's real program: the tool name is looked up along PATH (in this
// process, no shell), its links are resolved, and a Node.js script target is started
// through "node" with the script as the argument prefix.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace dravik::rt {

// The tool's program and the arguments that go before the tool's own.
struct ResolvedCli {
  std::string executable;
  std::vector<std::string> arg_prefix;
  bool operator==(const ResolvedCli&) const = default;
};
// No such tool: {"ok": false, "error": text}.
struct CliNotFound {
  std::string error;
  bool operator==(const CliNotFound&) const = default;
};
using CliResolution = std::variant<ResolvedCli, CliNotFound>;

// The resolution could not be carried out: {name "ResolveError", message}.
struct ResolveError {
  std::string message;
  const std::string& display() const { return message; }
  bool operator==(const ResolveError&) const = default;
};

// {"argPrefix": [...], "executable": ..., "ok": true} or {"error": ..., "ok": false}.
nlohmann::json cli_resolution_to_json(const CliResolution& r);

// 1 or more ASCII letters, digits or "-".
bool valid_cli_name(std::string_view name);

// Looks `name` up in the directories of `path_value` (a PATH text): empty and relative
// entries are skipped; the first regular, executable file wins. Blocks (file system).
std::expected<CliResolution, ResolveError> resolve_cli_in(std::string_view name, std::string_view path_value);
// The same with the process's PATH.
std::expected<CliResolution, ResolveError> resolve_cli(std::string_view name);

}  // namespace dravik::rt
