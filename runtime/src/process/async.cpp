/*
 * Waits on an AgentProcess from a coroutine by repeating one of its step functions. Each pass
 * takes a step, returns if that reports the end or an error, checks the deadline, then sleeps
 * until p.wait_fd() is readable or time runs out. Waking up proves nothing by itself: the next
 * step decides.
 */
#include "process/async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravik::rt::process {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd is readable or the deadline passes. The descriptor stays owned by the
// caller: it is released from the reactor, never closed here.
asio::awaitable<std::error_code> readable_or_deadline(int fd, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor sd(ex);
  boost::system::error_code ec;
  sd.assign(fd, ec);
  if (ec) co_return std::error_code(ec.value(), std::system_category());
  // Declared after sd and so destroyed before it: the descriptor is taken out before sd's
  // destructor could close it, also when the coroutine is destroyed while waiting.
  struct Release {
    asio::posix::stream_descriptor& sd;
    ~Release() { sd.release(); }
  } release{sd};
  asio::steady_timer timer(ex, deadline);
  using namespace asio::experimental::awaitable_operators;
  // as_tuple turns errors into values, so whichever wait completes first, even with an error, ends
  // the || and cancels the other.
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  co_await (sd.async_wait(asio::posix::descriptor_base::wait_read, token) || timer.async_wait(token));
  co_return std::error_code();
}

}  // namespace

asio::awaitable<ProcessResult<ExitStatus>> async_wait(AgentProcess& p, std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  for (;;) {
    auto done = p.step_wait();
    if (!done) co_return std::unexpected(done.error());
    if (*done) co_return *p.exit_status();
    // Checked after the step, so an end that has already come is reported even with a bound of 0.
    if (Clock::now() >= deadline) co_return timeout_error();
    if (auto ec = co_await readable_or_deadline(p.wait_fd(), deadline)) co_return io_error(ec);
  }
}

asio::awaitable<ProcessResult<void>> async_kill_and_wait(AgentProcess& p, std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  // The kill is begun once; only step_kill is repeated.
  if (auto r = p.begin_kill(); !r) co_return r;
  for (;;) {
    auto done = p.step_kill();
    if (!done) co_return std::unexpected(done.error());
    if (*done) co_return ProcessResult<void>{};
    if (Clock::now() >= deadline) co_return timeout_error();
    if (auto ec = co_await readable_or_deadline(p.wait_fd(), deadline)) co_return io_error(ec);
  }
}

}  // namespace dravik::rt::process
