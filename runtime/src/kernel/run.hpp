// One agent run from its task's start to its end state: the tool started contained, its
// stdout turned into events, control messages answered, the end recorded; and the run
// task that awaits it and cleans up after an error.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kernel/dispatch_args.hpp"
#include "kernel/kernel.hpp"

namespace dravik::rt {

inline constexpr size_t kDeltaBudget = 4096;

struct RunInputs {
  std::string run_id;
  std::string stream_id;  // "run:" + run id
  DispatchArgs args;
  std::optional<std::string> lease_id;
  StoreHandle store;
  EventSender sender;
  std::shared_ptr<ControlChannel> control;
  std::shared_ptr<const KernelEnv> env;
};

// Carries the run to its end state. Runs on one strand: the tool's pipes are served by
// tasks on the same executor.
boost::asio::awaitable<KernelResult<void>> drive_run(RunInputs& in);

// drive_run, then the run's entry leaves the run map; after an error the run is marked
// failed (no event) and its lease released, and the error goes to standard error.
boost::asio::awaitable<void> run_task(RunInputs in, std::shared_ptr<RunMap> runs);

// Starts run_task detached on a strand of its own.
void spawn_run_task(const boost::asio::any_io_executor& io, RunInputs in, std::shared_ptr<RunMap> runs);

}  // namespace dravik::rt
