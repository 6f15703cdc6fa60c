// The one way a running run publishes an event: the next seq of its stream, stored,
// then broadcast to the kernel's listeners.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "store/store.hpp"

namespace dravik::rt {

// The seq the next event of a run's stream gets.
class SeqCounter {
 public:
  explicit SeqCounter(int64_t next = 1) : next_(next) {}
  void set(int64_t next) {
    std::lock_guard lk(mu_);
    next_ = next;
  }
  int64_t peek() const {
    std::lock_guard lk(mu_);
    return next_;
  }
  // Hands out the next seq and advances.
  int64_t take() {
    std::lock_guard lk(mu_);
    return next_++;
  }
  // Returns a seq whose event was not stored, unless a later one was handed out since.
  void give_back(int64_t seq) {
    std::lock_guard lk(mu_);
    if (next_ == seq + 1) next_ = seq;
  }

 private:
  mutable std::mutex mu_;
  int64_t next_;
};

// What the run lifecycle holds to publish on its stream.
struct EventContext {
  StoreHandle store;
  EventSender sender;
  std::string stream_id;  // "run:" + run id
  SeqCounter seq;
};

// Numbers, stores and broadcasts one event; returns the stored record. When storing
// fails the seq is handed back, so the run's next event can still be stored.
StoreResult<EventEnvelope> emit_event(EventContext& ctx, std::optional<Causality> causality, EventPayload payload);

}  // namespace dravik::rt
