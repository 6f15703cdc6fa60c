// Script evaluation's bounds on the headless backend, with a ws client as the engine:
// the evaluations waiting in one webview, the time-out's cap, the end of every
// evaluation with its connection, and the outcomes a page's answers turn into.
#include <future>

#include "handlers_support.hpp"
#include "windows/page_eval.hpp"

namespace dravik::test {
namespace {

std::string req(uint64_t id, const std::string& cmd, const json& p) {
  return json{{"send", json{{"t", "req"}, {"id", id}, {"cmd", cmd}, {"p", p}}.dump()}}.dump();
}

TEST(PageEval, WaitingEvaluationsAreBoundedAndEndWithTheirConnection) {
  HeadlessRig rig;
  rig.ctx->timings.eval_max_pending_per_view = 4;
  auto ev = handlers::page_evaluator(*rig.ctx);
  auto client = rig.connect_client();
  // The page never settles these (no responder); a time-out of about 31,700 years.
  const json p{{"code", "new Promise(() => {})"}, {"timeoutMs", 1000000000000}};
  for (uint64_t id = 1; id <= 5; ++id) client->write_line(req(id, "win.evalAsync", p));
  std::optional<json> refused;
  ASSERT_TRUE(rig.app->pump_until([&] { return ev->pending(EvalView::Window, "main") == 4; }));
  // The fifth is refused on the main thread: keep it turning while the answer is read.
  auto reader = std::async(std::launch::async, [&] {
    while (auto f = next_frame(*client, 20s)) {
      if (f->value("t", "") == "resp") {
        refused = f;
        break;
      }
    }
  });
  ASSERT_TRUE(rig.app->pump_until(
      [&] { return reader.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }, 25s));
  reader.get();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value("ok", true), false);
  EXPECT_EQ(refused->value("err", ""), "executeJavaScript 未执行: main 已有 4 个求值未完成");
  // Another webview has a bound of its own; a missing one answers null.
  EXPECT_EQ(rig.call("win.evalAsync", {{"label", "nowhere"}, {"code", "1"}}).value_or("(error)"), nullptr);
  // The engine goes away: everything it left waiting ends.
  client->write_line(R"({"terminate": true})");
  ASSERT_TRUE(rig.app->pump_until([&] { return ev->pending(EvalView::Window, "main") == 0; }, 20s));
}

TEST(PageEval, TimeoutIsCutToTheLimit) {
  HeadlessRig rig;
  rig.ctx->timings.eval_max_timeout_ms = 200;
  auto r = rig.call("win.evalAsync", {{"code", "new Promise(() => {})"}, {"timeoutMs", 1000000000000}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "executeJavaScript 超时");
}

// What the page's answers become for the engine (the page here is the test).
TEST(PageEval, PageAnswersTable) {
  using Answer = std::expected<json, mirel::ScriptError>;
  auto err = [](mirel::ScriptError::Kind k, std::string m) -> Answer {
    return std::unexpected(mirel::ScriptError{k, std::move(m)});
  };
  json deep = json::array();
  for (int i = 1; i < 257; ++i) deep = json::array({deep});
  struct Case {
    const char* name;
    Answer answer;
    handlers::Outcome expected;
  };
  using K = mirel::ScriptError::Kind;
  const std::vector<Case> cases{
      {"value", json::array({true, json{{"x", 1}}}), json{{"x", 1}}},
      {"thrown", json::array({false, "Error: boom\nf@x"}), std::unexpected(std::string("Error: boom\nf@x"))},
      {"runtime SyntaxError", json::array({false, "SyntaxError: JSON Parse error"}), json(nullptr)},
      {"thrown without text", json::array({false, ""}), std::unexpected(std::string("executeJavaScript 失败"))},
      {"not the body's shape", json(7), std::unexpected(std::string("executeJavaScript 失败"))},
      {"compile error", err(K::Script, "dravik-eval-6:1: SyntaxError: Unexpected keyword 'var'"),
       std::unexpected(std::string("dravik-eval-6:1: SyntaxError: Unexpected keyword 'var'"))},
      {"lost handler", err(K::Script, "gone"), std::unexpected(std::string("executeJavaScript 失败: gone"))},
      {"unsupported", err(K::Unsupported, "Unsupported result type"),
       std::unexpected(std::string("executeJavaScript 失败: Unsupported result type"))},
      {"too deep for the reader", err(K::TooDeep, "x"),
       std::unexpected(std::string("executeJavaScript 失败: 结果嵌套超过 256 层"))},
      {"value of 257 levels", json::array({true, deep}),
       std::unexpected(std::string("executeJavaScript 失败: 结果嵌套超过 256 层"))},
  };
  HeadlessRig rig;
  for (size_t i = 0; i < cases.size(); ++i) {
    rig.app->set_call_responder([&, i](std::string_view, std::string_view, mirel::ScriptCallback done) {
      rig.app->post([a = cases[i].answer, done] { done(a); });
    });
    // The compile error names the call's own script, "dravik-eval-{n}": n counts the
    // window evaluations from 1, so the sixth row is the sixth call.
    EXPECT_EQ(rig.call("win.evalAsync", {{"code", "1"}}), cases[i].expected) << cases[i].name;
  }
}

}  // namespace
}  // namespace dravik::test
