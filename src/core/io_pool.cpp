/*
 * Runs two event loops on their own threads beside a pool for blocking jobs. The work guards keep
 * each loop's run() from returning while it has nothing to do, so stop() has to come before
 * join(), as in the destructor.
 */
#include "core/io_pool.hpp"

#include <algorithm>
#include <mutex>

#include <mirel/app.hpp>

#include "core/shell_log.hpp"

namespace dravik {

IoPool::IoPool(unsigned workers, unsigned blocking)
    : io_(),
      guard_(asio::make_work_guard(io_)),
      bridge_guard_(asio::make_work_guard(bridge_io_)),
      blocking_(std::max(1u, blocking)) {
  // hardware_concurrency() may return 0 when the count is unknown; the clamp turns that into 2,
  // and 16 cores into 8.
  if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
  bridge_thread_ = std::thread([this] { bridge_io_.run(); });
}

IoPool::~IoPool() {
  stop();
  join();
}

void IoPool::spawn(asio::awaitable<void> task) { asio::co_spawn(io_, std::move(task), report_task_failure); }

void IoPool::spawn_bridge(asio::awaitable<void> task) {
  asio::co_spawn(bridge_io_, std::move(task), report_task_failure);
}

void IoPool::stop() {
  guard_.reset();
  bridge_guard_.reset();
  io_.stop();
  bridge_io_.stop();
  blocking_.stop();
}

void IoPool::join() {
  for (auto& t : workers_) {
    // A thread can't join itself, so a call from one of the pool's own threads skips that thread.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  if (bridge_thread_.joinable() && bridge_thread_.get_id() != std::this_thread::get_id()) bridge_thread_.join();
  blocking_.join();
}

void report_task_failure(std::exception_ptr ep) {
  // A null pointer means the task ended normally.
  if (!ep) return;
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    console_err_line("[main] task failed: {}", e.what());
  } catch (...) {
    console_err_line("[main] task failed");
  }
}


void post_to_main(mirel::App& app, std::function<void()> fn) { app.post(std::move(fn)); }
bool is_main_thread(const mirel::App& app) { return app.on_main_thread(); }

}  // namespace dravik
