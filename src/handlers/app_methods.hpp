// The application-wide methods and the pieces of them worth testing on their own.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::handlers {

// The origin of a URL in its ASCII form (scheme "://" host, ":" port unless the
// scheme's default), trailing "/" removed; "null" for a URL without an authority
// (about:blank, data:). Empty for text that is no URL.
std::string url_origin(std::string_view url);
// The reply of app.baseUrl for the main webview's URL (nothing: no window or no URL).
std::string base_url_reply(const std::optional<std::string>& url);

// An RFC 3986 scheme name: a letter, then letters, digits, "+", "-" and ".".
bool valid_scheme_name(std::string_view s);
// "ra-rezed" and "voice-recorder", exactly.
bool is_static_scheme(std::string_view s);

// The desktop entry that makes `exe` the handler of `scheme`; nothing when the path
// cannot be written into one (control characters).
std::optional<std::string> protocol_desktop_entry(std::string_view scheme, std::string_view exe);
// The entry's file name: "dravik-url-<scheme>.desktop".
std::string protocol_desktop_file_name(std::string_view scheme);
// Replaces `path` with `text` through a temporary file beside it (fsync, rename).
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view text);
// Runs a program with exactly these arguments (no shell) and waits at most `limit`
// (then kills it). Its exit code, or the reason it could not run.
std::expected<int, std::string> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit);


}  // namespace dravik::handlers
