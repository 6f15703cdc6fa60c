// Inside the GTK backend: script evaluation in a webview and the one reader of its
// results, shared by windows and tabs. Main thread only.
#pragma once

#include <expected>
#include <string>

#include <webkit2/webkit2.h>

#include <mirel/app.hpp>

namespace mirel::gtk {

// A script's value as JSON, read with the depth bound (undefined: null).
std::expected<json, ScriptError> script_value_json(JSCValue* value);

// webkit_web_view_evaluate_javascript with its result read by script_value_json; an
// error reaches cb as its text.
void evaluate(WebKitWebView* view, const std::string& script, App::EvalCallback cb);

// webkit_web_view_call_async_javascript_function in the page's own world, its settled
// value read by script_value_json.
void call_async(WebKitWebView* view, const std::string& body, const std::string& source_uri, ScriptCallback cb);

}  // namespace mirel::gtk
