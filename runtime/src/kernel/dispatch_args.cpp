/*
 * Turns the JSON argument list of a dispatch into a DispatchArgs, with the driver name choosing
 * which configuration type it carries. The fields are checked in turn, and the first one refused
 * ends the reading with an InvalidArgs message, so no partly filled result gets out. Two small
 * readers set the tone: a required string that is absent or of another type is an error, while an
 * optional one in the same state counts as not given.
 */
#include "kernel/dispatch_args.hpp"

#include <fmt/format.h>

namespace dravik::rt {

namespace {

std::unexpected<InvalidArgs> invalid(std::string msg) { return std::unexpected(InvalidArgs{std::move(msg)}); }

// Compares against ASCII ranges, so the locale has no say. An "=" is refused too, which would
// otherwise end the name early in a NAME=value entry.
bool valid_env_name(const std::string& n) {
  if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
  for (char ch : n)
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
  return true;
}

// Looks at the first byte only: "read-only" passes, "--x" doesn't, and neither does a lone "-". An
// empty value passes.
bool option_like(const std::string& v) { return !v.empty() && v.front() == '-'; }

std::unexpected<InvalidArgs> option_refused(std::string_view key) {
  return invalid(fmt::format("非法 {}: 不能以 \"-\" 开头", key));
}

}  // namespace

std::expected<std::string, InvalidArgs> require_str_arg(const nlohmann::json& v, std::string_view key) {
  if (v.is_object()) {
    auto it = v.find(key);
    if (it != v.end() && it->is_string()) return it->get<std::string>();
  }
  // A container that isn't an object, an absent key and a value of another type all give this
  // message.
  return invalid(fmt::format("缺 {}", key));
}

// An empty string counts as given and is returned as such, so a default supplied with value_or
// doesn't replace it.
std::optional<std::string> opt_str_arg(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> json_string_list(const nlohmann::json& arr) {
  std::vector<std::string> out;
  if (!arr.is_array()) return out;
  // Elements of other types are dropped without an error: ["a", 1, "b"] gives a and b.
  for (const auto& e : arr)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::expected<DispatchArgs, InvalidArgs> read_dispatch_args(const nlohmann::json& arg_list) {
  if (!arg_list.is_array() || arg_list.empty()) return invalid("缺少 dispatch 入参");
  // Elements after the first are ignored. If this one isn't an object, the commandId check below
  // fails, so the later calls to a.find run on objects only.
  const nlohmann::json& a = arg_list.front();

  DispatchArgs d;
  auto command_id = require_str_arg(a, "commandId");
  if (!command_id) return std::unexpected(command_id.error());
  auto thread_id = require_str_arg(a, "threadId");
  if (!thread_id) return std::unexpected(thread_id.error());
  d.command_id = std::move(*command_id);
  d.thread_id = std::move(*thread_id);
  d.session_id = opt_str_arg(a, "sessionId").value_or("");
  auto prompt = require_str_arg(a, "prompt");
  if (!prompt) return std::unexpected(prompt.error());
  d.prompt = std::move(*prompt);
  // A driver of another type also falls back to this default; only an unknown string is refused
  // further down.
  const std::string driver = opt_str_arg(a, "driver").value_or("claude");
  auto executable = opt_str_arg(a, "executable");
  if (!executable) return invalid("缺 executable（解析后的 CLI 路径）");
  std::vector<std::string> arg_prefix;
  // An argPrefix that isn't an array gives an empty list, not an error.
  if (auto it = a.find("argPrefix"); it != a.end()) arg_prefix = json_string_list(*it);
  d.cwd = opt_str_arg(a, "cwd").value_or(".");

  // "env": extra environment of the tool (names of letters, digits and "_", not
  // starting with a digit; string values), set on top of the shell's own.
  EnvPairs env;
  if (auto it = a.find("env"); it != a.end() && it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      // The name is checked before the value's type, so a bad name refuses the whole dispatch even
      // when its value would be skipped. A good name with a non-string value is left out.
      if (!valid_env_name(name)) return invalid(fmt::format("非法 env: {}", name));
      if (value.is_string()) env.emplace_back(name, value.get<std::string>());
    }
  }
  const auto resume = opt_str_arg(a, "resumeNativeSessionId");
  if (driver == "claude") {
    // Starting from the defaults keeps each setting that isn't overwritten below. std::get throws
    // if the defaults hold another driver's configuration, so the two must match.
    ClaudeConfig c = std::get<ClaudeConfig>(claude_defaults());
    if (auto m = opt_str_arg(a, "permissionMode")) c.permission_mode = *m;
    // Runs after the override, so it covers the default as well as a value from the caller.
    if (option_like(c.permission_mode)) return option_refused("permissionMode");
    c.resume_session_id = resume;
    c.executable = *executable;
    // The moves are sound because just one driver branch runs; resume is copied, as it's needed
    // again after the branches.
    c.arg_prefix = std::move(arg_prefix);
    c.env_extra = std::move(env);
    d.driver = std::move(c);
  } else if (driver == "codex") {
    CodexConfig c = std::get<CodexConfig>(codex_defaults());
    // Each driver takes its mode from its own key: sandbox here, approvalMode for gemini.
    if (auto m = opt_str_arg(a, "sandbox")) c.sandbox = *m;
    if (option_like(c.sandbox)) return option_refused("sandbox");
    c.resume_session_id = resume;
    c.executable = *executable;
    c.arg_prefix = std::move(arg_prefix);
    c.env_extra = std::move(env);
    d.driver = std::move(c);
  } else if (driver == "gemini") {
    GeminiConfig c = std::get<GeminiConfig>(gemini_defaults());
    if (auto m = opt_str_arg(a, "approvalMode")) c.approval_mode = *m;
    if (option_like(c.approval_mode)) return option_refused("approvalMode");
    c.resume_session_id = resume;
    c.executable = *executable;
    c.arg_prefix = std::move(arg_prefix);
    c.env_extra = std::move(env);
    d.driver = std::move(c);
  } else {
    return invalid(fmt::format("未知 driver: {}", driver));
  }
  // One check serves the three drivers. The configuration already holds the value by now, but a
  // refusal discards d with it.
  if (resume && option_like(*resume)) return option_refused("resumeNativeSessionId");

  d.instance_id = opt_str_arg(a, "instanceId");
  d.resume_native_session_id = resume;
  d.handoff_from_session_id = opt_str_arg(a, "handoffFromSessionId");
  d.worktree_path = opt_str_arg(a, "worktreePath");
  // Kept as the caller gave it: without the key this stays empty, even though a claude
  // configuration then holds its default mode.
  d.permission_mode = opt_str_arg(a, "permissionMode");
  // Parsed text stores 5 as unsigned, while a value built in code from a signed int is stored as
  // signed, hence the two branches. Values such as -3, 2.5 or "5" leave the field untouched.
  if (auto it = a.find("handoffBudgetChars"); it != a.end()) {
    // A non-negative integer (not a fraction); anything else reads as 0.
    if (it->is_number_unsigned()) d.handoff_budget_chars = it->get<uint64_t>();
    else if (it->is_number_integer() && it->get<int64_t>() >= 0)
      d.handoff_budget_chars = static_cast<uint64_t>(it->get<int64_t>());
  }
  return d;
}

}  // namespace dravik::rt
