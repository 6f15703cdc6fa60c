// The navigation policy of the application's windows: their own content and loopback
// servers stay in the window, a fixed set of browser-internal and application schemes
// pass, other web addresses go to the user's browser, everything else is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dravik {

// The parts of a URL the policy looks at. Scheme and host in lower case; port as
// written (empty when none).
struct UrlParts {
  std::string scheme, host, port;
  bool has_authority = false;
};
std::optional<UrlParts> parse_url_parts(std::string_view url);

struct NavigationDecision {
  bool allow = false;
  bool open_externally = false;  // refused here, handed to the system's URL handler
};

// label: the navigating webview's; main_url: the current URL of "main" when it exists
// and can be read.
NavigationDecision decide_navigation(std::string_view label, std::string_view url,
                                     const std::optional<std::string>& main_url);

}  // namespace dravik
