// The I/O pool: one io_context run by a fixed pool of worker threads (the
// start-up task, heartbeat, watchdogs, run tasks, invokes), a separate pool for
// blocking work, and the hop to the main thread for GTK work.
//
// The bridge's sockets have an event thread of their own: one WebSocket connection is
// serial by nature, and serving it from the shared pool costs a cross-thread wake-up
// on nearly every frame (the engine's requests answered several times slower). Tasks
// started there (the engine's requests) must not block: blocking work goes to the
// blocking pool (run_blocking), GTK work to the main thread (on_main).
#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mirel {
class App;
}

namespace dravik {

namespace asio = boost::asio;

class IoPool {
 public:
  // workers: threads running the io_context (0 = a size from the machine, 2..8);
  // blocking: threads of the pool for blocking work.
  explicit IoPool(unsigned workers = 0, unsigned blocking = 4);
  ~IoPool();  // stop() + join()
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  // The bridge's event thread.
  asio::io_context& bridge_io() { return bridge_io_; }
  asio::any_io_executor bridge_executor() { return bridge_io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }
  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

  // Runs a task detached on the workers. An exception escaping it is written to
  // standard error; the other tasks go on.
  void spawn(asio::awaitable<void> task);
  // The same on the bridge's event thread (the bridge's accept loop).
  void spawn_bridge(asio::awaitable<void> task);

  // Stops the io_context and the blocking pool; join() waits for their threads.
  void stop();
  void join();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::io_context bridge_io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> bridge_guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  std::thread bridge_thread_;
};

// The completion handler of spawned tasks: reports an escaped exception.
void report_task_failure(std::exception_ptr ep);

namespace detail {
template <class R>
struct ResultOf {
  using type = R;
};
template <>
struct ResultOf<void> {
  using type = std::monostate;
};
}  // namespace detail

template <class F>
using blocking_result_t = typename detail::ResultOf<std::invoke_result_t<F&>>::type;

// Runs fn on the blocking pool and resumes the caller on its own executor. A job that
// throws yields the exception's text as the error (a void job yields monostate).
template <class F>
asio::awaitable<std::expected<blocking_result_t<F>, std::string>> run_blocking(asio::thread_pool& pool, F fn) {
  using R = blocking_result_t<F>;
  using Out = std::expected<R, std::string>;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Out)>(
      [&pool](auto handler, F f) mutable {
        // The caller's executor comes with its handler: nothing of the coroutine's own
        // is copied into the initiation (g++ 12 mishandles such copies in a co_await).
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        asio::post(pool, [h, ex, f = std::move(f)]() mutable {
          Out out = std::unexpected(std::string("blocking job did not complete"));
          try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
              f();
              out = R{};
            } else {
              out = f();
            }
          } catch (const std::exception& e) {
            out = std::unexpected(std::string(e.what()));
          } catch (...) {
            out = std::unexpected(std::string("blocking job failed with an unknown exception"));
          }
          asio::post(ex, [h, out = std::move(out)]() mutable { (*h)(std::move(out)); });
        });
      },
      asio::use_awaitable, std::move(fn));
}

// Posts fn to the main thread through the application and resumes the caller on its
// own executor with fn's result. Runs fn inline when called on the main thread.
// fn must not throw.
void post_to_main(mirel::App& app, std::function<void()> fn);
bool is_main_thread(const mirel::App& app);

template <class F>
asio::awaitable<blocking_result_t<F>> on_main(mirel::App& app, F fn) {
  using R = blocking_result_t<F>;
  auto call = [](F& f) -> R {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      return R{};
    } else {
      return f();
    }
  };
  if (is_main_thread(app)) co_return call(fn);
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [&app, call](auto handler, F f) mutable {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto fp = std::make_shared<F>(std::move(f));
        post_to_main(app, [h, ex, fp, call]() mutable {
          R r = call(*fp);
          asio::post(ex, [h, r = std::move(r)]() mutable { (*h)(std::move(r)); });
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace dravik
