// Event streams: gap-free per-stream sequences in `events`.
#include <algorithm>

#include <fmt/format.h>

#include "store/store.hpp"
#include "store/transaction.hpp"

namespace dravik::rt {

namespace {

using store_detail::from_sql;

// An aggregate without GROUP BY yields one row even when nothing matches, so a stream with no
// events comes back as a NULL column, not as a missing row.
constexpr const char* kMaxSeq = "SELECT MAX(seq) FROM events WHERE stream_id = ?1";

// Gives the highest stored seq, or 0 for a stream without events, so a caller can take the result
// plus 1 as the next seq: a new stream starts at 1, one that ends at 7 goes on with 8. The error
// stays an sql::Error, which the callers turn into a StoreError with from_sql.
sql::Result<int64_t> max_seq(sql::Connection& c, const std::string& stream_id) {
  auto q = c.query(kMaxSeq);
  if (!q) return std::unexpected(q.error());
  q->bind(1, stream_id);
  auto row = q->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || q->column_type(0) == SQLITE_NULL) return 0;
  return q->int64(0);
}

constexpr const char* kInsertEvent =
    "INSERT INTO events(stream_id, seq, schema_version, type, payload_json, causality_json, timestamp)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Writes one envelope whose seq has been checked, through the insert statement `q` (reset
// for its next use afterwards, before any bound text goes). Nothing is written on a failure.
StoreResult<void> insert_row(sql::Query& q, const EventEnvelope& env, const std::string& payload,
                             const std::string* causality) {
  // The texts bound by reference belong to the caller, so env, payload and causality have to stay
  // alive until the reset below.
  q.bind_ref(1, env.stream_id).bind(2, env.seq).bind(3, env.schema_version).bind_ref(4, env.type);
  q.bind_ref(5, payload);
  // A missing causality is stored as NULL. read_events parses that column only when it holds text,
  // so it comes back as absent.
  if (causality) q.bind_ref(6, *causality);
  else q.bind_null(6);
  q.bind_ref(7, env.timestamp);
  auto r = q.run();
  // The reset runs before the result is examined, so the statement lets go of the bound texts on
  // the failure path as well.
  q.reset();
  if (!r) return std::unexpected(from_sql(r.error()));
  return {};
}

// Turns both JSON parts into text before preparing the statement, so an envelope that can't be
// serialised fails without touching the table. The seq is not checked here; append_event_in does
// that first.
StoreResult<void> insert_event(sql::Connection& c, const EventEnvelope& env) {
  auto payload = payload_stored_json(env.payload);
  if (!payload) return json_error(payload.error());
  std::optional<std::string> causality;
  if (env.causality) {
    auto cj = causality_stored_json(*env.causality);
    if (!cj) return json_error(cj.error());
    causality = std::move(*cj);
  }
  auto q = c.query(kInsertEvent);
  if (!q) return std::unexpected(from_sql(q.error()));
  return insert_row(*q, env, *payload, causality ? &*causality : nullptr);
}

// Appends `n` envelopes in one transaction: `row(q, i)` writes the i-th through the insert
// statement `q` once its seq has been checked. Any failure takes back the whole batch: the
// stream is as it was before the call.
template <class EnvAt, class Row>
StoreResult<void> append_batch(sql::Connection& c, size_t n, EnvAt env_at, Row row) {
  // BEGIN IMMEDIATE takes the write lock at once, so no other connection can add events between
  // the max_seq reads and the inserts. Returning an error from this lambda is what makes
  // in_transaction roll back.
  return store_detail::in_transaction<void>(c, [&](sql::Connection& c) -> StoreResult<void> {
    auto ins = c.query(kInsertEvent);
    if (!ins) return std::unexpected(from_sql(ins.error()));
    // The next seq of each stream the batch writes to, checked event by event as if each
    // were appended on its own.
    std::vector<std::pair<const std::string*, int64_t>> next;
    // Example: stream a ends at 4 and the batch holds a5, b1, a6, with b empty. a5 looks up 4 and
    // expects 5, b1 looks up 0 and expects 1, and a6 finds the entry for a, now at 6. With a7 in
    // place of a6 the result is SeqGap (expected 6, got 7), and a5 and b1 are rolled back.
    for (size_t i = 0; i < n; ++i) {
      const EventEnvelope& env = env_at(i);
      // The entries hold pointers but are compared by text, so envelopes with equal stream ids
      // share one counter. The search is linear in the number of distinct streams in the batch.
      auto it = std::find_if(next.begin(), next.end(), [&](const auto& s) { return *s.first == env.stream_id; });
      if (it == next.end()) {
        // The table is asked once per stream, at its first event in the batch; later events of
        // that stream are counted in memory.
        auto last = max_seq(c, env.stream_id);
        if (!last) return std::unexpected(from_sql(last.error()));
        // The entry points into the envelope, so env_at must return a reference to an object that
        // outlives the loop, not to a temporary. The iterator is taken from insert because growing
        // the vector invalidates older ones.
        it = next.insert(next.end(), {&env.stream_id, *last + 1});
      }
      if (env.seq != it->second)
        return std::unexpected(StoreError(store_error::SeqGap{env.stream_id, it->second, env.seq}));
      if (auto r = row(*ins, i); !r) return std::unexpected(r.error());
      // Moves on only after the row is written, so a repeated seq within the batch is refused like
      // a skipped one.
      ++it->second;
    }
    return {};
  });
}

}  // namespace

