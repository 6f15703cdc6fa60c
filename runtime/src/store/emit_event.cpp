/*
 * Publishes a run's events: each gets the next seq of its stream, goes to the store and is sent to
 * listeners only after the store has accepted it. Outside batching, and for run changes, one event
 * passes through all three steps in a single call. While batching, events gather in the context's
 * held list and are stored in groups. Held events go first, because their seqs are lower, and a
 * failed store winds the counter back.
 */
#include "store/emit_event.hpp"

#include <algorithm>

#include "common/timestamp.hpp"

namespace dravik::rt {

namespace {

// Stores one event at once through `store_it` (held events first), then broadcasts it.
template <class StoreIt>
StoreResult<EventEnvelope> emit_now(EventContext& ctx, std::optional<Causality> causality, EventPayload payload,
                                    StoreIt&& store_it) {
  // Runs before a seq is taken, so a failed flush leaves nothing to hand back for this event.
  if (auto r = flush_events(ctx); !r) return std::unexpected(r.error());
  const int64_t seq = ctx.seq.take();
  EventEnvelope env = new_event_envelope(ctx.stream_id, seq, std::move(causality), std::move(payload), now_timestamp());
  if (auto stored = store_it(env); !stored) {
    ctx.seq.give_back(seq);
    return std::unexpected(stored.error());
  }
  ctx.sender.send(env);
  return env;
}

}  // namespace

StoreResult<EventEnvelope> emit_event(EventContext& ctx, std::optional<Causality> causality, EventPayload payload) {
  if (!ctx.batching) {
    return emit_now(ctx, std::move(causality), std::move(payload),
                    [&](const EventEnvelope& env) { return append_event(*ctx.store, env); });
  }
  const int64_t seq = ctx.seq.take();
  EventEnvelope env = new_event_envelope(ctx.stream_id, seq, std::move(causality), std::move(payload), now_timestamp());
  const auto now = std::chrono::steady_clock::now();
  // The age is measured from the first held event, so later ones must not reset it.
  if (ctx.held.empty()) ctx.held_since = now;
  ctx.held.push_back(prepare_event(env));
  if (ctx.store_when_full && batch_due(ctx, now)) {
    // On failure the event just held is dropped with the others, and its seq is handed back.
    if (auto r = flush_events(ctx); !r) return std::unexpected(r.error());
  }
  return env;
}

StoreResult<EventEnvelope> emit_run_change(EventContext& ctx, const std::string& run_id, const RunChange& change,
                                           EventPayload payload) {
  return emit_now(ctx, std::nullopt, std::move(payload),
                  [&](const EventEnvelope& env) { return change_run_with_event(*ctx.store, run_id, change, env); });
}

StoreResult<void> flush_events(EventContext& ctx) {
  // With 150 events held, the passes store 64, 64 and 22. A failure in the second leaves the first
  // 64 stored and broadcast.
  while (!ctx.held.empty()) {
    std::vector<PreparedEvent> batch = take_batch(ctx);
    if (auto r = append_prepared(*ctx.store, batch); !r) {
      batch_failed(ctx, batch.front().env.seq);
      return std::unexpected(r.error());
    }
    broadcast_batch(ctx.sender, batch);
  }
  return {};
}

bool batch_due(const EventContext& ctx, std::chrono::steady_clock::time_point now) {
  if (ctx.held.empty()) return false;
  return ctx.held.size() >= kEventBatchMax || now - ctx.held_since >= ctx.batch_age;
}

std::vector<PreparedEvent> take_batch(EventContext& ctx) {
  std::vector<PreparedEvent> batch;
  if (ctx.held.size() <= kEventBatchMax) {
    batch = std::move(ctx.held);
    // A moved-from vector has unspecified contents, so it is cleared before reuse.
    ctx.held.clear();
    ctx.held.reserve(kEventBatchMax);  // the next batch grows in place
    return batch;
  }
  const auto cut = ctx.held.begin() + static_cast<std::ptrdiff_t>(kEventBatchMax);
  batch.assign(std::make_move_iterator(ctx.held.begin()), std::make_move_iterator(cut));
  ctx.held.erase(ctx.held.begin(), cut);
  ctx.held_since = std::chrono::steady_clock::now();
  return batch;
}

void broadcast_batch(EventSender& sender, std::vector<PreparedEvent>& batch) {
  sender.send_each(batch, [](PreparedEvent& e) { return std::move(e.env); });
}

void batch_failed(EventContext& ctx, int64_t first_seq) {
  const int64_t next = ctx.seq.peek();
  // If the batch began at seq 10 and 15 is next, five seqs are returned and 10 is next again.
  if (next > first_seq) ctx.seq.give_back(first_seq, next - first_seq);
  // These events carry seqs that will now be given out again, so keeping them would produce
  // duplicates.
  ctx.held.clear();
}

}  // namespace dravik::rt
