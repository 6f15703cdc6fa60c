// The custom URI schemes "ra-rezed" and "voice-recorder": every request travels to the
// engine as a "preq" frame and its "presq" answer becomes the HTTP response; a bridge
// failure answers 502.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <mirel/app.hpp>

#include "bridge/bridge.hpp"

namespace dravik {

inline constexpr std::string_view kSchemeRaRezed = "ra-rezed";
inline constexpr std::string_view kSchemeVoiceRecorder = "voice-recorder";

// The request headers as forwarded: names lower-cased, only values of visible ASCII
// and tabs, the last of repeated names kept.
json scheme_request_headers(const std::vector<std::pair<std::string, std::string>>& headers);

// The response built from the engine's answer value (a SchemeReply object).
mirel::SchemeResponse scheme_response_from_reply(const json& reply);
// 502, text/plain, "bridge error: " + text.
mirel::SchemeResponse scheme_failure_response(std::string_view text);

// Strict standard Base64 (padding required, spare bits zero).
std::optional<std::string> base64_decode_strict(std::string_view in);

// One request through the engine; always answers.
asio::awaitable<mirel::SchemeResponse> proxy_scheme_request(Bridge& b, std::string scheme, std::string uri,
                                                            std::string method, json headers);

// The handler registered for one scheme: spawns the proxy task on `ex` and returns.
mirel::SchemeHandler make_scheme_handler(std::shared_ptr<Bridge> b, asio::any_io_executor ex, std::string scheme);

}  // namespace dravik
