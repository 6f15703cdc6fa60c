// Process identity: who a process id stands for, read so that a reused id is never
// mistaken for the recorded process. Handles are pidfds: a signal sent through one can
// only reach the process it was opened for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "process/errors.hpp"
#include "process/fd.hpp"

namespace dravik::rt::process {

struct ProcessSnapshot {
  uint32_t pid = 0;
  // The start time as UTC timestamp text with milliseconds ("…T…:…:….mmmZ").
  std::string created_at;
  // The start time as the kernel keeps it: clock ticks since boot (/proc/<pid>/stat).
  uint64_t start_ticks = 0;
  // The executable's path, without the " (deleted)" mark of a replaced file.
  std::string executable;
};

// Same pid and same start ticks: a process keeps both across its own exec, and no other
// process can have both. The executable is recorded, not compared: a program that execs
// another (a launcher script) is still the recorded process.
bool same_identity(const ProcessSnapshot& a, const ProcessSnapshot& b);

struct StatFields {
  pid_t ppid = 0;
  uint64_t start_ticks = 0;
};
// Parent and start time from /proc/<pid>/stat; an errno on failure.
std::expected<StatFields, int> read_proc_stat(pid_t pid);
// /proc/<pid>/exe without a trailing " (deleted)"; an errno on failure.
std::expected<std::string, int> read_executable(pid_t pid);
// Milliseconds since 1970 of a start time in ticks since boot.
int64_t start_ticks_to_epoch_ms(uint64_t ticks);
ProcessSnapshot make_snapshot(uint32_t pid, uint64_t start_ticks, std::string executable);

std::expected<unique_fd, std::error_code> open_pidfd(pid_t pid);
// The process id a pidfd stands for; -1 once that process has been reaped.
std::expected<pid_t, std::error_code> pid_of_pidfd(int pidfd);
// Whether the process behind the pidfd still exists (running or not yet reaped).
bool pidfd_alive(int pidfd);

// The live identity of the process behind a pidfd. The pidfd is checked after the reads,
// so what was read belongs to that process and not to a later one with the same id.
ProcessResult<ProcessSnapshot> live_snapshot(int pidfd);

// The live identity when it equals the recorded one; IdentityMismatch otherwise.
ProcessResult<ProcessSnapshot> verify_identity(const ProcessSnapshot& recorded, int pidfd);

// Whether the process behind the pidfd has ended (without waiting).
ProcessResult<bool> has_exited(int pidfd);

// Waits up to `bound` for the process behind the pidfd to end; a timeout error after it.
ProcessResult<void> wait_exited(int pidfd, std::chrono::milliseconds bound);

// Kills the process behind the pidfd only when its live identity equals the recorded
// one, then waits up to `bound` for it to end. A process that had already ended counts
// as ended.
ProcessResult<void> terminate_verified(const ProcessSnapshot& recorded, int pidfd, std::chrono::milliseconds bound);

}  // namespace dravik::rt::process
