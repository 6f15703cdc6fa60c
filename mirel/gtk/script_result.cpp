/*
 * Runs scripts in a webview and turns their results into JSON or an error for the caller's
 * callback. Both starters move the callback to the heap and pass it through WebKit as user data;
 * the matching finish handler takes it back, collects the value and reads it with
 * script_value_json. The two paths differ in how they report failure: evaluate hands over only the
 * error text, call_async the whole ScriptError with its kind.
 */
#include "gtk/script_result.hpp"

#include <memory>

#include <fmt/format.h>

#include "base/glib_ptr.hpp"
#include "common/json_limits.hpp"

namespace mirel::gtk {

namespace {

// err may be null or carry no message, and then fallback is the text. Only WebKit's invalid-result
// code sets the kind to Unsupported; other failures keep the kind ScriptError starts with.
ScriptError error_of(const GError* err, const char* fallback) {
  ScriptError e;
  e.message = err && err->message ? err->message : fallback;
  if (err && err->domain == WEBKIT_JAVASCRIPT_ERROR && err->code == WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT)
    e.kind = ScriptError::Kind::Unsupported;
  return e;
}

void on_evaluated(GObject* src, GAsyncResult* res, gpointer data) {
  // Ownership comes back from evaluate here, so the callback is freed on each return path once it
  // has run.
  std::unique_ptr<App::EvalCallback> cb(static_cast<App::EvalCallback*>(data));
  detail::GErrorPtr err;
  auto v = detail::adopt_object(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, err.out()));
  if (!v) return (*cb)(std::unexpected(error_of(err.get(), "script evaluation failed").message));
  auto out = script_value_json(v.get());
  if (!out) return (*cb)(std::unexpected(out.error().message));
  (*cb)(std::move(*out));
}

void on_called(GObject* src, GAsyncResult* res, gpointer data) {
  std::unique_ptr<ScriptCallback> cb(static_cast<ScriptCallback*>(data));
  detail::GErrorPtr err;
  auto v =
      detail::adopt_object(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, err.out()));
  if (!v) return (*cb)(std::unexpected(error_of(err.get(), "script call failed")));
  (*cb)(script_value_json(v.get()));
}

}  // namespace

std::expected<json, ScriptError> script_value_json(JSCValue* value) {
  if (jsc_value_is_undefined(value)) return json(nullptr);
  detail::GCharPtr text(jsc_value_to_json(value, 0));
  if (!text) {
    // JSON can't write it (a cycle): the context holds the reason.
    ScriptError e{ScriptError::Kind::Unsupported, "the value can't be written as JSON"};
    JSCContext* ctx = jsc_value_get_context(value);
    // The exception is cleared after its message is copied, or it would stay set on the page's
    // context after this read.
    if (JSCException* ex = ctx ? jsc_context_get_exception(ctx) : nullptr) {
      if (const char* m = jsc_exception_get_message(ex)) e.message = m;
      jsc_context_clear_exception(ctx);
    }
    return std::unexpected(std::move(e));
  }
  auto parsed = dravik::rt::parse_json_bounded(text.get(), kScriptResultMaxDepth);
  if (parsed) return std::move(*parsed);
  // Depth has its own kind, so a caller can tell a value nested too far from one that can't be
  // read at all.
  if (parsed.error().too_deep())
    return std::unexpected(ScriptError{
        ScriptError::Kind::TooDeep, fmt::format("{} (over {} levels)", kScriptResultTooDeep, kScriptResultMaxDepth)});
  return std::unexpected(ScriptError{ScriptError::Kind::Unsupported, parsed.error().display()});
}

void evaluate(WebKitWebView* view, const std::string& script, App::EvalCallback cb) {
  // With no callback, WebKit gets neither handler nor data: the script still runs and its result
  // is dropped.
  auto* holder = cb ? new App::EvalCallback(std::move(cb)) : nullptr;
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, holder ? &on_evaluated : nullptr, holder);
}

void call_async(WebKitWebView* view, const std::string& body, const std::string& source_uri, ScriptCallback cb) {
  // on_called owns the holder from here and deletes it after the callback.
  auto* holder = new ScriptCallback(std::move(cb));
  webkit_web_view_call_async_javascript_function(view, body.data(), static_cast<gssize>(body.size()), nullptr, nullptr,
                                                 source_uri.c_str(), nullptr, &on_called, holder);
}

}  // namespace mirel::gtk
