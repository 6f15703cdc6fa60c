// Reading the dispatch's arguments into DispatchArgs and DriverConfig, and the
// configuration digest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "kernel/dispatch_args.hpp"

namespace dravik::rt {
namespace {

using nlohmann::json;

// The smallest set of members that is accepted. It names no driver, so tests built on it get
// claude unless they add one.
json base() { return {{"commandId", "c1"}, {"threadId", "t1"}, {"prompt", "hi"}, {"executable", "/bin/claude"}}; }
// Returns a changed copy of the object. A key that starts with "-" and holds null removes the
// member named after the dash: {"-prompt", null} drops prompt. Any other pair overwrites, so a
// plain key with null stores a real null, which the budget cases below rely on.
json with(json o, const json& extra) {
  for (auto& [k, v] : extra.items()) {
    if (v.is_null() && k.starts_with("-")) o.erase(k.substr(1));
    else o[k] = v;
  }
  return o;
}

TEST(KernelDispatchArgs, RefusalTable) {
  struct Case {
    json list;
    std::string message;
  };
  // Each row breaks one thing, and the exact message shows which check answered. An argument list
  // that is not an array reads as an empty one, and a commandId or prompt of the wrong type reads
  // as missing. Driver names are matched by case, so "Claude" is unknown.
  const std::vector<Case> cases = {
      {json::array(), "缺少 dispatch 入参"},
      {json::object(), "缺少 dispatch 入参"},
      {json::array({5}), "缺 commandId"},
      {json::array({json::object()}), "缺 commandId"},
      {json::array({with(base(), {{"commandId", 1}})}), "缺 commandId"},
      {json::array({with(base(), {{"-threadId", nullptr}})}), "缺 threadId"},
      {json::array({with(base(), {{"-prompt", nullptr}})}), "缺 prompt"},
      {json::array({with(base(), {{"prompt", json::array()}})}), "缺 prompt"},
      {json::array({with(base(), {{"-executable", nullptr}})}), "缺 executable（解析后的 CLI 路径）"},
      {json::array({with(base(), {{"driver", "Claude"}})}), "未知 driver: Claude"},
      {json::array({with(base(), {{"driver", "pi"}})}), "未知 driver: pi"},
      // Values that would reach a command line as options.
      {json::array({with(base(), {{"permissionMode", "--dangerously-skip-permissions"}})}),
       "非法 permissionMode: 不能以 \"-\" 开头"},
      {json::array({with(base(), {{"driver", "codex"}, {"sandbox", "-c"}})}), "非法 sandbox: 不能以 \"-\" 开头"},
      {json::array({with(base(), {{"driver", "gemini"}, {"approvalMode", "--yolo"}})}),
       "非法 approvalMode: 不能以 \"-\" 开头"},
      {json::array({with(base(), {{"driver", "codex"}, {"resumeNativeSessionId", "--last"}})}),
       "非法 resumeNativeSessionId: 不能以 \"-\" 开头"},
  };
  for (const auto& c : cases) {
    auto r = read_dispatch_args(c.list);
    // The dump names the failing row, as the loop itself gives no hint of which one it was.
    ASSERT_FALSE(r.has_value()) << c.list.dump();
    EXPECT_EQ(r.error().message, c.message) << c.list.dump();
  }
}

TEST(KernelDispatchArgs, DefaultsAndMembers) {
  // Minimal: claude with its defaults; empty executable accepted; a non-string driver is claude.
  auto d = read_dispatch_args(json::array({with(base(), {{"executable", ""}, {"driver", 3}})})).value();
  // Left-out strings take plain defaults, while the optional members stay absent, so later code
  // can tell "not given" from "given but empty".
  EXPECT_EQ(d.session_id, "");
  EXPECT_EQ(d.cwd, ".");
  EXPECT_EQ(d.handoff_budget_chars, 0u);
  EXPECT_FALSE(d.permission_mode || d.instance_id || d.worktree_path || d.handoff_from_session_id);
  // std::get throws when the variant holds another driver, so this line also checks that claude
  // was chosen.
  auto c = std::get<ClaudeConfig>(d.driver);
  EXPECT_EQ(c.executable, "");
  EXPECT_EQ(c.permission_mode, "dontAsk");

  // Every member read; permissionMode feeds claude's mode and the run row.
  d = read_dispatch_args(json::array({with(base(), {{"sessionId", "s1"},
                                                    {"cwd", "/w"},
                                                    {"argPrefix", {"/x/cli.js", 4, "b"}},
                                                    {"permissionMode", "plan"},
                                                    {"resumeNativeSessionId", "n-1"},
                                                    {"instanceId", "i"},
                                                    {"worktreePath", "/w/t"},
                                                    {"handoffFromSessionId", "s0"},
                                                    {"handoffBudgetChars", 500}})}))
          .value();
  c = std::get<ClaudeConfig>(d.driver);
  // The 4 in argPrefix is dropped without an error and the strings around it keep their order.
  EXPECT_EQ(c.arg_prefix, (std::vector<std::string>{"/x/cli.js", "b"}));
  EXPECT_EQ(c.permission_mode, "plan");
  EXPECT_EQ(c.resume_session_id, "n-1");
  EXPECT_EQ(d.permission_mode, "plan");
  EXPECT_EQ(d.resume_native_session_id, "n-1");
  EXPECT_EQ(d.session_id, "s1");
  EXPECT_EQ(d.cwd, "/w");
  EXPECT_EQ(d.instance_id, "i");
  EXPECT_EQ(d.worktree_path, "/w/t");
  EXPECT_EQ(d.handoff_from_session_id, "s0");
  EXPECT_EQ(d.handoff_budget_chars, 500u);

  // codex and gemini: their own mode members; permissionMode only reaches the run row.
  d = read_dispatch_args(json::array({with(base(), {{"driver", "codex"}, {"permissionMode", "-odd"}})})).value();
  // A permissionMode of "-odd" is accepted for codex because it does not feed the sandbox, which
  // keeps its default. With claude a value like this is refused, since there it becomes the mode.
  EXPECT_EQ(std::get<CodexConfig>(d.driver).sandbox, "read-only");
  EXPECT_TRUE(std::get<CodexConfig>(d.driver).close_stdin);
  EXPECT_EQ(d.permission_mode, "-odd");
  d = read_dispatch_args(json::array({with(base(), {{"driver", "gemini"}, {"approvalMode", "yolo"}})})).value();
  EXPECT_EQ(std::get<GeminiConfig>(d.driver).approval_mode, "yolo");

  // Optional members of another type are absent; odd budgets read as 0.
  for (const json& budget : {json(-5), json(2.5), json("12"), json(nullptr)}) {
    d = read_dispatch_args(json::array({with(base(), {{"handoffBudgetChars", budget}, {"instanceId", 7}})})).value();
    // A negative, fractional, string or null budget is not refused but becomes 0, the same as
    // leaving it out. The numeric instanceId is likewise treated as absent.
    EXPECT_EQ(d.handoff_budget_chars, 0u) << budget.dump();
    EXPECT_FALSE(d.instance_id);
  }
}

// Works out the expected digest straight from OpenSSL, so the code under test is not compared with
// itself. Only the first 8 of the 32 bytes are kept, which gives 16 hex digits after the "sha256:"
// mark.
std::string sha_prefix(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  std::string out = "sha256:";
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// The digest is taken over this exact text, so member order, nulls and spacing are all fixed by
// the expected strings. Changing any of them would change the digest of every configuration, and
// sessions recorded under the old one would no longer match.
TEST(KernelDispatchArgs, ConfigDigest) {
  EXPECT_EQ(
      driver_config_digest_json(claude_defaults()),
      R"({"Claude":{"executable":"claude","arg_prefix":[],"permission_mode":"dontAsk","model":null,"resume_session_id":null,"env_extra":[]}})");
  EXPECT_EQ(
      driver_config_digest_json(codex_defaults()),
      R"({"Codex":{"executable":"codex","arg_prefix":[],"sandbox":"read-only","model":null,"resume_session_id":null,"close_stdin":true,"env_extra":[]}})");
  GeminiConfig g = std::get<GeminiConfig>(gemini_defaults());
  g.executable = "/p/\"g\"\\x/y";
  g.arg_prefix = {"a\tb", std::string("\x01\x1f\x7f", 3), "é"};
  g.model = "m";
  g.env_extra = {{"GEMINI_CLI_TRUST_WORKSPACE", "true"}};
  const std::string gj = driver_config_digest_json(g);
  EXPECT_EQ(gj,
            "{\"Gemini\":{\"executable\":\"/p/\\\"g\\\"\\\\x/y\",\"arg_prefix\":[\"a\\tb\",\"\\u0001\\u001f\x7f\","
            "\"é\"],\"approval_mode\":\"auto_edit\",\"model\":\"m\",\"resume_session_id\":null,"
            "\"env_extra\":[[\"GEMINI_CLI_TRUST_WORKSPACE\",\"true\"]]}}");
  // Checked against OpenSSL's digest of the same text; stable and sensitive to each field.
  EXPECT_EQ(driver_config_digest(g), sha_prefix(gj));
  // Seven characters of "sha256:" and 16 hex digits.
  EXPECT_EQ(driver_config_digest(g).size(), 7u + 16u);
  EXPECT_EQ(driver_config_digest(g), driver_config_digest(g));
  const std::string d0 = driver_config_digest(claude_defaults());
  // Every call starts from fresh defaults, so each digest differs from d0 through one field alone
  // and a field missing from the text would show up by itself.
  auto changed = [&](auto f) {
    DriverConfig c = claude_defaults();
    f(std::get<ClaudeConfig>(c));
    return driver_config_digest(c);
  };
  EXPECT_NE(changed([](ClaudeConfig& c) { c.executable = "x"; }), d0);
  EXPECT_NE(changed([](ClaudeConfig& c) { c.arg_prefix = {"a"}; }), d0);
  EXPECT_NE(changed([](ClaudeConfig& c) { c.permission_mode = "plan"; }), d0);
  EXPECT_NE(changed([](ClaudeConfig& c) { c.resume_session_id = ""; }), d0);  // present-but-empty is not null
}

}  // namespace
}  // namespace dravik::rt