// Opens no transaction of its own, so it can be one step of a larger one on the same connection.
// After a last seq of 3, only 4 is accepted: a second 3 and a 5 both give SeqGap.
StoreResult<void> store_detail::append_event_in(sql::Connection& c, const EventEnvelope& env) {
  auto last = max_seq(c, env.stream_id);
  if (!last) return std::unexpected(from_sql(last.error()));
  const int64_t expected = *last + 1;
  if (env.seq != expected) return std::unexpected(StoreError(store_error::SeqGap{env.stream_id, expected, env.seq}));
  return insert_event(c, env);
}

// Holds the store's lock over both the check and the insert. The returned envelope is a copy of
// the argument, not a row read back.
StoreResult<EventEnvelope> append_event(Store& store, const EventEnvelope& env) {
  return store.locked([&](sql::Connection& c) -> StoreResult<EventEnvelope> {
    if (auto r = store_detail::append_event_in(c, env); !r) return std::unexpected(r.error());
    return env;
  });
}

StoreResult<std::vector<EventEnvelope>> append_events(Store& store, std::span<const EventEnvelope> envs) {
  // An empty batch succeeds without taking the lock or opening a transaction.
  if (envs.empty()) return std::vector<EventEnvelope>{};
  auto r = store.locked([&](sql::Connection& c) {
    return append_batch(
        c, envs.size(), [&](size_t i) -> const EventEnvelope& { return envs[i]; },
        [&](sql::Query& q, size_t i) -> StoreResult<void> {
          // Serialising happens here inside the transaction, so a JSON error at a later event also
          // takes back the rows already inserted. append_prepared does the same work with texts
          // made beforehand.
          auto payload = payload_stored_json(envs[i].payload);
          if (!payload) return json_error(payload.error());
          std::optional<std::string> causality;
          if (envs[i].causality) {
            auto cj = causality_stored_json(*envs[i].causality);
            if (!cj) return json_error(cj.error());
            causality = std::move(*cj);
          }
          return insert_row(q, envs[i], *payload, causality ? &*causality : nullptr);
        });
  });
  if (!r) return std::unexpected(r.error());
  return std::vector<EventEnvelope>(envs.begin(), envs.end());
}

// Does the JSON work without needing the store, so it can run before the lock is taken. Failures
// are not reported here: they stay in the result's fields until append_prepared meets them.
PreparedEvent prepare_event(EventEnvelope env) {
  PreparedEvent p{std::move(env), std::string(), std::nullopt};
  // Reads from p.env, because the parameter has already been moved from.
  p.payload_json = payload_stored_json(p.env.payload);
  if (p.env.causality) p.causality_json = causality_stored_json(*p.env.causality);
  return p;
}

StoreResult<void> append_prepared(Store& store, std::span<const PreparedEvent> events) {
  if (events.empty()) return {};
  return store.locked([&](sql::Connection& c) {
    return append_batch(
        c, events.size(), [&](size_t i) -> const EventEnvelope& { return events[i].env; },
        [&](sql::Query& q, size_t i) -> StoreResult<void> {
          const PreparedEvent& e = events[i];
          if (!e.payload_json) return json_error(e.payload_json.error());
          const std::string* causality = nullptr;
          // Two layers: the outer optional tells whether the event has a causality, the inner
          // result whether it could be serialised. Absent leaves the pointer null and stores NULL;
          // a failed one ends the batch.
          if (e.causality_json) {
            if (!*e.causality_json) return json_error(e.causality_json->error());
            causality = &**e.causality_json;
          }
          return insert_row(q, e.env, *e.payload_json, causality);
        });
  });
}

