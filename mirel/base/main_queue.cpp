/*
 * Hands closures from any pushing thread to the draining one through a deque under one mutex.
 * Tasks, wake_ and the destructors of dropped tasks run with the mutex released, so they may call
 * back into the queue.
 */
#include "base/main_queue.hpp"

#include <cstdio>
#include <exception>

namespace mirel::detail {

bool MainQueue::push(std::function<void()> fn) {
  bool was_empty;
  {
    std::lock_guard lk(m_);
    if (closed_) return false;
    was_empty = q_.empty();
    q_.push_back(std::move(fn));
  }
  cv_.notify_all();
  if (was_empty && wake_) wake_();
  return true;
}

std::size_t MainQueue::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lk(m_);
    // A task pushed by a running task lands in the emptied q_, fires wake_ again and waits for the
    // next drain.
    batch.swap(q_);
  }
  std::size_t n = 0;
  for (auto& fn : batch) {
    ++n;
    try {
      if (fn) fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "mirel: a main-thread task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "mirel: a main-thread task failed\n");
    }
    fn = nullptr;  // release captures before the next task runs
  }
  return n;
}

bool MainQueue::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lk(m_);
  // close() ends the wait too, but the result is then false, because only a queued task counts.
  return cv_.wait_for(lk, limit, [&] { return !q_.empty() || closed_; }) && !q_.empty();
}

bool MainQueue::empty() const {
  std::lock_guard lk(m_);
  return q_.empty();
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(m_);
    closed_ = true;
    dropped.swap(q_);
  }
  cv_.notify_all();
  dropped.clear();  // outside the lock: captured state may post again (refused)
}

}  // namespace mirel::detail
