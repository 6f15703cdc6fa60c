#include "windows/page_eval.hpp"

#include <optional>

#include <fmt/format.h>
#include <mirel/app.hpp>
#include <mirel/tabs.hpp>

#include "core/io_pool.hpp"
#include "common/json_limits.hpp"

namespace dravik {

using json = nlohmann::json;

namespace {

// What reaches a waiting evaluation: the page's outcome, the answer to the last look
// after the time-out, or the end of the engine connection it came on.
struct Delivery {
  enum class Kind { Settled, LastLook, Ended } kind = Kind::Settled;
  std::expected<json, mirel::ScriptError> result = json(nullptr);
};

// The first delivery wins; later ones, and any after the waiter has gone, are dropped.
class Slot {
 public:
  explicit Slot(OneShotSender<Delivery> tx) : tx_(std::move(tx)) {}
  void deliver(Delivery d) {
    std::optional<OneShotSender<Delivery>> s;
    {
      std::lock_guard g(m_);
      s = std::move(tx_);
      tx_.reset();
    }
    if (s && *s) s->send(std::move(d));
  }

 private:
  std::mutex m_;
  std::optional<OneShotSender<Delivery>> tx_;
};

// Deeper than `limit` levels of arrays and objects (walks at most limit + 1 levels).
bool deeper_than(const json& v, size_t limit) {
  if (!v.is_structured()) return false;
  if (limit == 0) return true;
  for (const auto& e : v) {
    if (deeper_than(e, limit - 1)) return true;
  }
  return false;
}

std::string too_deep_text() { return fmt::format("{}: 结果嵌套超过 {} 层", kEvalFailedText, rt::kJsonMaxDepth); }

// Releases what an evaluation holds on every way out of it.
struct Held {
  std::function<void()> on_exit;
  ~Held() {
    if (on_exit) on_exit();
  }
};

}  // namespace

std::string eval_async_body(std::string_view code) {
  // WebKit's stack holds only the frames, so the exception's own text ("Error: boom",
  // "SyntaxError: ...") goes first when the stack does not already begin with it.
  std::string s = "try{var v=await (async function(){return ";
  s += code;
  s += "\n;})();return [true,v===undefined?null:v];}"
       "catch(e){return [false,String(e&&e.stack?(String(e.stack).indexOf(String(e))===0?e.stack:String(e)+\"\\n\"+"
       "e.stack):e)];}";
  return s;
}

PageEvaluator::PageEvaluator(Bridge& bridge, mirel::App& app, mirel::Tabs* tabs, PageEvalLimits limits)
    : bridge_(bridge), app_(app), tabs_(tabs), limits_(limits) {}

std::string PageEvaluator::view_key(EvalView view, std::string_view label) const {
  return fmt::format("{}:{}", view == EvalView::Window ? "window" : "tab", label);
}

bool PageEvaluator::reserve(const std::string& key) {
  std::lock_guard g(m_);
  size_t& n = pending_[key];
  if (n >= limits_.max_pending_per_view) return false;
  ++n;
  return true;
}

void PageEvaluator::release(const std::string& key) {
  std::lock_guard g(m_);
  auto it = pending_.find(key);
  if (it == pending_.end()) return;
  if (--it->second == 0) pending_.erase(it);
}

size_t PageEvaluator::pending(EvalView view, std::string_view label) const {
  std::lock_guard g(m_);
  auto it = pending_.find(view_key(view, label));
  return it == pending_.end() ? 0 : it->second;
}

asio::awaitable<PageEvaluator::Outcome> PageEvaluator::eval(EvalView view, std::string label, std::string code) {
  auto self = shared_from_this();
  auto [tx, rx] = make_oneshot<Delivery>();
  auto slot = std::make_shared<Slot>(std::move(tx));
  Held bound{[this, t = bind_to_connection(bridge_, bridge_.active_conn.load(), [slot] {
                      slot->deliver(Delivery{Delivery::Kind::Ended});
                    })] { unbind_from_connection(bridge_, t); }};
  bool started = co_await on_main(app_, [&] {
    auto cb = [slot](std::expected<json, std::string> r) {
      Delivery d;
      if (!r) {
        auto kind = r.error().starts_with(mirel::kScriptResultTooDeep) ? mirel::ScriptError::Kind::TooDeep
                                                                       : mirel::ScriptError::Kind::Script;
        d.result = std::unexpected(mirel::ScriptError{kind, r.error()});
      } else {
        d.result = std::move(*r);
      }
      slot->deliver(std::move(d));
    };
    if (view == EvalView::Window) {
      if (!app_.has_window(label)) return false;
      app_.eval(label, code, std::move(cb));
      return true;
    }
    if (!tabs_ || !tabs_->has(label)) return false;
    tabs_->eval(label, code, std::move(cb));
    return true;
  });
  if (!started) co_return json(nullptr);
  auto r = co_await rx.wait(Clock::now() + limits_.plain_wait);
  if (r.status != WaitStatus::Value) co_return json(nullptr);
  if (r.value->kind == Delivery::Kind::Ended) co_return std::unexpected(std::string(kEvalEndedText));
  auto& res = r.value->result;
  if (!res) {
    if (res.error().kind == mirel::ScriptError::Kind::TooDeep) co_return std::unexpected(too_deep_text());
    co_return json(nullptr);  // a script error has no completion value
  }
  if (deeper_than(*res, rt::kJsonMaxDepth)) co_return std::unexpected(too_deep_text());
  co_return std::move(*res);
}

asio::awaitable<PageEvaluator::Outcome> PageEvaluator::eval_async(EvalView view, std::string label, std::string code,
                                                                  uint64_t timeout_ms) {
  auto self = shared_from_this();
  const uint64_t n = (view == EvalView::Window ? window_seq_ : tab_seq_).fetch_add(1);
  const std::string key = view_key(view, label);
  std::string body = eval_async_body(code);
  std::string source = fmt::format("dravik-eval-{}", n);

  auto [tx, rx] = make_oneshot<Delivery>();
  auto slot = std::make_shared<Slot>(std::move(tx));
  Held bound{[this, t = bind_to_connection(bridge_, bridge_.active_conn.load(), [slot] {
                      slot->deliver(Delivery{Delivery::Kind::Ended});
                    })] { unbind_from_connection(bridge_, t); }};
  enum class Start { Missing, Busy, Started };
  // One trip to the main thread: the webview starts the call and later hands its outcome
  // straight to the waiting slot.
  Start start = co_await on_main(app_, [&] {
    bool exists = view == EvalView::Window ? app_.has_window(label) : (tabs_ && tabs_->has(label));
    if (!exists) return Start::Missing;
    if (!reserve(key)) return Start::Busy;
    auto cb = [slot](std::expected<json, mirel::ScriptError> r) {
      slot->deliver(Delivery{Delivery::Kind::Settled, std::move(r)});
    };
    if (view == EvalView::Window) app_.call_async(label, std::move(body), source, std::move(cb));
    else tabs_->call_async(label, std::move(body), source, std::move(cb));
    return Start::Started;
  });
  if (start == Start::Missing) co_return json(nullptr);
  if (start == Start::Busy)
    co_return std::unexpected(
        fmt::format("executeJavaScript 未执行: {} 已有 {} 个求值未完成", label, limits_.max_pending_per_view));
  Held reserved{[this, &key] { release(key); }};

  const auto limit = std::chrono::milliseconds(std::min(timeout_ms, limits_.max_timeout_ms));
  auto r = co_await rx.wait(Clock::now() + limit);
  if (r.status == WaitStatus::Timeout) {
    // A last look, queued in the page after the code: an outcome the page already has
    // arrives before its answer (as a poll at the deadline would have found it).
    co_await on_main(app_, [&] {
      auto cb = [slot](std::expected<json, std::string>) { slot->deliver(Delivery{Delivery::Kind::LastLook}); };
      if (view == EvalView::Window && app_.has_window(label)) app_.eval(label, "0", std::move(cb));
      else if (view == EvalView::Tab && tabs_ && tabs_->has(label)) tabs_->eval(label, "0", std::move(cb));
      else cb(json(nullptr));
    });
    r = co_await rx.wait(Clock::now() + limits_.last_look);
  }
  if (r.status != WaitStatus::Value || r.value->kind == Delivery::Kind::LastLook)
    co_return std::unexpected(std::string(kEvalTimeoutText));
  if (r.value->kind == Delivery::Kind::Ended) co_return std::unexpected(std::string(kEvalEndedText));

  auto& res = r.value->result;
  if (!res) {
    const auto& e = res.error();
    switch (e.kind) {
      case mirel::ScriptError::Kind::NoView:
        co_return json(nullptr);
      case mirel::ScriptError::Kind::TooDeep:
        co_return std::unexpected(too_deep_text());
      case mirel::ScriptError::Kind::Script:
        // The body catches what the code throws: this is code that did not compile
        // ("dravik-eval-{n}:{line}: SyntaxError: ..."), answered as it is.
        if (e.message.starts_with(source + ":")) co_return std::unexpected(e.message);
        [[fallthrough]];
      case mirel::ScriptError::Kind::Unsupported:
        co_return std::unexpected(fmt::format("{}: {}", kEvalFailedText, e.message));
    }
  }
  const json& m = *res;
  if (!m.is_array() || m.size() != 2 || !m[0].is_boolean()) co_return std::unexpected(std::string(kEvalFailedText));
  if (m[0].get<bool>()) {
    if (deeper_than(m[1], rt::kJsonMaxDepth)) co_return std::unexpected(too_deep_text());
    co_return m[1];
  }
  if (!m[1].is_string() || m[1].get_ref<const std::string&>().empty())
    co_return std::unexpected(std::string(kEvalFailedText));
  const std::string& err = m[1].get_ref<const std::string&>();
  if (err.find("SyntaxError") != std::string::npos) co_return json(nullptr);
  co_return std::unexpected(err);
}

}  // namespace dravik
