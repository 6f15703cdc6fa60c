/*
 * Starts a second copy of the running executable through posix_spawn and returns without waiting
 * for it.
 */
#include "update/runtime_restart.hpp"

#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <fmt/format.h>

extern char** environ;

namespace dravik::update {

std::expected<void, std::string> start_same_executable(const std::vector<std::string>& args) {
  // posix_spawn takes non-const char pointers, hence the copy; it must stay unchanged while av
  // points into it.
  std::vector<std::string> a = args;
  std::vector<char*> av;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  // The executable by its own path keeps the new process's name.
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  pid_t pid = 0;
  int rc = -1;
  // Linux appends " (deleted)" to the link text once the file is unlinked. rc stays -1 when this
  // attempt is skipped, which leads to the fallback.
  if (!ec && !self.native().ends_with(" (deleted)"))
    rc = ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, av.data(), environ);
  if (rc != 0) rc = ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, av.data(), environ);
  // posix_spawn returns the error number itself, so errno isn't consulted.
  if (rc != 0) return std::unexpected(fmt::format("{} (os error {})", std::strerror(rc), rc));
  return {};
}

}  // namespace dravik::update
