// The main thread's task queue, shared by both backends. Any thread pushes; the main
// thread drains. Tasks run in push order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace mirel::detail {

class MainQueue {
 public:
  // wake runs (on the pushing thread, outside the lock) when a push finds the queue
  // empty, so the backend can schedule one drain.
  explicit MainQueue(std::function<void()> wake = nullptr) : wake_(std::move(wake)) {}
  // Sets wake before the first push.
  void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }

  // False when the queue is closed: the task is dropped unrun.
  bool push(std::function<void()> fn);
  // Runs the tasks queued before the call (main thread). Returns how many ran.
  std::size_t drain();
  // Waits until a task is queued or the time is up. True when a task is queued.
  bool wait_for(std::chrono::milliseconds limit);
  bool empty() const;
  // Drops every queued task and refuses later pushes.
  void close();

 private:
  std::function<void()> wake_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool closed_ = false;
};

using MainQueuePtr = std::shared_ptr<MainQueue>;

}  // namespace mirel::detail
