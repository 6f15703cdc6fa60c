// Small pure helpers shared by both backends.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <mirel/app.hpp>

namespace mirel::detail {

// The origin of a hierarchical URL: scheme and host lower-cased, port made explicit
// for the schemes whose default is known. Nothing for URLs without an authority
// (about:, data:), with user information, or with an empty host.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};
std::optional<Origin> origin_of(std::string_view url);

// The lower-cased name of a scheme the shell may register, or why it may not.
std::expected<std::string, std::string> custom_scheme_name(std::string_view name);

// Labels of windows and webviews, and event names: non-empty, A-Z a-z 0-9 - / : _.
bool valid_name(std::string_view s);

// The switches of WindowOptions::browser_args that WebKitGTK can honour, and the rest
// kept as text (space-separated, in their order).
struct BrowserSwitches {
  bool disable_gpu = false;
  bool autoplay_without_gesture = false;
  std::string rest;
};
BrowserSwitches parse_browser_args(std::string_view args);

// Serves one request of the app scheme from the asset store.
SchemeResponse serve_asset(const AssetStore* store, std::string_view uri);
// A response the backend can hand to the engine: a status outside 100..999 becomes
// 500; header names that are not HTTP tokens and values with control characters are
// left out (the content type too).
SchemeResponse sanitized(SchemeResponse r);
// What a request gets when its handler dropped the responder without answering.
SchemeResponse no_response();
// A plain-text response.
SchemeResponse text_response(int status, std::string body);

}  // namespace mirel::detail
