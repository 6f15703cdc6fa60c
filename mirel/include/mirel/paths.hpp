// The path service: where the application's folders are on this desktop.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirel::paths {

namespace fs = std::filesystem;

// $XDG_DATA_HOME (default ~/.local/share) — the "local" application data root.
std::expected<fs::path, std::string> local_data_root();
// $XDG_CONFIG_HOME (default ~/.config) — the "roaming" application data root.
std::expected<fs::path, std::string> roaming_data_root();
// The two roots joined with the application identifier (AppConfig::identifier).
std::expected<fs::path, std::string> local_data_dir(std::string_view identifier);
std::expected<fs::path, std::string> roaming_data_dir(std::string_view identifier);
// $XDG_RUNTIME_DIR, or an error when the session has none.
std::expected<fs::path, std::string> runtime_root();

// Creates the folder and its missing ancestors; the folders made here get mode 0700.
// True when the folder exists afterwards.
bool ensure_private_dir(const fs::path& dir);
// The same for a folder the application owns (its data folders): an existing one that
// belongs to this user and is open to others is narrowed to 0700 (never a link's target).
bool ensure_own_private_dir(const fs::path& dir);
// Narrows an existing file of this user to 0600; a link is left alone.
void narrow_own_file(const fs::path& file);

// A variable's value when it is set and valid UTF-8; otherwise nothing.
std::optional<std::string> env_text(const char* name);
// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace mirel::paths
