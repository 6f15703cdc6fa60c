// The command access list of the application's webviews and the admission rule the
// desktop framework applies with it to every command a page invokes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirel {
struct Invoke;
}

namespace dravik {

// One built-in plugin's permission manifest, as far as the access list needs it: its
// commands (ascending) and the members of its default set (stored order). Each command
// c has the permissions "allow-"/"deny-" + c with "_" written "-".
struct PluginManifestData {
  std::string_view name;  // "core", "core:app", ...
  std::span<const std::string_view> commands;
  std::span<const std::string_view> default_set;
};

std::span<const PluginManifestData> plugin_manifests();
// The allowed command names ("plugin:app|version", ...), ascending byte order.
std::span<const std::string_view> allowed_commands();
// The webview-label patterns of every grant ("main", "w*").
std::span<const std::string_view> grant_webview_patterns();

// A whole-label glob: "*" is any run of characters, anything else itself; case-sensitive.
bool label_matches(std::string_view pattern, std::string_view label);

// The admission of one invocation. `local`: the calling page lies within the
// application's own origin (the app scheme or the development URL); pages of other
// schemes and outside sites are remote. nullopt admits; otherwise the refusal text
// "Command {} not allowed by ACL".
std::optional<std::string> admit_command(std::string_view cmd, std::string_view webview_label,
                                         std::string_view window_label, bool local);

// The same for the framework's invoke record (App::set_admission).
std::optional<std::string> admit_invoke(const mirel::Invoke& inv);

}  // namespace dravik
