// The agent tools' command lines and claude's stdin lines, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapters/drivers.hpp"

namespace dravik::rt {
namespace {

using V = std::vector<std::string>;

ClaudeConfig claude() { return std::get<ClaudeConfig>(claude_defaults()); }
CodexConfig codex() { return std::get<CodexConfig>(codex_defaults()); }
GeminiConfig gemini() { return std::get<GeminiConfig>(gemini_defaults()); }

TEST(AdaptersDrivers, ClaudeCommandLines) {
  auto c = claude();
  const V base = {
      "-p",        "--input-format",    "stream-json", "--output-format", "stream-json", "--include-partial-messages",
      "--verbose", "--permission-mode", "dontAsk"};
  EXPECT_EQ(claude_args(c).value(), base);  // nine arguments, no prompt

  c.arg_prefix = {"/opt/cli.js"};
  c.permission_mode = "acceptEdits";
  c.resume_session_id = "sess-1";
  c.model = "";  // present though empty: an empty argument
  V want = {"/opt/cli.js"};
  want.insert(want.end(), base.begin(), base.end() - 1);
  want.insert(want.end(), {"acceptEdits", "--resume", "sess-1", "--model", ""});
  EXPECT_EQ(claude_args(c).value(), want);
}

TEST(AdaptersDrivers, CodexCommandLines) {
  auto c = codex();
  EXPECT_EQ(codex_args(c, "do it").value(),
            (V{"exec", "--json", "--skip-git-repo-check", "-s", "read-only", "--", "do it"}));
  c.arg_prefix = {"/usr/lib/node_modules/@openai/codex/bin/codex.js"};
  c.resume_session_id = "thr-1";
  c.model = "gpt-5";
  c.sandbox = "workspace-write";
  EXPECT_EQ(codex_args(c, "line1\nline2 \"q\"").value(),
            (V{"/usr/lib/node_modules/@openai/codex/bin/codex.js", "exec", "resume", "thr-1", "--json",
               "--skip-git-repo-check", "-s", "workspace-write", "--model", "gpt-5", "--", "line1\nline2 \"q\""}));
}

TEST(AdaptersDrivers, GeminiCommandLines) {
  auto g = gemini();
  EXPECT_EQ(gemini_args(g, "p").value(),
            (V{"--output-format", "stream-json", "--approval-mode", "auto_edit", "--", "p"}));
  g.resume_session_id = "latest";
  g.model = "gemini-2.5-pro";
  EXPECT_EQ(gemini_args(g, "p").value(), (V{"--output-format", "stream-json", "--approval-mode", "auto_edit",
                                            "--resume", "latest", "--model", "gemini-2.5-pro", "--", "p"}));
  // driver_args picks by variant; claude ignores the prompt.
  EXPECT_EQ(driver_args(gemini_defaults(), "p").value(), gemini_args(gemini(), "p").value());
  EXPECT_EQ(driver_args(claude_defaults(), "p").value(), claude_args(claude()).value());
}

TEST(AdaptersDrivers, OptionLikeValuesNeverBecomeOptions) {
  // A prompt that looks like an option stays a positional argument behind "--".
  const auto a = codex_args(codex(), "--dangerously-bypass-approvals-and-sandbox").value();
  ASSERT_GE(a.size(), 2u);
  EXPECT_EQ(a[a.size() - 2], "--");
  EXPECT_EQ(a.back(), "--dangerously-bypass-approvals-and-sandbox");
  const auto g = gemini_args(gemini(), "-y").value();
  EXPECT_EQ(g[g.size() - 2], "--");

  // Ids, modes and models that begin with "-" are refused.
  auto c1 = claude();
  c1.permission_mode = "--dangerously-skip-permissions";
  auto c2 = claude();
  c2.resume_session_id = "-x";
  auto x1 = codex();
  x1.sandbox = "-danger-full-access";
  auto x2 = codex();
  x2.resume_session_id = "--last";
  auto g1 = gemini();
  g1.approval_mode = "-y";
  auto g2 = gemini();
  g2.model = "--yolo";
  struct Case {
    std::expected<ArgList, OptionValueRefused> got;
    std::string field;
  };
  for (const auto& c : {Case{claude_args(c1), "permission_mode"}, Case{claude_args(c2), "resume_session_id"},
                        Case{codex_args(x1, "p"), "sandbox"}, Case{codex_args(x2, "p"), "resume_session_id"},
                        Case{gemini_args(g1, "p"), "approval_mode"}, Case{gemini_args(g2, "p"), "model"}}) {
    ASSERT_FALSE(c.got.has_value()) << c.field;
    EXPECT_EQ(c.got.error().field, c.field);
    EXPECT_NE(c.got.error().display().find("不能以 \"-\" 开头"), std::string::npos);
  }
  // A "-" inside a value is fine.
  auto ok = codex();
  ok.resume_session_id = "a-b";
  EXPECT_TRUE(codex_args(ok, "p").has_value());
}

TEST(AdaptersDrivers, ClaudeStdinLines) {
  EXPECT_EQ(
      claude_user_message("say \"hi\"\nthen 你好\\"),
      R"({"message":{"content":[{"text":"say \"hi\"\nthen 你好\\","type":"text"}],"role":"user"},"type":"user"})");
  EXPECT_EQ(claude_user_message("\x01"),
            R"({"message":{"content":[{"text":"\u0001","type":"text"}],"role":"user"},"type":"user"})");
  EXPECT_EQ(claude_control_response("req_1", true, "ignored"),
            R"({"request_id":"req_1","response":{"behavior":"allow","subtype":"success"},"type":"control_response"})");
  EXPECT_EQ(
      claude_control_response("req_1", false, std::nullopt),
      R"({"request_id":"req_1","response":{"behavior":"deny","message":"用户拒绝了该操作","subtype":"success"},"type":"control_response"})");
  EXPECT_EQ(
      claude_control_response("req_1", false, "not \"now\""),
      R"({"request_id":"req_1","response":{"behavior":"deny","message":"not \"now\"","subtype":"success"},"type":"control_response"})");
  EXPECT_EQ(
      claude_control_response("r", false, ""),
      R"({"request_id":"r","response":{"behavior":"deny","message":"","subtype":"success"},"type":"control_response"})");
}

TEST(AdaptersDrivers, ContentText) {
  using nlohmann::json;
  EXPECT_EQ(content_text(json::parse(
                R"([{"type":"text","text":"a"},{"type":"tool_use","text":"z"},"s",{"type":"text","text":"b"}])")),
            "ab");
  EXPECT_EQ(content_text(json::parse(R"([{"type":"text","text":5}])")), "");
  EXPECT_EQ(content_text(json::array()), "");
  EXPECT_EQ(content_text(json::parse(R"([{"type":"TEXT","text":"a"},{"text":"b"}])")), "");
}

}  // namespace
}  // namespace dravik::rt
