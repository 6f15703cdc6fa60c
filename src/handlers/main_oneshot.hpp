// GTK work that answers later: started on the main thread with a one-shot `done`,
// whose value resumes the waiting task on its own executor. Nothing blocks meanwhile.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/io_pool.hpp"

namespace dravik::handlers {

// start(done) runs on the main thread; done(T) must be called exactly once, from any
// thread. The executor comes from the completion handler (never from the coroutine).
template <class T, class Start>
asio::awaitable<T> main_oneshot(mirel::App& app, Start start) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [&app](auto handler, Start s) mutable {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto sp = std::make_shared<Start>(std::move(s));
        post_to_main(app, [h, ex, sp]() mutable {
          (*sp)([h, ex](T v) mutable { asio::post(ex, [h, v = std::move(v)]() mutable { (*h)(std::move(v)); }); });
        });
      },
      asio::use_awaitable, std::move(start));
}

}  // namespace dravik::handlers
