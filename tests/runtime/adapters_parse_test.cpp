// The three stream parsers: a table of single lines per tool, then the recorded
// sessions of tests/fixtures/agents/streams read line by line.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "adapters/claude.hpp"
#include "adapters/codex.hpp"
#include "adapters/gemini.hpp"
#include "adapters_test_util.hpp"

namespace dravik::rt {
namespace {

using namespace agent_line;
using testing::stream_lines;

using Parser = AgentLine (*)(std::string_view);

struct Case {
  const char* name;
  Parser parse;
  std::string line;
  AgentLine want;
};

Finished done(bool failed, std::optional<std::string> text = std::nullopt,
              std::optional<std::string> session = std::nullopt) {
  return Finished{turn_end_outcome(failed), std::move(text), std::move(session)};
}

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(describe(c.parse(c.line)), describe(c.want)) << c.name << ": " << c.line;
}

TEST(AdaptersParse, LinesEveryParserIgnores) {
  const std::vector<std::string> lines = {
      "not json",
      "[1,2]",
      R"({"no_type":1})",
      R"({"type":5})",
      "\"result\"",
      R"({"type":"RESULT"})",
      R"({"type":"Result"})",
      R"({"type":"unheard.of"})",
      std::string(100000, '[') + std::string(100000, ']'),  // too deep: refused before any walk
  };
  for (Parser p : {&parse_claude_line, &parse_codex_line, &parse_gemini_line})
    for (const auto& l : lines) EXPECT_EQ(describe(p(l)), "Ignored") << l.substr(0, 40);
}

TEST(AdaptersParse, ClaudeLines) {
  const Parser p = &parse_claude_line;
  const std::string long_error(1000, 'x');
  run_cases({
      {"init", p, R"({"type":"system","subtype":"init","session_id":"s-1"})", NativeSession{"s-1"}},
      {"init, empty id kept", p, R"({"type":"system","subtype":"init","session_id":""})", NativeSession{""}},
      {"init without id", p, R"({"type":"system","subtype":"init"})", Ignored{}},
      {"init, numeric id", p, R"({"type":"system","subtype":"init","session_id":7})", Ignored{}},
      {"other subtype", p, R"({"type":"system","subtype":"status","session_id":"s"})", Ignored{}},
      {"api_retry", p, R"({"type":"system","subtype":"api_retry","attempt":2,"max_retries":10,"retry_delay_ms":500})",
       Notice{"warn", "api_retry 2/10 延迟500ms（）"}},
      {"api_retry, fraction and error", p,
       R"({"type":"system","subtype":"api_retry","attempt":2.5,"max_retries":-3,"retry_delay_ms":18446744073709551615,"error":"overloaded"})",
       Notice{"warn", "api_retry 0/-3 延迟0ms（overloaded）"}},
      {"delta", p, R"({"type":"stream_event","event":{"delta":{"type":"text_delta","text":"he"}}})", Delta{"he"}},
      {"empty delta", p, R"({"type":"stream_event","event":{"delta":{"text":""}}})", Ignored{}},
      {"delta not a string", p, R"({"type":"stream_event","event":{"delta":{"text":1}}})", Ignored{}},
      {"assistant", p,
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"tool_use","name":"Bash"},{"type":"text","text":"b"}]}})",
       Transcript{"ab"}},
      {"assistant, numeric text", p, R"({"type":"assistant","message":{"content":[{"type":"text","text":3}]}})",
       Ignored{}},
      {"control request", p,
       R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash"}})",
       ApprovalRequest{"r1", "Bash"}},
      {"control request, toolName", p, R"({"type":"control_request","request_id":"r1","request":{"toolName":"Edit"}})",
       ApprovalRequest{"r1", "Edit"}},
      {"control request, no tool", p, R"({"type":"control_request","request_id":"r1"})", ApprovalRequest{"r1", ""}},
      {"control request without id", p, R"({"type":"control_request","request":{"tool_name":"Bash"}})", Ignored{}},
      {"control request, empty id", p, R"({"type":"control_request","request_id":""})", Ignored{}},
      {"result ok", p, R"({"type":"result","subtype":"success","is_error":false,"result":"fine","session_id":"s9"})",
       done(false, "fine", "s9")},
      {"result, error_ subtype", p, R"({"type":"result","subtype":"error_max_turns","is_error":false})",
       done(true, std::nullopt)},
      {"result, is_error as text", p, R"({"type":"result","subtype":"success","is_error":"true"})", done(false)},
      {"result, not logged in", p,
       R"({"type":"result","subtype":"success","is_error":true,"result":"Not logged in · Please run /login","session_id":""})",
       done(true, "Not logged in · Please run /login")},
      {"result, array text", p,
       R"({"type":"result","result":[{"type":"text","text":"x"},5,{"type":"image"},{"type":"text","text":"y"}]})",
       done(false, "xy")},
      {"result, bare", p, R"({"type":"result"})", done(false)},
  });
}

