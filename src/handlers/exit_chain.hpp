// The graceful exit: tell the engine, close the windows, tell it again, give a pending
// installer hand-off its time, end the event loop with code 0. Once per process.
#pragma once

#include <memory>

#include "handlers/context.hpp"

namespace dravik::handlers {

// Starts the chain on the workers the first time; later calls do nothing. Any thread.
void request_graceful_exit(std::shared_ptr<HandlerContext> ctx);

asio::awaitable<void> graceful_exit_chain(std::shared_ptr<HandlerContext> ctx);

}  // namespace dravik::handlers
