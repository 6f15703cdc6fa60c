/*
 * Runs functions on threads that are kept in a list and joined. A thread raises its entry's done
 * flag after its function returns; the next start moves flagged entries out of the list, and
 * join_all closes the set before taking the rest, so no thread can join the list behind it.
 */
#include "engine/threads.hpp"

#include <pthread.h>

#include <atomic>
#include <system_error>

namespace dravik {

void ThreadSet::collect_locked(std::list<Entry>& out) {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      auto next = std::next(it);
      out.splice(out.end(), threads_, it);
      it = next;
    } else {
      ++it;
    }
  }
}

bool ThreadSet::start(std::string name, std::function<void()> fn) {
  std::list<Entry> finished;
  bool ok = false;
  {
    std::lock_guard g(m_);
    collect_locked(finished);
    if (!closed_) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      try {
        std::thread t([fn = std::move(fn), done, name] {
          // Linux refuses a thread name longer than 15 bytes plus its terminator, so the name is
          // cut.
          if (!name.empty()) ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
          fn();
          done->store(true);
        });
        threads_.push_back(Entry{std::move(t), done});
        ok = true;
      } catch (const std::system_error&) {
        ok = false;
      }
    }
  }
  // Joined after the lock is released, so running() and other starts need not wait for it.
  for (auto& e : finished)
    if (e.t.joinable()) e.t.join();
  return ok;
}

void ThreadSet::join_all() {
  for (;;) {
    std::list<Entry> batch;
    {
      std::lock_guard g(m_);
      closed_ = true;
      for (auto it = threads_.begin(); it != threads_.end();) {
        auto next = std::next(it);
        if (it->t.get_id() != std::this_thread::get_id()) batch.splice(batch.end(), threads_, it);
        it = next;
      }
    }
    // Looks again after each batch; what may remain is the calling thread's own entry, which it
    // cannot join.
    if (batch.empty()) return;
    for (auto& e : batch)
      if (e.t.joinable()) e.t.join();
  }
}

size_t ThreadSet::running() const {
  std::lock_guard g(m_);
  size_t n = 0;
  for (auto& e : threads_)
    if (!e.done->load()) ++n;
  return n;
}

}  // namespace dravik