TEST(AdaptersParse, CodexLines) {
  const Parser p = &parse_codex_line;
  const std::string thousand(1000, 'e');
  run_cases({
      {"thread", p, R"({"type":"thread.started","thread_id":"t-1"})", NativeSession{"t-1"}},
      {"thread, empty id", p, R"({"type":"thread.started","thread_id":""})", Ignored{}},
      {"turn started", p, R"({"type":"turn.started"})", Ignored{}},
      {"message started", p, R"({"type":"item.started","item":{"type":"agent_message","text":"m"}})", Message{"m"}},
      {"message completed", p, R"({"type":"item.completed","item":{"type":"agent_message","text":"m"}})", Message{"m"}},
      {"message, null text", p, R"({"type":"item.updated","item":{"type":"agent_message","text":null}})", Message{""}},
      {"item without type", p, R"({"type":"item.completed","item":{"text":"m"}})", Ignored{}},
      {"no item", p, R"({"type":"item.completed"})", Ignored{}},
      {"item text a number", p, R"({"type":"item.completed","item":{"type":"agent_message","text":4}})", Ignored{}},
      {"command", p, R"({"type":"item.started","item":{"type":"command_execution","command":"ls"}})",
       Notice{"info", "codex command_execution"}},
      {"output only", p, R"({"type":"item.completed","item":{"type":"file_change","aggregated_output":""}})",
       Notice{"info", "codex file_change"}},
      {"null command", p, R"({"type":"item.completed","item":{"type":"reasoning","text":"r","command":null}})",
       Ignored{}},
      {"item error, cut to 400", p, R"({"type":"item.completed","item":{"type":"error","text":")" + thousand + R"("}})",
       Notice{"warn", "codex item error: " + std::string(400 - 18, 'e')}},
      {"item error, its text in message", p,
       R"({"type":"item.completed","item":{"type":"error","message":"Falling back from WebSockets to HTTPS transport."}})",
       Notice{"warn", "codex item error: Falling back from WebSockets to HTTPS transport."}},
      {"item error, text before message", p,
       R"({"type":"item.completed","item":{"type":"error","text":"t","message":"m"}})",
       Notice{"warn", "codex item error: t"}},
      {"item error, message not a string", p, R"({"type":"item.completed","item":{"type":"error","message":7}})",
       Notice{"warn", "codex item error: "}},
      {"turn completed", p, R"({"type":"turn.completed","usage":{}})", done(false)},
      {"turn failed, object", p, R"({"type":"turn.failed","error":{"message":"boom"}})", done(true, "boom")},
      {"turn failed, string", p, R"({"type":"turn.failed","error":"boom"})", done(true, "boom")},
      {"turn failed, no message", p, R"({"type":"turn.failed","error":{"code":1}})", done(true)},
      {"stream error", p, R"j({"type":"error","message":"Reconnecting... 1/5 (timeout)"})j",
       Notice{"warn", "codex error: Reconnecting... 1/5 (timeout)"}},
  });
}

TEST(AdaptersParse, GeminiLines) {
  const Parser p = &parse_gemini_line;
  const std::string three_hundred(300, 'o');
  run_cases({
      {"init", p, R"({"type":"init","session_id":"g-1"})", NativeSession{"g-1"}},
      {"init, sessionId", p, R"({"type":"init","sessionId":"g-2"})", NativeSession{"g-2"}},
      {"init, numeric id, sessionId not consulted", p, R"({"type":"init","session_id":5,"sessionId":"g-2"})",
       Ignored{}},
      {"init, empty", p, R"({"type":"init","session_id":""})", Ignored{}},
      {"assistant message", p, R"({"type":"message","role":"assistant","content":"hi","delta":true})", Message{"hi"}},
      {"message without role", p, R"({"type":"message","content":"hi"})", Message{"hi"}},
      {"user echo", p, R"({"type":"message","role":"user","content":"my prompt"})", Ignored{}},
      {"empty message", p, R"({"type":"message","role":"assistant","content":""})", Ignored{}},
      {"tool use", p, R"({"type":"tool_use","tool_name":"read_file"})", Notice{"info", "gemini tool_use: read_file"}},
      {"tool use, no name", p, R"({"type":"tool_use"})", Notice{"info", "gemini tool_use: "}},
      {"tool error wins", p, R"({"type":"tool_result","error":{"message":"denied"},"output":"x"})",
       Notice{"warn", "gemini tool error: denied"}},
      {"tool output cut to 200", p, R"({"type":"tool_result","output":")" + three_hundred + R"("})",
       Notice{"info", "gemini tool output: " + std::string(200, 'o')}},
      {"tool result, nothing", p, R"({"type":"tool_result","status":"success"})", Ignored{}},
      {"result", p, R"({"type":"result","status":"success","response":"done"})", done(false, "done")},
      {"result, bare", p, R"({"type":"result"})", done(false)},
      {"result, error", p,
       R"({"type":"result","status":"error","error":{"type":"FatalAuthenticationError","message":"no auth"}})",
       done(true, "no auth")},
      {"result, error without message", p, R"({"type":"result","status":"error"})", done(true)},
  });
}

