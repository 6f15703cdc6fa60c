// The supervisor's plain threads: each one is owned here and joined, either once it has
// ended (the next start collects it) or when the set is closed. Nothing is detached.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace dravik {

class ThreadSet {
 public:
  ThreadSet() = default;
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  ~ThreadSet() { join_all(); }

  // Starts fn on a thread of its own (named when a name is given). False when the set
  // is closed or the thread cannot be started.
  bool start(std::string name, std::function<void()> fn);
  // Refuses further starts and joins every thread (a thread of the set calling this
  // skips itself). Threads must end on their own: wake them first.
  void join_all();
  size_t running() const;

 private:
  struct Entry {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void collect_locked(std::list<Entry>& out);
  mutable std::mutex m_;
  std::list<Entry> threads_;
  bool closed_ = false;
};

}  // namespace dravik
