#include "store/emit_event.hpp"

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
    ctx.held.push_back(env);
    if (ctx.held.size() >= kEventBatchMax || now - ctx.held_since >= ctx.batch_age) {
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
  if (ctx.held.empty()) return {};
  std::vector<EventEnvelope> held = std::move(ctx.held);
  ctx.held.clear();
  ctx.held.reserve(kEventBatchMax);  // the next batch grows in place
  auto stored = append_events(*ctx.store, held);
  if (!stored) {
    ctx.seq.give_back(held.front().seq, static_cast<int64_t>(held.size()));
    return std::unexpected(stored.error());
  }
  for (auto& e : *stored) ctx.sender.send(std::move(e));
  return {};
}

}  // namespace dravik::rt
