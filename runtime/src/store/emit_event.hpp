// The one way a running run publishes an event: the next seq of its stream, stored,
// then broadcast to the kernel's listeners.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  void give_back(int64_t seq) { give_back(seq, 1); }
  // The same for `count` seqs from `first` on.
  void give_back(int64_t first, int64_t count) {
    std::lock_guard lk(mu_);
    if (next_ == first + count) next_ = first;
  }

 private:
  mutable std::mutex mu_;
  int64_t next_;
};

// Events held for one transaction: at most this many, and none longer than this.
inline constexpr size_t kEventBatchMax = 64;
inline constexpr std::chrono::milliseconds kEventBatchAge{5};

// What the run lifecycle holds to publish on its stream.
struct EventContext {
  StoreHandle store;
  EventSender sender;
  std::string stream_id;  // "run:" + run id
  SeqCounter seq;
  // While batching, events are numbered and held (with their stored texts made), then
  // stored together in one transaction and broadcast only once that has committed
  // (flush_events). Used by one task at a time: the run's.
  bool batching = false;
  // While batching, emit_event stores a full or aged batch itself; an owner that stores
  // batches on its own (take_batch, while it goes on reading) clears this.
  bool store_when_full = true;
  std::chrono::milliseconds batch_age = kEventBatchAge;
  std::vector<PreparedEvent> held;
  std::chrono::steady_clock::time_point held_since{};
};

// Numbers, stores and broadcasts one event; returns the record as stored. While
// batching, the event is held (and the held events are stored once there are
// kEventBatchMax of them, or the first has waited batch_age); an error of that
// store is returned here. Outside batching, held events are stored first. When storing
// fails the seqs are handed back, so the run's next event can still be stored.
StoreResult<EventEnvelope> emit_event(EventContext& ctx, std::optional<Causality> causality, EventPayload payload);

// Stores the held events, then numbers one event and stores it in one transaction with a
// change to its run's row (change_run_with_event), then broadcasts it. A failure leaves
// both unstored and hands the seq back.
StoreResult<EventEnvelope> emit_run_change(EventContext& ctx, const std::string& run_id, const RunChange& change,
                                           EventPayload payload);

// Stores the held events (kEventBatchMax to a transaction), then broadcasts them in
// order. On failure none of the failed transaction or after it is stored or broadcast,
// and their seqs are handed back.
StoreResult<void> flush_events(EventContext& ctx);

// Whether the held events are due to be stored: a full batch, or its first event has
// waited batch_age.
bool batch_due(const EventContext& ctx, std::chrono::steady_clock::time_point now);
// Takes the first kEventBatchMax held events out, to be stored with append_prepared
// (while later events are held behind them) and broadcast once stored, in order. Every
// taken batch is settled so before any other event of the context is stored.
std::vector<PreparedEvent> take_batch(EventContext& ctx);
// Broadcasts a taken batch once it is stored, in order (its envelopes are moved out).
void broadcast_batch(EventSender& sender, std::vector<PreparedEvent>& batch);
// A taken batch that could not be stored, whose first seq is `first_seq`: that seq and
// every later one are handed back, and the held events dropped (no listener has seen
// any of them).
void batch_failed(EventContext& ctx, int64_t first_seq);

}  // namespace dravik::rt
