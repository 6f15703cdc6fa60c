/*
 * Decides whether a window may load a URL, must hand it to the system, or refuses it.
 * decide_navigation tries its rules in order and the first match wins. It relies on
 * parse_url_parts to bring scheme, host and port into one form, so that plain string comparison is
 * enough in same_origin and in the loopback test.
 */
#include "windows/navigation.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace dravik {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Schemes with a (scheme, host, port) origin, and their default ports.
std::optional<std::string_view> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return std::nullopt;
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
  // Schemes without a default port never match, not even against themselves.
  auto da = default_port(a.scheme);
  if (!da || a.scheme != b.scheme || !a.has_authority || !b.has_authority || a.host.empty()) return false;
  auto port = [&](const UrlParts& u) { return u.port.empty() ? std::string(*da) : u.port; };
  return a.host == b.host && port(a) == port(b);
}

constexpr std::array<std::string_view, 7> kPassingSchemes = {"blob",     "data",           "about",          "ra-rezed",
                                                             "devtools", "voice-recorder", "chrome-devtools"};

}  // namespace

std::optional<UrlParts> parse_url_parts(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  UrlParts p;
  p.scheme = lower(scheme);
  std::string_view rest = url.substr(colon + 1);
  // Without "//" there is no host, as in "data:text/plain"; only the scheme is filled in.
  if (!rest.starts_with("//")) return p;
  p.has_authority = true;
  rest.remove_prefix(2);
  // A backslash ends the authority too, as the URL standard has it for schemes such as http.
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#\\"));
  // User info ends at the last '@', so "a@b@host" gives "host".
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view host = auth, port;
  // A bracketed IPv6 host contains colons itself: "[::1]:8080" gives host "[::1]", brackets kept,
  // and port "8080".
  if (auth.starts_with('[')) {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = auth.substr(0, close + 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto c = auth.find(':'); c != std::string_view::npos) {
    host = auth.substr(0, c);
    port = auth.substr(c + 1);
  }
  // This also refuses a second colon: "h:80:90" leaves "80:90" as the port.
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  // A port written with leading zeros is the same port.
  while (port.size() > 1 && port[0] == '0') port.remove_prefix(1);
  p.host = lower(host);
  p.port = std::string(port);
  // A default port is stored as empty, so for http "h:0080", "h:80" and "h" give equal parts.
  if (auto d = default_port(p.scheme); d && p.port == *d) p.port.clear();
  return p;
}

NavigationDecision decide_navigation(std::string_view label, std::string_view url,
                                     const std::optional<std::string>& main_url) {
  // Labels starting with "btab" pass before the URL is even parsed.
  if (label.size() >= 4 && label.substr(0, 4) == "btab") return {true, false};
  auto target = parse_url_parts(url);
  // The default decision has both flags false: an unparsable URL is neither loaded nor handed on.
  if (!target) return {};
  if (std::find(kPassingSchemes.begin(), kPassingSchemes.end(), target->scheme) != kPassingSchemes.end())
    return {true, false};
  // The application's own pages: the app scheme's origin is opaque under the URL
  // standard, so the same-origin rule below never matches it.
  if (target->scheme == "mirel" && target->host == "localhost") return {true, false};
  // When main_url is absent or does not parse, this rule is skipped and the later ones decide.
  if (main_url)
    if (auto m = parse_url_parts(*main_url); m && same_origin(*target, *m)) return {true, false};
  if (target->scheme == "http" || target->scheme == "https") {
    // The port is not compared, so a loopback server on any port stays in the window.
    const bool local = target->has_authority && (target->host == "127.0.0.1" || target->host == "localhost");
    if (local) return {true, false};
    return {false, true};
  }
  // Remaining schemes, such as "file", are refused and not opened elsewhere.
  return {};
}

}  // namespace dravik