// `after` is exclusive: 0 reads from the first event, and passing the seq of the last event
// received gives the next page. A negative limit means no limit to SQLite.
StoreResult<std::vector<EventEnvelope>> read_events(Store& store, const std::string& stream_id, int64_t after,
                                                    int64_t limit) {
  return store.locked([&](sql::Connection& c) -> StoreResult<std::vector<EventEnvelope>> {
    auto q = c.query(
        "SELECT stream_id, seq, schema_version, type, payload_json, causality_json, timestamp"
        " FROM events WHERE stream_id = ?1 AND seq > ?2 ORDER BY seq ASC LIMIT ?3");
    if (!q) return std::unexpected(from_sql(q.error()));
    q->bind(1, stream_id).bind(2, after).bind(3, limit);
    std::vector<EventEnvelope> out;
    for (;;) {
      auto row = q->step();
      if (!row) return std::unexpected(from_sql(row.error()));
      if (!*row) break;
      EventEnvelope e;
      auto sid = q->text(0);
      if (!sid) return std::unexpected(from_sql(sid.error()));
      auto seq = q->int64(1);
      if (!seq) return std::unexpected(from_sql(seq.error()));
      auto ver = q->int64(2);
      if (!ver) return std::unexpected(from_sql(ver.error()));
      auto type = q->text(3);
      if (!type) return std::unexpected(from_sql(type.error()));
      auto payload_text = q->text(4);
      if (!payload_text) return std::unexpected(from_sql(payload_text.error()));
      auto payload = parse_event_payload(*payload_text);
      // Unlike a bad causality, a payload that doesn't parse fails the whole read, and the events
      // gathered so far are dropped.
      if (!payload) return std::unexpected(from_sql(q->conversion_error(4, payload.error())));
      // A causality that can't be read (another storage class, empty, malformed) is absent.
      std::optional<Causality> causality;
      if (q->column_type(5) == SQLITE_TEXT) {
        auto ct = q->text(5);
        if (ct) causality = parse_causality(*ct);
      }
      auto ts = q->text(6);
      if (!ts) return std::unexpected(from_sql(ts.error()));
      e.stream_id = std::move(*sid);
      e.seq = *seq;
      e.schema_version = *ver;
      e.type = std::move(*type);
      e.causality = std::move(causality);
      e.payload = std::move(*payload);
      e.timestamp = std::move(*ts);
      out.push_back(std::move(e));
    }
    return out;
  });
}

// Gives 0 for a stream without events, not an error.
StoreResult<int64_t> latest_seq(Store& store, const std::string& stream_id) {
  return store.locked([&](sql::Connection& c) -> StoreResult<int64_t> {
    auto v = max_seq(c, stream_id);
    if (!v) return std::unexpected(from_sql(v.error()));
    return *v;
  });
}

StoreResult<int64_t> count_events_of_type(Store& store, const std::string& stream_id, const std::string& type) {
  return store.locked([&](sql::Connection& c) -> StoreResult<int64_t> {
    auto q = c.query("SELECT COUNT(*) FROM events WHERE stream_id = ?1 AND type = ?2");
    if (!q) return std::unexpected(from_sql(q.error()));
    q->bind(1, stream_id).bind(2, type);
    auto row = q->step();
    if (!row) return std::unexpected(from_sql(row.error()));
    if (!*row) return 0;
    auto n = q->int64(0);
    if (!n) return std::unexpected(from_sql(n.error()));
    return *n;
  });
}

// Sends only after append_event has succeeded and released the lock, so subscribers are not told
// of an event that was refused.
StoreResult<EventEnvelope> publish_event(Store& store, EventSender& sender, const EventEnvelope& env) {
  auto stored = append_event(store, env);
  if (!stored) return stored;
  sender.send(*stored);
  return stored;
}

StoreResult<std::vector<EventEnvelope>> run_events_since(Store& store, const std::string& run_id, int64_t after,
                                                         int64_t limit) {
  // A run's events are kept under a prefixed stream id: run_id "42" reads the stream "run:42".
  return read_events(store, fmt::format("run:{}", run_id), after, limit);
}

}  // namespace dravik::rt
