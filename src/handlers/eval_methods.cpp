/*
 * Passes the engine's script requests to one evaluator per context, which is created by the first
 * request and shared by the later ones.
 */
#include "handlers/eval_methods.hpp"

#include <mirel/app.hpp>

#include <fmt/format.h>

#include "core/sync.hpp"
#include "core/shell_log.hpp"
#include "handlers/dispatch.hpp"
#include "handlers/params.hpp"

namespace dravik::handlers {

// The lock makes concurrent first callers share one evaluator. The timings are copied at creation,
// so changing them afterwards does not affect it.
std::shared_ptr<PageEvaluator> page_evaluator(HandlerContext& c) {
  std::lock_guard g(c.evaluator_lock);
  if (!c.evaluator) {
    Bridge& b = bridge_of(c.bridge);
    PageEvalLimits l;
    l.plain_wait = c.timings.eval_wait;
    l.last_look = c.timings.eval_last_look;
    l.max_timeout_ms = c.timings.eval_max_timeout_ms;
    l.max_pending_per_view = c.timings.eval_max_pending_per_view;
    c.evaluator = std::make_shared<PageEvaluator>(b, app_of(c), c.tabs, l);
  }
  return c.evaluator;
}

namespace {

asio::awaitable<Outcome> win_eval(std::shared_ptr<HandlerContext> c, json p) {
  // The local shared pointer keeps the evaluator alive across the wait.
  auto ev = page_evaluator(*c);
  co_return co_await ev->eval(EvalView::Window, text_or(p, "label", "main"), text_or(p, "code"));
}

asio::awaitable<Outcome> win_eval_async(std::shared_ptr<HandlerContext> c, json p) {
  auto ev = page_evaluator(*c);
  // Milliseconds; 30000 applies when count_param yields no value.
  uint64_t timeout_ms = count_param(p, "timeoutMs").value_or(30000);
  co_return co_await ev->eval_async(EvalView::Window, text_or(p, "label", "main"), text_or(p, "code"), timeout_ms);
}

}  // namespace

void add_eval_methods(MethodTable& t) {
  t.add("win.eval", win_eval);
  t.add("win.evalAsync", win_eval_async);
}

}  // namespace dravik::handlers
