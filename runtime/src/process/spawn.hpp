// Contained child processes: an agent tool or the engine, started under a job keeper so
// that it and everything it starts end with the shell, plus its identity and its pipes.
//
// A contained process is the child of its keeper (the small `dravik-job-keeper`, or the
// shell's own executable re-run; see keeper.hpp); the shell holds one end of a socket to
// the keeper, a pidfd of the program and the program's three pipes. Closing the socket
// (dropping the process, or the shell ending in any way) makes the keeper kill the whole
// tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process/errors.hpp"
#include "process/fd.hpp"
#include "process/identity.hpp"

namespace dravik::rt::process {

inline constexpr std::string_view kRawSpawnVariable = "DRAVIK_RUNTIME_RAW_SPAWN";

struct ProcessTimings {
  // The keeper must report the program started (or failed) within this.
  std::chrono::milliseconds keeper_start{10'000};
  // Default bound of kill_and_wait.
  std::chrono::milliseconds kill_wait{5'000};
  // While it ends a tree, the keeper looks for new descendants at least this often.
  std::chrono::milliseconds keeper_rescan{20};
};

struct SpawnRequest {
  std::string executable;         // a path, or a bare name looked up in the PATH of the child's environment
  std::vector<std::string> args;  // everything after the program name
  std::string cwd;                // empty: the shell's own working folder
  // Set on top of the shell's environment, in order; a later pair with the same name wins.
  std::vector<std::pair<std::string, std::string>> env;
  // Removed from the shell's environment before the pairs above are set.
  std::vector<std::string> env_remove;
};

struct ExitStatus {
  std::optional<int> code;    // set when the program exited
  std::optional<int> signal;  // set when a signal ended it
  static ExitStatus from_wait_status(int status);
  bool success() const { return code && *code == 0; }
};

// What holds a process's containment: the socket to its keeper, or nothing for a
// detached start.
struct JobHolder {
  std::string label;       // "dravik-runtime-{pid}", or "detached"
  unique_fd keeper;        // the shell's end of the keeper's socket
  unique_fd keeper_pidfd;  // the keeper itself, reaped once it ends
};

// Closes the keeper's socket (the keeper then ends the tree) and hands the keeper over
// to be reaped; then releases the label. Does not wait.
void close_job_handle(JobHolder& job);

class AgentProcess {
 public:
  AgentProcess() = default;
  AgentProcess(AgentProcess&&) noexcept = default;
  AgentProcess& operator=(AgentProcess&& o) noexcept;
  // Closes the pipes still held, then the job: a contained tree ends, a detached
  // process runs on (and is reaped once it ends).
  ~AgentProcess();

  uint32_t pid() const { return snapshot_.pid; }
  const ProcessSnapshot& snapshot() const { return snapshot_; }
  const JobHolder& job() const { return job_; }
  bool contained() const { return static_cast<bool>(job_.keeper); }
  // A pidfd of the program, owned by this object (readable once the program has ended).
  int pidfd() const { return pidfd_.get(); }

  // Each pipe can be taken once; later calls give an empty descriptor.
  unique_fd take_stdin() { return std::move(stdin_); }
  unique_fd take_stdout() { return std::move(stdout_); }
  unique_fd take_stderr() { return std::move(stderr_); }

  // The program's exit status once it is known.
  const std::optional<ExitStatus>& exit_status() const { return exit_; }

  // Waits up to `bound` for the program to end.
  ProcessResult<ExitStatus> wait(std::chrono::milliseconds bound);

  // Building blocks of the blocking and asynchronous waits. Each step makes what
  // progress it can without blocking; wait_fd() is the descriptor whose readability
  // means more progress may be possible.
  ProcessResult<bool> step_wait();  // true once the exit status is known
  ProcessResult<void> begin_kill();
  ProcessResult<bool> step_kill();  // true once the tree (or the single process) has ended
  int wait_fd() const;

 private:
  friend ProcessResult<AgentProcess> spawn_contained(const SpawnRequest&, const ProcessTimings&);
  friend ProcessResult<AgentProcess> spawn_raw(const SpawnRequest&, const ProcessTimings&);

  void pump();  // reads what the keeper has sent

  ProcessSnapshot snapshot_;
  JobHolder job_;
  unique_fd pidfd_;
  unique_fd stdin_, stdout_, stderr_;
  std::optional<ExitStatus> exit_;
  bool keeper_gone_ = false;
  bool kill_done_ = false;
  int kill_error_ = 0;
  bool program_gone_ = false;  // detached: reaped
};

// "1" exactly (and nothing else) asks for detached starts.
bool raw_spawn_requested(std::optional<std::string_view> value);

// The job keeper executable: /proc/self/exe unless set (tests set a small host of theirs).
void set_job_keeper_executable(std::string path);
std::string job_keeper_executable();

// Starts the program contained, or detached when DRAVIK_RUNTIME_RAW_SPAWN is "1".
ProcessResult<AgentProcess> spawn_agent(const SpawnRequest& req, const ProcessTimings& timings = {});
// Always contained; a program that cannot be contained is never left running.
ProcessResult<AgentProcess> spawn_contained(const SpawnRequest& req, const ProcessTimings& timings = {});
// A plain child of the shell, without a keeper ("detached").
ProcessResult<AgentProcess> spawn_raw(const SpawnRequest& req, const ProcessTimings& timings = {});

// Ends the program and, when contained, everything it started; returns once all of it
// has ended and the program is reaped, or a timeout error after `bound`.
ProcessResult<void> kill_and_wait(AgentProcess& p, std::chrono::milliseconds bound);

}  // namespace dravik::rt::process
