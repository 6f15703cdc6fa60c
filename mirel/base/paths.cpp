/*
 * Finds the per-user data, config and runtime directories from environment variables, and creates
 * or narrows directories and files for private use. A lookup that fails returns its reason as
 * text. An application's directory is one of the roots joined with a single checked identifier.
 */
#include <mirel/paths.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/utf8.hpp"

namespace mirel::paths {

using dravik::rt::valid_utf8;

std::string lossy_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    // Take the longest valid sequence starting here; else one replacement per byte.
    size_t best = 0;
    // Lengths are tried from 1 up and a UTF-8 character has at most 4 bytes, so the first hit is
    // one whole character. The bytes 61 FF 62 come out as "a", U+FFFD, "b".
    for (size_t len = 1; len <= 4 && i + len <= s.size(); ++len)
      if (valid_utf8(s.substr(i, len))) {
        best = len;
        break;
      }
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
  // A relative or empty value counts as unset. With HOME=/home/u and the fallback .config the
  // result is then /home/u/.config.
  if (auto v = env_text(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  auto home = env_text("HOME");
  if (!home || home->empty()) return std::unexpected(std::string("neither ") + var + " nor HOME is set");
  return fs::path(*home) / fallback;
}
}  // namespace

std::expected<fs::path, std::string> local_data_root() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::expected<fs::path, std::string> roaming_data_root() { return xdg("XDG_CONFIG_HOME", ".config"); }

namespace {
// The identifier names one folder below the root: never the root itself or a way out of it.
std::expected<fs::path, std::string> joined(std::expected<fs::path, std::string> root, std::string_view identifier) {
  if (!root) return root;
  if (identifier.empty() || identifier == "." || identifier == ".." || identifier.find('/') != std::string_view::npos ||
      identifier.find('\0') != std::string_view::npos || !valid_utf8(identifier))
    return std::unexpected("invalid application identifier \"" + lossy_utf8(identifier) + "\"");
  return *root / identifier;
}
}  // namespace

std::expected<fs::path, std::string> local_data_dir(std::string_view identifier) {
  return joined(local_data_root(), identifier);
}
std::expected<fs::path, std::string> roaming_data_dir(std::string_view identifier) {
  return joined(roaming_data_root(), identifier);
}

std::expected<fs::path, std::string> runtime_root() {
  if (auto v = env_text("XDG_RUNTIME_DIR"); v && !v->empty()) return fs::path(*v);
  return std::unexpected(std::string("XDG_RUNTIME_DIR is not set"));
}

bool ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  // mkdir makes one level only, so missing parents come first. Comparing the parent with dir
  // itself ends the recursion at "/".
  if (dir.has_parent_path() && dir.parent_path() != dir && !ensure_private_dir(dir.parent_path())) return false;
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  // Another process may have made the directory since the check above; that counts as success.
  return errno == EEXIST && fs::is_directory(dir, ec);
}

bool ensure_own_private_dir(const fs::path& dir) {
  if (!ensure_private_dir(dir)) return false;
  struct stat st {};
  // lstat does not follow a link in the last component, so a link is left alone, as is another
  // user's directory. Mode 0755 becomes 0700. The return value tells that the directory exists,
  // not that its mode changed.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077))
    (void)::chmod(dir.c_str(), st.st_mode & 0700);
  return true;
}

void narrow_own_file(const fs::path& file) {
  struct stat st {};
  // The mask also drops the owner's execute bit, but only when group or others had some access:
  // 0755 becomes 0600, while 0700 stays.
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077))
    (void)::chmod(file.c_str(), st.st_mode & 0600);
}

}  // namespace mirel::paths
