/*
 * Finds the per-user data, config and runtime folders from environment variables, and checks or
 * repairs the UTF-8 of text. Environment values pass through env_text, so a variable holding
 * invalid UTF-8 counts as unset. The folder lookups only build paths; ensure_private_dir is what
 * creates a folder on disk.
 */
#include <mirel/paths.hpp>

#include <sys/stat.h>

#include <cstdlib>

namespace mirel::paths {

bool valid_utf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { ++i; continue; }
    int len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // A sequence cut off by the end of the text is invalid; this check also keeps the reads below
    // inside s.
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past U+10FFFF: C0 80 decodes to 0, below the
    // two-byte minimum of 0x80.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    // Take the longest valid sequence starting here; else one replacement per byte.
    size_t best = 0;
    // Stops at the shortest valid prefix, which is one whole character: 61 FF 62 becomes "a",
    // U+FFFD, "b".
    for (size_t len = 1; len <= 4 && i + len <= s.size(); ++len)
      if (valid_utf8(s.substr(i, len))) { best = len; break; }
    if (best) {
      out.append(s.substr(i, best));
      i += best;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

namespace {
std::expected<fs::path, std::string> xdg(const char* var, const char* fallback) {
  // An empty or relative value is passed over and the folder under HOME is used instead.
  if (auto v = env_text(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  auto home = env_text("HOME");
  if (!home || home->empty()) return std::unexpected(std::string("neither ") + var + " nor HOME is set");
  return fs::path(*home) / fallback;
}
}  // namespace

std::expected<fs::path, std::string> local_data_root() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::expected<fs::path, std::string> roaming_data_root() { return xdg("XDG_CONFIG_HOME", ".config"); }

std::expected<fs::path, std::string> local_data_dir() {
  auto r = local_data_root();
  if (!r) return r;
  return *r / kIdentifier;
}
std::expected<fs::path, std::string> roaming_data_dir() {
  auto r = roaming_data_root();
  if (!r) return r;
  return *r / kIdentifier;
}

std::expected<fs::path, std::string> runtime_root() {
  if (auto v = env_text("XDG_RUNTIME_DIR"); v && !v->empty()) return fs::path(*v);
  return std::unexpected(std::string("XDG_RUNTIME_DIR is not set"));
}

// Creates missing parents first, by recursion, with mode 0700 too. A folder that already exists is
// accepted and its mode left unchanged.
bool ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  // The root is its own parent_path, so comparing the two ends the recursion there.
  if (dir.has_parent_path() && dir.parent_path() != dir && !ensure_private_dir(dir.parent_path())) return false;
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  // Another process may create the folder after the first check; EEXIST then counts as success if
  // a folder is there.
  return errno == EEXIST && fs::is_directory(dir, ec);
}

}  // namespace mirel::paths
