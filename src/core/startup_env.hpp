// What the process entry settles before the desktop framework starts: the browser
// switch text every webview inherits, the browser arguments of the shell's windows,
// and the shell's own data folder and theme.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dravik {

inline constexpr const char* kAutoplaySwitch = "--autoplay-policy=no-user-gesture-required";
inline constexpr const char* kGpuPartialSet = "--disable-gpu-compositing --disable-accelerated-video-decode";
inline constexpr const char* kGpuSoftwareSet =
    "--disable-gpu-compositing --disable-accelerated-video-decode --disable-gpu";
inline constexpr const char* kFeatureSwitch = "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";

// The environment main leaves for every webview, computed without touching the process.
struct SwitchPlan {
  std::string text;                        // WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS
  std::optional<std::string> cdp_port;     // DRAVIK_KELM_CDP_PORT, when a port was found
  std::vector<std::string> console_lines;  // lines main writes with console_line
};

// incoming: WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS when set and valid UTF-8;
// gpu_software: DRAVIK_GPU_SOFTWARE as raw bytes when set;
// read_gpu_fallback: the text of gpu-fallback.json, only asked for when needed.
SwitchPlan plan_browser_switches(const std::optional<std::string>& incoming,
                                 const std::optional<std::string>& gpu_software,
                                 const std::function<std::optional<std::string>()>& read_gpu_fallback);

// The switch set a gpu-fallback.json text selects, or nothing.
std::optional<std::string> gpu_fallback_set(const std::string& file_text);

// The first word after the first "remote-debugging-port=", up to the next occurrence.
std::optional<std::string> remote_debugging_port(const std::string& text);

// The browser arguments of the shell's windows, from the two variables as main left them.
std::string build_browser_args(const std::optional<std::string>& additional,
                               const std::optional<std::string>& cdp_port);
// Built once, at first use, from the process environment.
const std::string& webview_browser_args();
// The arguments of an engine tab: the feature switch and its own debugging port.
std::string tab_browser_args(unsigned port);

// DRAVIK_KELM_DATA unset, not UTF-8, or "prod" in any ASCII case.
bool is_prod_data_mode();
// Production: <roaming root>/dravik; development: <source>/../.userdata/data.
std::optional<std::filesystem::path> shell_data_dir();
// theme.json's "theme" == "dark"; otherwise the system setting; failure means dark.
bool theme_is_dark();
// The theme decision from a theme.json text (nullopt: defer to the system).
std::optional<bool> theme_from_file_text(const std::optional<std::string>& text);
bool system_light_theme();

// Reads a small text file; nothing on any failure.
std::optional<std::string> read_text_file(const std::filesystem::path& p);

}  // namespace dravik
