// The hand-off to a full installer: the file is opened once, checked, hashed and executed
// from that descriptor in a session of its own, outside the shell's job keeper, so it
// outlives the shell; every step goes to install.log.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::update {

namespace fs = std::filesystem;

// "[shell] [YYYY-MM-DD hh:mm:ss.mmm] message" for a local time and its milliseconds.
std::string install_log_line(std::string_view message, const std::tm& local, int millis);
// Appends one line (now, local time) to <folder>/install.log; every failure is ignored.
void append_install_log(const fs::path& folder, std::string_view message);

// The installer's arguments after its path: "/P" "/UPDATE", then "/R" when forceRunAfter.
std::vector<std::string> installer_arguments(bool force_run_after);

// Whether the path names a regular file someone may execute.
bool is_executable_file(const fs::path& path);

struct SpawnedInstaller {
  pid_t pid = 0;
  std::string sha256;
};
// Opens the file once, checks it is a regular executable file, hashes it and runs it from
// that descriptor (a "#!" script too) with the argument array, in its own session, never
// as this process's child. The error is the system's text.
std::expected<SpawnedInstaller, std::string> spawn_installer(const fs::path& path, bool force_run_after,
                                                             std::function<void(std::string_view)> log);

// The single-flight hand-off. `pending` and `spawned` are the flags the exit gate reads.
struct InstallerHandOff {
  std::atomic<bool>& pending;
  std::atomic<bool>& spawned;
  std::function<void(std::string_view)> log;  // one install.log line
  std::string shell_version;
  // Runs once the installer has started (the shell then quits).
  std::function<void()> on_spawned;

  std::expected<void, std::string> launch(const fs::path& path, bool force_run_after);
};

}  // namespace dravik::update
