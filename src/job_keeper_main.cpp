// The job keeper's own executable, installed beside `dravik`. It links only the runtime
// library, so a keeper starts without loading GTK, WebKit or anything else of the shell:
// every contained launch (the engine, the agent tools) waits for it. The shell uses it
// when it finds it beside itself; without it the shell re-runs its own executable with
// the same hidden first argument.
#include <cstdio>

#include "process/keeper.hpp"

namespace proc = dravik::rt::process;

int main(int argc, char** argv) {
  if (proc::is_job_keeper_invocation(argc, argv)) return proc::job_keeper_main(argc, argv);
  const char* self = argc > 0 && argv[0] != nullptr ? argv[0] : "dravik-job-keeper";
  std::fprintf(stderr, "usage: %s %.*s <shell pid> (started by the Dravik shell only)\n", self,
               static_cast<int>(proc::kJobKeeperArg.size()), proc::kJobKeeperArg.data());
  return 2;
}
