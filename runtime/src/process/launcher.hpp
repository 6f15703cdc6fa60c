// The one thread of the shell that starts job keepers and raw programs, and reaps the
// ones whose owners let go of them. A parent-death signal goes off when the thread that
// forked the child ends, so children are forked by this thread, which never ends.
// Internal to the process layer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "process/fd.hpp"

namespace dravik::rt::process::launcher {

struct Plan {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "NAME=value"
  std::string cwd;               // empty: the shell's own
  // Descriptors the child gets: source (any close-on-exec descriptor) → number in the
  // child. Every other descriptor from `close_from` on is closed.
  std::vector<std::pair<int, int>> fds;
  int close_from = 3;
  bool own_process_group = false;
};

struct Launched {
  pid_t pid = 0;
  unique_fd pidfd;
};

// Starts the plan on the launcher thread; an errno on failure (exec failures included).
// Gives up after `bound`; a child that starts later is reaped and left to end.
std::expected<Launched, int> launch(const Plan& plan, std::chrono::milliseconds bound);

// The launcher thread reaps the child behind this pidfd once it ends.
void adopt(unique_fd pidfd);

}  // namespace dravik::rt::process::launcher
