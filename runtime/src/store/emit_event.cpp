#include "store/emit_event.hpp"

#include "common/timestamp.hpp"

namespace dravik::rt {

StoreResult<EventEnvelope> emit_event(EventContext& ctx, std::optional<Causality> causality, EventPayload payload) {
  const int64_t seq = ctx.seq.take();
  EventEnvelope env = new_event_envelope(ctx.stream_id, seq, std::move(causality), std::move(payload), now_timestamp());
  auto stored = append_event(*ctx.store, env);
  if (!stored) {
    ctx.seq.give_back(seq);
    return std::unexpected(stored.error());
  }
  ctx.sender.send(*stored);
  return stored;
}

}  // namespace dravik::rt
