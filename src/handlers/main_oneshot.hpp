// GTK work that answers later: started on the main thread with a one-shot `done`,
// whose first value resumes the waiting task on its own executor. Nothing blocks meanwhile.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/io_pool.hpp"

namespace dravik::handlers {

// Starts an operation on the main thread that answers later (start receives the answer
// function; it may answer from any thread) and resumes the caller with its answer on the
// caller's executor. Nothing blocks on either side; an answer after the first is ignored.
// The operation must answer (each has its time-out). The executor comes from the
// completion handler (never from the coroutine).
template <class T, class Start>
asio::awaitable<T> main_oneshot(mirel::App& app, Start start) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [&app](auto handler, Start s) mutable {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto sp = std::make_shared<Start>(std::move(s));
        post_to_main(app, [h, ex, sp]() mutable {
          auto answered = std::make_shared<std::atomic<bool>>(false);
          (*sp)([h, ex, answered](T v) {
            if (answered->exchange(true)) return;
            asio::post(ex, [h, v = std::move(v)]() mutable { (*h)(std::move(v)); });
          });
        });
      },
      asio::use_awaitable, std::move(start));
}

}  // namespace dravik::handlers
