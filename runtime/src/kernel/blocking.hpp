// Running one blocking call on the pool for blocking work from a coroutine, which
// resumes on its own executor afterwards.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dravik::rt {

// `fn` is taken by reference and must outlive the wait (keep it a local of the caller);
// it must not throw.
template <class R, class F>
boost::asio::awaitable<R> blocking_call(boost::asio::any_io_executor pool, F& fn) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [&fn, pool, ex](auto handler) mutable {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        asio::post(pool, [h, ex, &fn]() mutable {
          auto r = std::make_shared<R>(fn());
          asio::post(ex, [h, r]() mutable { (*h)(std::move(*r)); });
        });
      },
      asio::use_awaitable);
}

}  // namespace dravik::rt
