// The waits of the process layer for asio coroutines: they wait for readability of the
// keeper's socket or the program's pidfd, so no worker thread blocks.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "process/spawn.hpp"

namespace dravik::rt::process {

// Waits up to `bound` for the program to end.
boost::asio::awaitable<ProcessResult<ExitStatus>> async_wait(AgentProcess& p, std::chrono::milliseconds bound);

// kill_and_wait for coroutines.
boost::asio::awaitable<ProcessResult<void>> async_kill_and_wait(AgentProcess& p, std::chrono::milliseconds bound);

}  // namespace dravik::rt::process
