// Script evaluation in the engine's webviews, windows and tabs alike. Plain evaluation
// answers a script's completion value; asynchronous evaluation runs the code as the
// body of an asynchronous function that the webview itself awaits, so nothing is
// polled and nothing of the evaluation lives in the page where the page could change it.
// Every result passes the bounded reader before it reaches the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bridge/bridge.hpp"

namespace mirel {
class App;
class Tabs;
}  // namespace mirel

namespace dravik {

struct PageEvalLimits {
  std::chrono::milliseconds plain_wait{15'000};  // plain evaluation: its answer, or null
  // Asynchronous evaluation: once its time is up, the page is asked once more, after the
  // code, whether the outcome is there; this long at most.
  std::chrono::milliseconds last_look{5'000};
  uint64_t max_timeout_ms = 600'000;  // a longer timeoutMs is cut to this
  size_t max_pending_per_view = 64;   // asynchronous evaluations waiting in one webview
};

enum class EvalView { Window, Tab };

// Error texts.
inline constexpr std::string_view kEvalTimeoutText = "executeJavaScript 超时";
inline constexpr std::string_view kEvalFailedText = "executeJavaScript 失败";
inline constexpr std::string_view kEvalEndedText = "executeJavaScript 已取消: 引擎连接已结束";

// The function body asynchronous evaluation runs: the code as the expression of a return
// statement, awaited; settles with [true, value] or [false, the thrown value's text].
std::string eval_async_body(std::string_view code);

class PageEvaluator : public std::enable_shared_from_this<PageEvaluator> {
 public:
  using Outcome = std::expected<nlohmann::json, std::string>;

  // tabs may be null (no tab evaluation then).
  PageEvaluator(Bridge& bridge, mirel::App& app, mirel::Tabs* tabs, PageEvalLimits limits = {});

  // The script's completion value (null without one, or when none came in time); null
  // when there is no such webview; an error for a value nested too deep.
  asio::awaitable<Outcome> eval(EvalView view, std::string label, std::string code);

  // The value the code settles with (undefined: null); the thrown value's stack or text
  // as the error, null for a text holding "SyntaxError"; code that does not compile
  // fails at once with the compiler's message; "executeJavaScript 超时" after
  // timeout_ms (cut to the limit). Ends with kEvalEndedText when the engine connection
  // it came on ends. Null when there is no such webview.
  asio::awaitable<Outcome> eval_async(EvalView view, std::string label, std::string code, uint64_t timeout_ms);

  // Asynchronous evaluations now waiting in a webview.
  size_t pending(EvalView view, std::string_view label) const;
  const PageEvalLimits& limits() const { return limits_; }

 private:
  std::string view_key(EvalView view, std::string_view label) const;
  bool reserve(const std::string& key);
  void release(const std::string& key);

  Bridge& bridge_;
  mirel::App& app_;
  mirel::Tabs* tabs_;
  const PageEvalLimits limits_;
  std::atomic<uint64_t> window_seq_{1};  // numbers the windows' evaluations ("dravik-eval-{n}")
  std::atomic<uint64_t> tab_seq_{1};     // the tabs', counted apart
  mutable std::mutex m_;
  std::map<std::string, size_t, std::less<>> pending_;
};

}  // namespace dravik
