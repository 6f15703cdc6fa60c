// Running one blocking call on the pool for blocking work from a coroutine, which
// resumes on its own executor afterwards.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravik::rt {

// Runs `fn()` on `pool` and completes `handler` with its result on the handler's own
// executor. The initiation of every such wait goes through here: it captures nothing, so
// nothing of the awaiting coroutine is copied into it (g++ 12 destroys the captures of
// an initiation lambda inside a co_await once more than it constructs them, which drops
// a reference of a strand executor too many). The caller's executor comes with the
// handler.
struct PostToPool {
  template <class Handler, class F>
  void operator()(Handler handler, boost::asio::any_io_executor pool, F fn) const {
    namespace asio = boost::asio;
    using R = decltype(fn());
    auto ex = asio::get_associated_executor(handler);
    auto h = std::make_shared<Handler>(std::move(handler));
    asio::post(pool, [h, ex, fn = std::move(fn)]() mutable {
      auto r = std::make_shared<R>(fn());
      asio::post(ex, [h, r]() mutable { (*h)(std::move(*r)); });
    });
  }
};

// `fn` is taken by reference and must outlive the wait (keep it a local of the caller);
// it must not throw.
template <class R, class F>
boost::asio::awaitable<R> blocking_call(boost::asio::any_io_executor pool, F& fn) {
  namespace asio = boost::asio;
  auto call = [&fn]() -> R { return fn(); };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(PostToPool{}, asio::use_awaitable,
                                                                                  std::move(pool), std::move(call));
}

}  // namespace dravik::rt
