#include "bridge/acl.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <mirel/app.hpp>

#include "bridge/acl_tables.inc"

namespace dravik {

std::span<const PluginManifestData> plugin_manifests() { return acl_data::kManifests; }
std::span<const std::string_view> allowed_commands() { return acl_data::kAllowedCommands; }
std::span<const std::string_view> grant_webview_patterns() { return acl_data::kGrantWebviewPatterns; }

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with backtracking to the last "*".
  size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

bool in_table(std::span<const std::string_view> table, std::string_view cmd) {
  return std::binary_search(table.begin(), table.end(), cmd);
}

// Whether the one grant every listed command carries applies to this caller.
bool grant_applies(std::string_view webview_label, std::string_view window_label, bool local) {
  if (acl_data::kGrantLocalOnly && !local) return false;
  for (auto pattern : acl_data::kGrantWebviewPatterns) {
    if (label_matches(pattern, webview_label)) return true;
  }
  (void)window_label;  // the grants carry no window-label pattern
  return false;
}

}  // namespace

std::optional<std::string> admit_command(std::string_view cmd, std::string_view webview_label,
                                         std::string_view window_label, bool local) {
  auto refuse = [&] { return fmt::format("Command {} not allowed by ACL", cmd); };
  if (cmd.starts_with("plugin:")) {
    if (in_table(acl_data::kDeniedCommands, cmd) && grant_applies(webview_label, window_label, local)) return refuse();
    if (in_table(acl_data::kAllowedCommands, cmd) && grant_applies(webview_label, window_label, local)) {
      return std::nullopt;
    }
    return refuse();
  }
  // The shell's own commands: local pages need no grant; remote pages would need one,
  // and the table holds none for them.
  if (local) return std::nullopt;
  return refuse();
}

std::optional<std::string> admit_invoke(const mirel::Invoke& inv) {
  return admit_command(inv.cmd, inv.webview_label, inv.window_label, inv.local);
}

}  // namespace dravik
