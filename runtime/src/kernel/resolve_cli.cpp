/*
 * Turns a tool name into a program that can be started without a shell. resolve_cli hands the
 * process's PATH to resolve_cli_in, which checks the name, walks the folders for the first
 * executable match, follows its links and picks node or the file itself. A tool that isn't found
 * is a normal CliNotFound value; the error side is kept for a match whose links can't be resolved.
 */
#include "kernel/resolve_cli.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

namespace dravik::rt {

namespace fs = std::filesystem;

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ends_with_any(const std::string& lower, std::initializer_list<std::string_view> suffixes) {
  for (auto s : suffixes)
    if (lower.ends_with(s)) return true;
  return false;
}

bool executable_file(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // AT_EACCESS checks with the effective user and group, the ones an exec would use, where plain
  // access() takes the real ones.
  return ::faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

nlohmann::json cli_resolution_to_json(const CliResolution& r) {
  if (auto* ok = std::get_if<ResolvedCli>(&r))
    return {{"argPrefix", ok->arg_prefix}, {"executable", ok->executable}, {"ok", true}};
  return {{"error", std::get<CliNotFound>(r).error}, {"ok", false}};
}

bool valid_cli_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<CliResolution, ResolveError> resolve_cli_in(std::string_view name, std::string_view path_value) {
  const CliNotFound not_found{fmt::format("未找到 {}.cmd 垫片", name)};
  // The route admits only plain names; anything else could walk out of the PATH folders.
  if (!valid_cli_name(name)) return not_found;

  std::string found;
  size_t start = 0;
  // For "/usr/bin:/bin" (13 characters) start goes 0, 9, 14: both folders are tried unless the
  // first one matches, and 14 ends the loop.
  while (start <= path_value.size()) {
    size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    const std::string_view dir = path_value.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;  // relative entries would depend on our cwd
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (executable_file(candidate)) {
      found = std::move(candidate);
      break;
    }
  }
  if (found.empty()) return not_found;

  std::error_code ec;
  const fs::path target = fs::canonical(found, ec);
  if (ec) return std::unexpected(ResolveError{fmt::format("垫片读取失败: {}", ec.message())});
  // The ending is taken from the resolved target, since the name itself can't hold a dot: a link
  // /usr/local/bin/foo to ../lib/foo/cli.js gives "node" with /usr/local/lib/foo/cli.js as its
  // prefix argument.
  const std::string t = target.string();
  // A Node.js script (the package managers' usual install) runs under node; anything
  // else (a native program, a script with its own interpreter line) runs as itself.
  if (ends_with_any(ascii_lower(t), {".js", ".mjs", ".cjs"})) return ResolvedCli{"node", {t}};
  return ResolvedCli{t, {}};
}

std::expected<CliResolution, ResolveError> resolve_cli(std::string_view name) {
  const char* p = std::getenv("PATH");
  return resolve_cli_in(name, p ? std::string_view(p) : std::string_view());
}

}  // namespace dravik::rt
