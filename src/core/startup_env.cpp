/*
 * Works out what the shell needs before its web views start: the browser switches, the data folder
 * and the theme. The inputs are environment variables, small JSON files and the system's
 * preference, and a missing or malformed one gives an empty optional so that the caller can fall
 * back. The parsing and merging functions take their input as arguments, while
 * webview_browser_args, shell_data_dir and theme_is_dark fetch the real values and pass them on.
 */
#include "core/startup_env.hpp"
#include "common/json_limits.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include <mirel/paths.hpp>
#include <mirel/theme.hpp>

namespace dravik {
namespace {

// Tells whether a white-space character starts at byte i and sets len to its size in bytes. A
// sequence cut off by the end of the text matches nothing, since substr then returns fewer bytes
// than the pattern has.
bool is_unicode_space(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
  // Multi-byte Unicode white space: U+0085, U+00A0, U+1680, U+2000-200A, U+2028/9, U+202F, U+205F, U+3000.
  auto at = [&](std::string_view pat) { return s.substr(i, pat.size()) == pat; };
  static const std::string_view two[] = {"\xC2\x85", "\xC2\xA0"};
  for (auto p : two)
    if (at(p)) {
      len = 2;
      return true;
    }
  static const std::string_view three[] = {"\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                           "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto p : three)
    if (at(p)) {
      len = 3;
      return true;
    }
  if (i + 2 < s.size() && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    unsigned char d = static_cast<unsigned char>(s[i + 2]);
    if (d >= 0x80 && d <= 0x8A) {
      len = 3;
      return true;
    }
  }
  return false;
}

// Splits on runs of white space, so leading, trailing and doubled spaces yield no empty words.
std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (is_unicode_space(s, i, len)) {
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
      i += len;
    } else {
      cur.push_back(s[i++]);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

// An empty file gives an empty string, while one that can't be opened gives none.
std::optional<std::string> read_text_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return ss.str();
}

std::optional<std::string> gpu_fallback_set(const std::string& file_text) {
  // A failed parse is turned into a discarded value, so one check below covers it along with JSON
  // that isn't an object.
  auto j = rt::parse_json_bounded(file_text).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("level");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  const auto& level = it->get_ref<const std::string&>();
  if (level == "partial") return std::string(kGpuPartialSet);
  if (level == "software") return std::string(kGpuSoftwareSet);
  return std::nullopt;
}

// The first port wins: "--remote-debugging-port=9222 --remote-debugging-port=9333" gives "9222".
// The word is returned as text, without a check that it is a number.
std::optional<std::string> remote_debugging_port(const std::string& text) {
  static const std::string key = "remote-debugging-port=";
  auto pos = text.find(key);
  if (pos == std::string::npos) return std::nullopt;
  std::string rest = text.substr(pos + key.size());
  if (auto next = rest.find(key); next != std::string::npos) rest.resize(next);
  auto words = split_words(rest);
  if (words.empty()) return std::nullopt;
  return words.front();
}

// Incoming switches come first, then autoplay, then at most one GPU set. The fallback reader may
// be an empty function, which counts as no file.
SwitchPlan plan_browser_switches(const std::optional<std::string>& incoming,
                                 const std::optional<std::string>& gpu_software,
                                 const std::function<std::optional<std::string>()>& read_gpu_fallback) {
  SwitchPlan plan;
  if (incoming && !incoming->empty()) plan.text = *incoming + " " + kAutoplaySwitch;
  else plan.text = kAutoplaySwitch;

  // The variable takes precedence: when it is "1" the fallback file isn't even read. The search is
  // for a substring, so a longer switch that begins with --disable-gpu also keeps the software set
  // from being added.
  if (gpu_software && *gpu_software == "1") {
    if (plan.text.find("--disable-gpu") == std::string::npos) {
      plan.text += std::string(" ") + kGpuSoftwareSet;
      plan.console_lines.push_back("[main] DRAVIK_GPU_SOFTWARE=1 → software 档");
    }
  } else if (auto file = read_gpu_fallback ? read_gpu_fallback() : std::nullopt) {
    if (auto set = gpu_fallback_set(*file)) {
      plan.text += " " + *set;
      plan.console_lines.push_back("[main] gpu-fallback 降档开关生效: " + *set);
    }
  }

  // Done last, so the port is looked up in the finished text, whichever part brought it.
  if (plan.text.find("remote-debugging-port") != std::string::npos) plan.cdp_port = remote_debugging_port(plan.text);
  return plan;
}

// Joins the switches with kFeatureSwitch in front and drops repeats of a whole word, keeping the
// first: "--a --b --a" adds "--a --b". Switches that differ only in their value are both kept.
std::string build_browser_args(const std::optional<std::string>& additional,
                               const std::optional<std::string>& cdp_port) {
  std::vector<std::string> words{kFeatureSwitch};
  if (additional) {
    for (auto& w : split_words(*additional)) {
      bool seen = false;
      for (auto& have : words)
        if (have == w) {
          seen = true;
          break;
        }
      if (!seen) words.push_back(std::move(w));
    }
  }
  std::string out;
  for (auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  // A port already named in the additional arguments wins over cdp_port.
  if (out.find("remote-debugging-port") == std::string::npos && cdp_port)
    out += " --remote-debugging-port=" + *cdp_port;
  return out;
}

const std::string& webview_browser_args() {
  // Built on the first call and kept for the life of the process, so later changes to the
  // environment have no effect and the returned reference stays valid.
  static const std::string args = build_browser_args(mirel::paths::env_text("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"),
                                                     mirel::paths::env_text("DRAVIK_KELM_CDP_PORT"));
  return args;
}

std::string tab_browser_args(unsigned port) {
  return std::string(kFeatureSwitch) + " --remote-debugging-port=" + std::to_string(port);
}

// An unset variable means production, as does "prod" in any letter case; other values select the
// development folder.
bool is_prod_data_mode() {
  auto v = mirel::paths::env_text("DRAVIK_KELM_DATA");
  if (!v) return true;
  // The loop below reads exactly four characters, so the length is settled first.
  if (v->size() != 4) return false;
  static const char prod[] = "prod";
  for (size_t i = 0; i < 4; ++i)
    if (std::tolower(static_cast<unsigned char>((*v)[i])) != prod[i]) return false;
  return true;
}

std::optional<std::filesystem::path> shell_data_dir() {
  if (is_prod_data_mode()) {
    auto root = mirel::paths::roaming_data_root();
    if (!root) return std::nullopt;
    return *root / "dravik";
  }
  return std::filesystem::path(DRAVIK_SOURCE_DIR) / ".." / ".userdata" / "data";
}

// None means the file doesn't say. A string other than exactly "dark", even "Dark", is a definite
// false and stops the fallback to the system theme.
std::optional<bool> theme_from_file_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto j = rt::parse_json_bounded(*text).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("theme");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get_ref<const std::string&>() == "dark";
}

bool system_light_theme() { return mirel::system_prefers_light().value_or(false); }

// The saved choice comes first, then the system's. When the system's preference is unknown,
// system_light_theme returns false and the result is dark.
bool theme_is_dark() {
  if (auto dir = shell_data_dir())
    if (auto dark = theme_from_file_text(read_text_file(*dir / "theme.json"))) return *dark;
  return !system_light_theme();
}

}  // namespace dravik
