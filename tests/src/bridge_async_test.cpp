// The asynchronous runtime's hops: to the blocking pool and to the main thread.
#include <mirel/headless.hpp>

#include "bridge_support.hpp"

namespace dravik::test {
namespace {

// The first job returns 7 only when its thread differs from the coroutine's. A thrown exception
// comes back as the error text of the result instead of leaving co_await, and a job without a
// value still reports success.
TEST(IoPool, BlockingJobsReturnValuesAndFailures) {
  IoPool pool(2, 2);
  auto task = [&]() -> asio::awaitable<std::string> {
    auto caller = std::this_thread::get_id();
    auto v =
        co_await run_blocking(pool.blocking_pool(), [caller] { return std::this_thread::get_id() != caller ? 7 : -1; });
    auto f = co_await run_blocking(pool.blocking_pool(), []() -> int { throw std::runtime_error("job broke"); });
    auto n = co_await run_blocking(pool.blocking_pool(), [] {});
    co_return fmt::format("{} {} {}", *v, f.error(), n.has_value());
  };
  EXPECT_EQ(run_sync(pool, task()), "7 job broke true");
}

TEST(IoPool, OnMainRunsOnTheMainThreadAndComesBack) {
  auto app = mirel::make_headless_app({});
  IoPool pool(2, 1);
  const auto main_id = std::this_thread::get_id();
  auto task = [&]() -> asio::awaitable<std::pair<bool, bool>> {
    bool ran_on_main = co_await on_main(*app, [&] { return std::this_thread::get_id() == main_id; });
    co_return std::pair{ran_on_main, std::this_thread::get_id() != main_id};
  };
  auto fut = asio::co_spawn(pool.io(), task(), asio::use_future);
  // The test thread is the main thread here, so it has to pump until the coroutine is done.
  // Calling get first would block the very thread that on_main needs, and neither side could go
  // on.
  ASSERT_TRUE(app->pump_until([&] { return fut.wait_for(0s) == std::future_status::ready; }));
  auto [on, back] = fut.get();
  EXPECT_TRUE(on);
  EXPECT_TRUE(back);
}

}  // namespace
}  // namespace dravik::test
