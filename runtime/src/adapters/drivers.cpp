/*
 * Builds the argument lists for the three tools and the JSON lines sent to claude. Each list
 * builder first runs check_common, which refuses a mode, session id or model that begins with "-",
 * and only then adds its options to a copy of arg_prefix. driver_args picks the builder by
 * variant; for claude the prompt travels in claude_user_message instead. content_text works in the
 * other direction, taking the text out of blocks that claude sent.
 */
#include "adapters/drivers.hpp"

#include <fmt/format.h>

#include "common/typed_error.hpp"

namespace dravik::rt {

namespace {

bool option_like(std::string_view v) { return !v.empty() && v.front() == '-'; }

// An empty value passes, since only a leading "-" is refused; the overload below lets an absent
// one pass as well.
std::optional<OptionValueRefused> check(std::string_view field, const std::string& v) {
  if (option_like(v)) return OptionValueRefused{std::string(field), v};
  return std::nullopt;
}
std::optional<OptionValueRefused> check(std::string_view field, const std::optional<std::string>& v) {
  if (v) return check(field, *v);
  return std::nullopt;
}

// Stops at the first refusal in the order mode, session id, model: with both a bad mode and a
// model of "-x", only the mode is reported.
template <class C>
std::optional<OptionValueRefused> check_common(const C& c, std::string_view mode_field, const std::string& mode) {
  if (auto e = check(mode_field, mode)) return e;
  if (auto e = check("resume_session_id", c.resume_session_id)) return e;
  return check("model", c.model);
}

// Compact JSON, keys in ascending order (nlohmann's object order), non-ASCII as is.
std::string compact(const nlohmann::json& j) {
  // An indent of -1 keeps the text on one line, and line feeds inside strings are escaped, so one
  // message stays one line of the stream. With the replace handler invalid UTF-8 becomes U+FFFD;
  // the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string OptionValueRefused::display() const {
  return fmt::format("{} 不能以 \"-\" 开头（会被当作命令行选项）: {}", field, value);
}

std::expected<ArgList, OptionValueRefused> claude_args(const ClaudeConfig& c) {
  if (auto e = check_common(c, "permission_mode", c.permission_mode)) return std::unexpected(*e);
  ArgList a = c.arg_prefix;
  a.insert(a.end(), {"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                     "--include-partial-messages", "--verbose", "--permission-mode", c.permission_mode});
  if (c.resume_session_id) a.insert(a.end(), {"--resume", *c.resume_session_id});
  if (c.model) a.insert(a.end(), {"--model", *c.model});
  return a;
}

// "resume" and its id must directly follow "exec", being a subcommand and not an option. With the
// defaults, the id "abc" and the prompt "hi" the list is: exec resume abc --json
// --skip-git-repo-check -s read-only -- hi.
std::expected<ArgList, OptionValueRefused> codex_args(const CodexConfig& c, std::string_view prompt) {
  if (auto e = check_common(c, "sandbox", c.sandbox)) return std::unexpected(*e);
  ArgList a = c.arg_prefix;
  a.push_back("exec");
  if (c.resume_session_id) a.insert(a.end(), {"resume", *c.resume_session_id});
  a.insert(a.end(), {"--json", "--skip-git-repo-check", "-s", c.sandbox});
  if (c.model) a.insert(a.end(), {"--model", *c.model});
  a.push_back("--");
  a.emplace_back(prompt);
  return a;
}

// Resuming is an ordinary option here, so it may stand among the others, but all of them must come
// before "--".
std::expected<ArgList, OptionValueRefused> gemini_args(const GeminiConfig& c, std::string_view prompt) {
  if (auto e = check_common(c, "approval_mode", c.approval_mode)) return std::unexpected(*e);
  ArgList a = c.arg_prefix;
  a.insert(a.end(), {"--output-format", "stream-json", "--approval-mode", c.approval_mode});
  if (c.resume_session_id) a.insert(a.end(), {"--resume", *c.resume_session_id});
  if (c.model) a.insert(a.end(), {"--model", *c.model});
  a.push_back("--");
  a.emplace_back(prompt);
  return a;
}

std::expected<ArgList, OptionValueRefused> driver_args(const DriverConfig& c, std::string_view prompt) {
  return std::visit(overloaded{[](const ClaudeConfig& v) { return claude_args(v); },
                               [&](const CodexConfig& v) { return codex_args(v, prompt); },
                               [&](const GeminiConfig& v) { return gemini_args(v, prompt); }},
                    c);
}

std::string claude_user_message(std::string_view prompt) {
  nlohmann::json block = {{"text", std::string(prompt)}, {"type", "text"}};
  // The explicit array() keeps content a list of one block; bare braces around a single JSON value
  // can be taken as that value itself.
  nlohmann::json msg = {{"message", {{"content", nlohmann::json::array({block})}, {"role", "user"}}}, {"type", "user"}};
  return compact(msg);
}

std::string claude_control_response(std::string_view request_id, bool allow,
                                    const std::optional<std::string>& message) {
  nlohmann::json response = {{"behavior", allow ? "allow" : "deny"}, {"subtype", "success"}};
  // The message goes out only with a denial; one passed along with allow is dropped. The default
  // text replaces an absent message, not an empty one. The subtype stays "success" either way, and
  // behavior alone carries the decision.
  if (!allow) response["message"] = message.value_or("用户拒绝了该操作");
  nlohmann::json j = {{"request_id", std::string(request_id)}, {"response", response}, {"type", "control_response"}};
  return compact(j);
}

// Blocks of other types or without a string "text" are skipped, and the rest are joined with no
// separator: text "a", a tool_use block and text "b" give "ab".
std::string content_text(const nlohmann::json& blocks) {
  std::string out;
  if (!blocks.is_array()) return out;
  for (const auto& b : blocks) {
    if (!b.is_object()) continue;
    auto t = b.find("type");
    if (t == b.end() || !t->is_string() || t->get_ref<const std::string&>() != "text") continue;
    auto x = b.find("text");
    if (x == b.end() || !x->is_string()) continue;
    out += x->get_ref<const std::string&>();
  }
  return out;
}

}  // namespace dravik::rt
