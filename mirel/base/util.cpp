/*
 * Helpers for URLs, names, browser switches and scheme responses. Origins are reduced by
 * origin_of() to a lower-case scheme and host and a normalized port, so that is_local_url() can
 * compare them field by field. serve_asset() turns an app URL into a response by checking the
 * origin, decoding the path and unpacking the stored entry. Input that cannot be parsed gives an
 * empty result, an error or an error response, not an exception.
 */
#include "base/util.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace mirel {

namespace {

bool is_scheme_char(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// The length of the scheme (excluding ':'), or 0 when the text does not start with one.
std::size_t scheme_length(std::string_view url) {
  std::size_t i = 0;
  while (i < url.size() && is_scheme_char(url[i], i == 0)) ++i;
  // The ':' is required: "index.html" consists of scheme characters but runs to the end without
  // one and gives 0, while "data:x" gives 4.
  return (i > 0 && i < url.size() && url[i] == ':') ? i : 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // Taking unsigned char matters, since std::tolower is undefined for the negative values that
  // bytes above 0x7f have as plain char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

// A URL with a scheme passes unchanged; the rest is placed below the app origin. All leading
// slashes go, so "//x/y" becomes the path "/x/y" of the app and does not name a host x.
std::string resolve_app_url(std::string_view url) {
  if (scheme_length(url) > 0) return std::string(url);
  while (!url.empty() && url.front() == '/') url.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(url);
}

bool is_local_url(std::string_view url, std::string_view dev_url) {
  auto o = detail::origin_of(url);
  if (!o) return false;
  // The port is empty because origin_of() knows no default for the app scheme; an app URL that
  // names a port is therefore not local.
  if (*o == detail::Origin{std::string(kAppScheme), "localhost", ""}) return true;
  if (dev_url.empty()) return false;
  auto dev = detail::origin_of(dev_url);
  return dev && *o == *dev;
}

namespace detail {

std::optional<Origin> origin_of(std::string_view url) {
  std::size_t n = scheme_length(url);
  if (n == 0) return std::nullopt;
  Origin o;
  o.scheme = lower(url.substr(0, n));
  std::string_view rest = url.substr(n + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  // A backslash ends the host part as well, because browsers read it as a slash in http URLs; the
  // origin found here must be the one the engine would load.
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#\\"));
  if (auth.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host, port;
  if (auth.starts_with("[")) {
    std::size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay part of the host: "[::1]:8080" splits into "[::1]" and "8080". The colons
    // inside are why this form needs its own branch.
    host = auth.substr(0, close + 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    std::size_t colon = auth.find(':');
    host = auth.substr(0, colon);
    if (colon != std::string_view::npos) port = auth.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  o.host = lower(host);
  o.port = std::string(port);
  if (o.port.empty()) {
    if (o.scheme == "http" || o.scheme == "ws") o.port = "80";
    else if (o.scheme == "https" || o.scheme == "wss") o.port = "443";
  }
  return o;
}

std::expected<std::string, std::string> custom_scheme_name(std::string_view name) {
  // With ':' appended, the scheme must span the whole name: "my-app" gives 6 of 6, while "a:b"
  // gives 1 of 3 and is refused.
  if (name.empty() || scheme_length(std::string(name) + ":") != name.size()) {
    return std::unexpected(fmt::format("\"{}\" is not a URI scheme name", name));
  }
  std::string s = lower(name);
  static constexpr std::string_view kEngine[] = {"about", "blob",       "data",     "file", "ftp", "http",
                                                 "https", "javascript", "resource", "ws",   "wss"};
  // Compared after lower-casing, so "HTTP" is refused like "http".
  if (s == kAppScheme || std::find(std::begin(kEngine), std::end(kEngine), s) != std::end(kEngine)) {
    return std::unexpected(fmt::format("the scheme \"{}\" is not free for the shell", s));
  }
  return s;
}

bool valid_name(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// Splits at white space with no regard for quotes, so a switch cannot contain a space. Switches
// that match exactly become flags, and the rest are joined in order with single spaces:
// "--disable-gpu  --a --b" sets disable_gpu and leaves "--a --b".
BrowserSwitches parse_browser_args(std::string_view args) {
  BrowserSwitches out;
  std::size_t i = 0;
  while (i < args.size()) {
    while (i < args.size() && std::isspace(static_cast<unsigned char>(args[i]))) ++i;
    std::size_t start = i;
    while (i < args.size() && !std::isspace(static_cast<unsigned char>(args[i]))) ++i;
    std::string_view sw = args.substr(start, i - start);
    if (sw.empty()) continue;
    if (sw == "--disable-gpu") {
      out.disable_gpu = true;
    } else if (sw == "--autoplay-policy=no-user-gesture-required") {
      out.autoplay_without_gesture = true;
    } else {
      if (!out.rest.empty()) out.rest += ' ';
      out.rest += sw;
    }
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%41" to 4 * 16 + 1 = 65, 'A'. One bad escape refuses the whole text, and '+' stays a
// plus sign.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 refuses it.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    // A decoded NUL would end the path early wherever it is used as a C string.
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return is_token_char(c); });
}

// CR and LF fall below 0x20 and are refused, so a value cannot begin a header line of its own.
// Bytes above 0x7f and an empty value pass.
bool valid_header_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
}

}  // namespace

SchemeResponse text_response(int status, std::string body) {
  SchemeResponse r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

SchemeResponse no_response() { return text_response(500, "no response"); }

SchemeResponse serve_asset(const AssetStore* store, std::string_view uri) {
  // Only the app origin itself: "mirel://localhost" followed by a path, query or nothing.
  std::string prefix = std::string(kAppOrigin);
  if (uri.size() < prefix.size() || lower(uri.substr(0, prefix.size())) != prefix)
    return text_response(404, "not found");
  std::string_view rest = uri.substr(prefix.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') {
    return text_response(404, "not found");
  }
  // Cut before decoding, so an encoded "%3F" stays part of the path as '?' and does not start a
  // query.
  std::string_view raw_path = rest.substr(0, rest.find_first_of("?#"));
  auto path = percent_decode(raw_path);
  if (!path || !store) return text_response(404, "not found");
  const AssetEntry* e = store->lookup(*path);
  if (!e) return text_response(404, "not found");
  auto body = AssetStore::unpack(*e);
  if (!body) return text_response(500, "corrupt asset");
  SchemeResponse r;
  r.status = 200;
  // Taken from the key of the entry found, not from the requested path, which may differ from it.
  r.content_type = std::string(content_type_for(e->key));
  r.body = std::move(*body);
  return r;
}

// Repairs a response instead of refusing it: a status outside 100 to 999 becomes 500, a bad
// content type is emptied, and bad headers are dropped one by one. The body stays as it is.
SchemeResponse sanitized(SchemeResponse r) {
  if (r.status < 100 || r.status > 999) r.status = 500;
  if (!valid_header_value(r.content_type)) r.content_type.clear();
  std::erase_if(r.headers, [](const auto& h) { return !valid_header_name(h.first) || !valid_header_value(h.second); });
  return r;
}

}  // namespace detail
}  // namespace mirel
