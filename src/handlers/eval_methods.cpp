#include "handlers/eval_methods.hpp"

#include <mirel/app.hpp>

#include <fmt/format.h>

#include "core/sync.hpp"
#include "handlers/dispatch.hpp"
#include "handlers/params.hpp"

namespace dravik::handlers {

namespace {

using EvalResult = std::expected<json, std::string>;

// The one-shot result slot of one evaluation: the first result wins, later ones and
// results after the waiter gave up are dropped.
struct ResultSlot {
  std::mutex m;
  std::optional<OneShotSender<EvalResult>> sender;
};

void deliver_eval_result(const std::shared_ptr<ResultSlot>& slot, EvalResult r) {
  std::optional<OneShotSender<EvalResult>> s;
  {
    std::lock_guard g(slot->m);
    s = std::move(slot->sender);
    slot->sender.reset();
  }
  if (s && *s) s->send(std::move(r));
}

enum class Evaluated { Refused, Timeout, Value };
struct EvalOutcome {
  Evaluated how;
  EvalResult result = json(nullptr);
};

EvalOutcome refused() { return EvalOutcome{Evaluated::Refused, std::unexpected(std::string("window_not_found"))}; }
EvalOutcome timed_out() { return EvalOutcome{Evaluated::Timeout}; }
EvalOutcome evaluated(EvalResult r) { return EvalOutcome{Evaluated::Value, std::move(r)}; }

// Runs `script` in the window's webview with a completion callback and waits at most
// `limit` for it. Refused: the window is gone.
asio::awaitable<EvalOutcome> eval_with_result(mirel::App& app, std::string label, std::string script,
                                              std::chrono::milliseconds limit) {
  auto [tx, rx] = make_oneshot<EvalResult>();
  auto slot = std::make_shared<ResultSlot>();
  slot->sender.emplace(std::move(tx));
  bool started = co_await on_main(app, [&app, &label, &script, &slot] {
    if (!app.has_window(label)) return false;
    app.eval(label, std::move(script), [slot](EvalResult r) { deliver_eval_result(slot, std::move(r)); });
    return true;
  });
  if (!started) co_return refused();
  auto r = co_await rx.wait(Clock::now() + limit);
  if (r.status != WaitStatus::Value) co_return timed_out();
  co_return evaluated(std::move(*r.value));
}

// The page's completion value as the engine gets it: a script error has no value.
json value_or_null(const EvalResult& r) { return r ? *r : json(nullptr); }

asio::awaitable<Outcome> win_eval(std::shared_ptr<HandlerContext> c, json p) {
  mirel::App& app = app_of(*c);
  std::string label = text_or(p, "label", "main");
  std::string code = text_or(p, "code");
  bool exists = co_await on_main(app, [&] { return app.has_window(label); });
  if (!exists) co_return json(nullptr);
  auto out = co_await eval_with_result(app, label, code, c->timings.eval_wait);
  if (out.how == Evaluated::Refused) co_return std::unexpected(out.result.error());
  if (out.how == Evaluated::Timeout) co_return json(nullptr);
  co_return value_or_null(out.result);
}

asio::awaitable<Outcome> win_eval_async(std::shared_ptr<HandlerContext> c, json p) {
  mirel::App& app = app_of(*c);
  const HandlerTimings& t = c->timings;
  std::string label = text_or(p, "label", "main");
  std::string code = text_or(p, "code");
  uint64_t timeout_ms = count_param(p, "timeoutMs").value_or(30000);
  bool exists = co_await on_main(app, [&] { return app.has_window(label); });
  if (!exists) co_return json(nullptr);
  uint64_t n = EVAL_SEQ.fetch_add(1);
  std::string key = eval_key(n);
  std::string wrapper = eval_wrapper_script(key, code, n);
  bool started = co_await on_main(app, [&] {
    if (!app.has_window(label)) return false;
    app.eval(label, std::move(wrapper));
    return true;
  });
  if (!started) {
    auto out = co_await eval_with_result(app, label, code, t.eval_fallback_wait);
    co_return out.how == Evaluated::Value ? value_or_null(out.result) : json(nullptr);
  }
  // Saturating: a huge timeoutMs means no practical limit.
  auto limit = std::chrono::milliseconds(std::min<uint64_t>(timeout_ms, uint64_t(1) << 40));
  auto deadline = Clock::now() + limit;
  const std::string poll = eval_poll_script(key);
  for (;;) {
    auto out = co_await eval_with_result(app, label, poll, t.eval_poll_wait);
    if (out.how == Evaluated::Refused) co_return std::unexpected(out.result.error());
    json text = out.how == Evaluated::Value ? value_or_null(out.result) : json(nullptr);
    if (text.is_string()) {
      json m = json::parse(text.get<std::string>(), nullptr, false);
      if (!m.is_discarded()) {
        const json* ok = param(m, "ok");
        if (ok && ok->is_boolean() && ok->get<bool>()) {
          const json* v = param(m, "value");
          co_return v ? *v : json(nullptr);
        }
        const json* e = param(m, "error");
        std::string err = e && e->is_string() ? e->get<std::string>() : std::string("executeJavaScript 失败");
        if (err.find("SyntaxError") != std::string::npos) co_return json(nullptr);
        co_return std::unexpected(err);
      }
    }
    if (Clock::now() >= deadline) co_return std::unexpected(std::string("executeJavaScript 超时"));
    co_await sleep_for(t.eval_poll_interval);
  }
}

}  // namespace

std::string eval_key(uint64_t n) { return fmt::format("__dravikEval{}", n); }

// The stored error is the exception's stack; WebKit's stack holds only the frames, so
// the exception's own text ("Error: boom", "SyntaxError: ...") goes first when the
// stack does not already begin with it.
std::string eval_wrapper_script(std::string_view key, std::string_view code, uint64_t n) {
  std::string k = json(std::string(key)).dump();
  std::string s = "(function(){window.__dravikEvals=window.__dravikEvals||{};var k=";
  s += k;
  s += ";(async function(){try{var v=await (async function(){return ";
  s += code;
  s += "\n;})();window.__dravikEvals[k]={ok:true,value:v===undefined?null:v};}"
       "catch(e){window.__dravikEvals[k]={ok:false,"
       "error:String(e&&e.stack?(String(e.stack).indexOf(String(e))===0?e.stack:String(e)+\"\\n\"+e.stack):e)};}"
       "})();})();\n//# sourceURL=dravik-eval-";
  s += std::to_string(n);
  return s;
}

std::string eval_poll_script(std::string_view key) {
  std::string k = json(std::string(key)).dump();
  return "(function(){var m=window.__dravikEvals&&window.__dravikEvals[" + k +
         "];if(!m)return null;delete window.__dravikEvals[" + k + "];return JSON.stringify(m);})()";
}

void add_eval_methods(MethodTable& t) {
  t.add("win.eval", win_eval);
  t.add("win.evalAsync", win_eval_async);
}

}  // namespace dravik::handlers
