// The engine's identity record (sidecar.pid) and the verified kill: a process is only
// ever killed through a pidfd, and only while its live identity (id, start time in
// ticks since boot, executable) equals the recorded one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "process/fd.hpp"
#include "process/identity.hpp"

namespace dravik {

// One engine process as recorded: the identity and a pidfd of the holder's own.
struct SpawnedSidecar {
  rt::process::ProcessSnapshot identity;
  rt::process::unique_fd pidfd;
};

inline constexpr std::string_view kIdentityMismatchText =
    "sidecar PID已复用或创建时间/可执行路径不匹配，未自动终止该进程";
inline constexpr std::string_view kTerminateUnconfirmedText = "已请求终止sidecar，但尚未确认进程退出";

// {"schema":1,"pid":…,"startTicks":…,"executable":"…"}
std::string serialize_identity(const rt::process::ProcessSnapshot& id);
// Replaces sidecar.pid in data_dir (mode 0600); the error text for the cleanup log.
std::expected<void, std::string> write_identity_record(const std::filesystem::path& data_dir,
                                                       const rt::process::ProcessSnapshot& id);
// The four fields as an object (any key order, extra keys ignored, each key once) or as
// an array of four values in field order; the error names what was wrong.
struct IdentityRecord {
  uint32_t schema = 0;
  rt::process::ProcessSnapshot id;
};
std::expected<IdentityRecord, std::string> parse_identity(std::string_view text);

// The live identity behind a pidfd, or the reason it can't be read.
std::expected<rt::process::ProcessSnapshot, std::string> read_process_identity(int pidfd);
// A SpawnedSidecar with a pidfd of its own, duplicated from the launch's.
std::expected<SpawnedSidecar, std::string> identity_of_spawned(int pidfd, uint32_t pid);
// Kills the process only when its live identity is the recorded one, then waits up to
// `bound` for it to end.
std::expected<void, std::string> terminate_verified(const rt::process::ProcessSnapshot& recorded, int pidfd,
                                                    std::chrono::milliseconds bound);
// true: exited; false: still running.
std::expected<bool, std::string> process_has_exited(int pidfd);
std::expected<void, std::string> terminate_spawn(const SpawnedSidecar& s, std::chrono::milliseconds bound);

// Kills the engine an earlier run left behind, when sidecar.pid still describes it.
// Never fails; every outcome is one line of the cleanup log.
void reap_previous_sidecar(const std::filesystem::path& data_dir, std::chrono::milliseconds bound);
// "[sidecar-cleanup] {text}" on standard error and "{text}\n" appended to
// sidecar-cleanup.log; errors ignored.
void append_cleanup_log(const std::filesystem::path& dir, std::string_view text);
// "{context}: {system message} (os error N)" of errno.
std::string last_os_error_text(std::string_view context);

}  // namespace dravik
