#include "store/emit_event.hpp"

#include <algorithm>

#include "common/timestamp.hpp"

namespace dravik::rt {

StoreResult<EventEnvelope> emit_event(EventContext& ctx, std::optional<Causality> causality, EventPayload payload) {
  if (!ctx.batching) {
    if (auto r = flush_events(ctx); !r) return std::unexpected(r.error());
  }
  const int64_t seq = ctx.seq.take();
  EventEnvelope env = new_event_envelope(ctx.stream_id, seq, std::move(causality), std::move(payload), now_timestamp());
  if (ctx.batching) {
    const auto now = std::chrono::steady_clock::now();
    if (ctx.held.empty()) ctx.held_since = now;
    ctx.held.push_back(prepare_event(env));
    if (ctx.store_when_full && batch_due(ctx, now)) {
      if (auto r = flush_events(ctx); !r) return std::unexpected(r.error());
    }
    return env;
  }
  auto stored = append_event(*ctx.store, env);
  if (!stored) {
    ctx.seq.give_back(seq);
    return std::unexpected(stored.error());
  }
  ctx.sender.send(*stored);
  return stored;
}

StoreResult<void> flush_events(EventContext& ctx) {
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
  if (next > first_seq) ctx.seq.give_back(first_seq, next - first_seq);
  ctx.held.clear();
}

}  // namespace dravik::rt
