// The job keeper: a process started with a hidden first argument, either its own small
// executable (`dravik-job-keeper`, installed beside the shell and linking only this
// library) or, without it, the shell's own executable re-run. It is the parent of one
// contained program and the subreaper of everything that program starts; it ends the
// whole tree when asked, or as soon as the shell is gone.
#pragma once

#include <string_view>

namespace dravik::rt::process {

inline constexpr std::string_view kJobKeeperArg = "--dravik-job-keeper";

// True when the command line is a job keeper's (the hidden first argument). The entry
// point checks this before anything else starts (no GTK, no threads).
bool is_job_keeper_invocation(int argc, char** argv);

// The keeper's whole life; returns the process's exit code.
int job_keeper_main(int argc, char** argv);

}  // namespace dravik::rt::process