// A recorded session, line by line, with what each line must mean.
void expect_session(const std::string& file, Parser p, const std::vector<AgentLine>& want) {
  const auto lines = stream_lines(file);
  ASSERT_EQ(lines.size(), want.size()) << file;
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(describe(p(lines[i])), describe(want[i])) << file << " line " << i + 1;
}

constexpr const char* kClaudeSession = "5f0c7a52-3d4e-4b8a-9c1f-2a6b7e8d9f01";
constexpr const char* kCodexThread = "0199a213-81c0-7800-8aa1-bbab2a035a53";
constexpr const char* kGeminiSession = "c8a3e1f0-2b4d-4f6a-9e8c-7d5b3a1f0e2c";

TEST(AdaptersParse, RecordedClaudeSessions) {
  const std::string answer = "Hello, \"world\"\n— 你好";
  expect_session("claude_ok.jsonl", &parse_claude_line,
                 {NativeSession{kClaudeSession}, Ignored{}, Ignored{}, Delta{"Hello"}, Delta{", \"world\"\n— 你好"},
                  Transcript{answer}, Ignored{}, Ignored{}, Ignored{}, done(false, answer, kClaudeSession)});
  // Not logged in: claude calls it a "success" with is_error true; the run must fail.
  expect_session("claude_not_logged_in.jsonl", &parse_claude_line,
                 {NativeSession{kClaudeSession}, Ignored{}, Transcript{"Not logged in · Please run /login"},
                  done(true, "Not logged in · Please run /login", kClaudeSession)});
  expect_session("claude_approval.jsonl", &parse_claude_line,
                 {NativeSession{kClaudeSession}, Notice{"warn", "api_retry 1/10 延迟500ms（overloaded_error）"},
                  ApprovalRequest{"req_7f3a", "Bash"}, Delta{"Listed."}, Transcript{"Listed."},
                  done(false, "Listed.", kClaudeSession)});
}

TEST(AdaptersParse, RecordedCodexSessions) {
  expect_session(
      "codex_ok.jsonl", &parse_codex_line,
      {NativeSession{kCodexThread}, Ignored{}, Ignored{}, Notice{"info", "codex command_execution"},
       Notice{"info", "codex command_execution"}, Message{"The folder holds README.md and src/."}, done(false)});
  // Offline: retries, an error item, and no terminal line at all (the tool then exits
  // non-zero): nothing here may read as a finished turn.
  std::vector<AgentLine> offline = {NativeSession{kCodexThread}, Ignored{}};
  for (int i = 1; i <= 5; ++i)
    offline.push_back(Notice{"warn", fmt::format("codex error: Reconnecting... {}/5 (stream disconnected before "
                                                 "completion: error sending request for url "
                                                 "(https://chatgpt.com/backend-api/codex/responses))",
                                                 i)});
  offline.push_back(Notice{"warn",
                           "codex item error: stream disconnected before completion: error sending request for url "
                           "(https://chatgpt.com/backend-api/codex/responses)"});
  expect_session("codex_offline.jsonl", &parse_codex_line, offline);
}

TEST(AdaptersParse, RecordedGeminiSessions) {
  // The echoed prompt is not part of the answer.
  expect_session("gemini_ok.jsonl", &parse_gemini_line,
                 {NativeSession{kGeminiSession}, Ignored{}, Notice{"info", "gemini tool_use: list_directory"},
                  Notice{"info", "gemini tool output: Listed 2 item(s)."}, Message{"The folder holds "},
                  Message{"README.md and src/."}, done(false)});
  expect_session("gemini_error.jsonl", &parse_gemini_line,
                 {NativeSession{kGeminiSession}, Ignored{},
                  done(true,
                       "Please set an Auth method in your settings.json or specify one of the following environment "
                       "variables before running: GEMINI_API_KEY, GOOGLE_GENAI_USE_VERTEXAI, GOOGLE_GENAI_USE_GCA")});
}

}  // namespace
}  // namespace dravik::rt
