// Context hand-off: a bounded excerpt of a thread's recent output for a new run.
#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "common/timestamp.hpp"
#include "common/utf8.hpp"
#include "common/json_limits.hpp"
#include "common/uuid.hpp"
#include "store/store.hpp"
#include "store/transaction.hpp"

namespace dravik::rt {

namespace {

using store_detail::from_sql;

// Caps the events read per run, not the text blocks: events of other types in that window use up
// places too.
constexpr int64_t kEventsPerRun = 64;
// Characters held back from the budget for the header, block headings and closing line that
// render_handoff adds. A budget of 1000 leaves 680 for block text.
constexpr uint64_t kFrameReserve = 320;

// The spelling has to stay the same as in stored included_json rows, because
// next_undelivered_block finds earlier deliveries by comparing these strings.
std::string block_ref(const HandoffBlock& b) { return fmt::format("run:{}#{}", b.run_id, b.seq); }

// Division comes first so the test itself cannot overflow; a budget too large to quadruple becomes
// the largest value, not a small wrapped one.
uint64_t saturating_mul4(uint64_t v) { return v > UINT64_MAX / 4 ? UINT64_MAX : v * 4; }

// The transfer record keeps its budgets as signed 64-bit numbers, so a larger unsigned value is
// cut to INT64_MAX instead of turning negative.
int64_t clamp_i64(uint64_t v) { return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v); }

// The block that follows position `i` and was not delivered before; blocks.size() when none.
size_t next_undelivered_block(const std::vector<HandoffBlock>& blocks, size_t i,
                              const std::set<std::string>& delivered) {
  while (i < blocks.size() && delivered.count(block_ref(blocks[i]))) ++i;
  return i;
}

// Blocks are written in the order given, so the caller must pass them chronologically. `used`
// counts block text only, not the headings added here.
std::string render_handoff(const std::string& instance_id, const std::vector<const HandoffBlock*>& included,
                           uint64_t used, const std::vector<OmittedRef>& omitted) {
  std::string out = fmt::format(
      "[交接上下文 · 来自 {} · 已选 {} 块（{} 字符）/ 遗漏 {} 块 · 来源 run/seq 标注于各块；"
      "原生工具与推理状态不随交接重放，仅当需要遗漏内容时按引用读取]\n",
      instance_id, included.size(), used, omitted.size());
  for (const auto* b : included) out += fmt::format("\n--- run:{} seq:{} ---\n{}\n", b->run_id, b->seq, b->text);
  // With nothing omitted the whole section is dropped, heading included, though the header line
  // still reports a count of 0.
  if (!omitted.empty()) {
    out += "\n[预算外遗漏（可按引用向内核取全文）]\n";
    for (const auto& o : omitted) out += fmt::format("- {} ({})\n", o.ref_id, o.reason);
  }
  out += "[交接上下文结束]\n";
  return out;
}

}  // namespace

// Collects recent output of the source thread, drops what the target session already received,
// fits the rest into the budget and stores the result as a pending transfer. Any store error ends
// the build, and the transfer is returned only after its row was inserted.
StoreResult<ContextTransfer> build_context_handoff(Store& store, const HarnessSession& source,
                                                   const std::string& target_session_id, uint64_t budget) {
  // Reading stops at four times the budget, since some collected blocks may be already delivered
  // or too large. A budget of 1000 gives bound 4000 and room 680; a budget of 100 gives bound 400
  // and room 0, so blocks are found but all end up as omitted references.
  const uint64_t bound = saturating_mul4(budget);
  const uint64_t room = budget >= kFrameReserve ? budget - kFrameReserve : 0;

  auto runs = runs_of_thread(store, source.thread_id);
  if (!runs) return std::unexpected(runs.error());

  // Newest run first: count every run's deltas, read the recent events of as many runs as
  // the collection bound allows.
  int64_t delta_total = 0;
  uint64_t collected = 0;
  std::vector<std::vector<HandoffBlock>> per_run(runs->size());
  // Counting down with `k-- > 0` keeps the unsigned index valid and skips the loop for a thread
  // without runs.
  for (size_t k = runs->size(); k-- > 0;) {
    const std::string stream = fmt::format("run:{}", (*runs)[k].run_id);
    auto count = count_events_of_type(store, stream, std::string(OutputDelta::kType));
    if (!count) return std::unexpected(count.error());
    // The total must cover every run, even those whose events are not read, because it becomes
    // part of the dedup key below.
    delta_total += *count;
    // Checked between runs only, so a run once begun is read through its window and `collected`
    // may pass the bound. With budget 0 no events are read at all, yet the counting goes on.
    if (collected >= bound) continue;
    auto last = latest_seq(store, stream);
    if (!last) return std::unexpected(last.error());
    // A stream ending at seq 100 is read from after 36; one ending at 50 is read from its start.
    const int64_t after = *last > kEventsPerRun ? *last - kEventsPerRun : 0;
    auto events = read_events(store, stream, after, kEventsPerRun);
    if (!events) return std::unexpected(events.error());
    for (auto& e : *events) {
      auto* delta = std::get_if<OutputDelta>(&e.payload);
      // Blank output is neither collected nor charged against the bound, but it was still counted
      // in delta_total.
      if (!delta || trim_unicode_space(delta->text).empty()) continue;
      collected += code_point_count(delta->text);
      per_run[k].push_back(HandoffBlock{delta->run_id, delta->text, e.seq});
    }
  }

  // Chronological order: oldest run first, each run's blocks by seq.
  std::vector<HandoffBlock> blocks;
  for (auto& rb : per_run)
    for (auto& b : rb) blocks.push_back(std::move(b));

  auto delivered = delivered_refs(store, target_session_id);
  if (!delivered) return std::unexpected(delivered.error());

  // These pointers refer into `blocks`, which must not grow or be reordered from here on.
  std::vector<const HandoffBlock*> undelivered;
  for (size_t i = next_undelivered_block(blocks, 0, *delivered); i < blocks.size();
       i = next_undelivered_block(blocks, i + 1, *delivered))
    undelivered.push_back(&blocks[i]);

  // Newest first into the room; a block that does not fit leaves room for older ones.
  uint64_t used = 0;
  std::vector<bool> take(undelivered.size(), false);
  // With room 680 and blocks of 500, 300 and 150 characters from newest to oldest, 500 is taken,
  // 300 would make 800 and is passed over, and 150 brings `used` to 650.
  for (size_t k = undelivered.size(); k-- > 0;) {
    const uint64_t n = code_point_count(undelivered[k]->text);
    if (used + n <= room) {
      take[k] = true;
      used += n;
    }
  }
  std::vector<const HandoffBlock*> included;
  std::vector<OmittedRef> omitted;
  // Walking forward again restores chronological order after the newest-first selection.
  for (size_t k = 0; k < undelivered.size(); ++k) {
    if (take[k]) included.push_back(undelivered[k]);
    else omitted.push_back(OmittedRef{fmt::format("{}#{}", undelivered[k]->run_id, undelivered[k]->seq)});
  }

  ContextTransfer t;
  t.transfer_id = "xfer_" + uuid_v4();
  t.from_session_id = source.session_id;
  t.to_session_id = target_session_id;
  t.direction = "crossHarness";
  t.strategy = included.empty() ? "referencesOnly" : "boundedHistory";
  // Seqs of the oldest and newest included blocks. These may belong to different runs, so the pair
  // is not necessarily a range within one stream.
  t.included_from_seq = included.empty() ? 0 : included.front()->seq;
  t.included_to_seq = included.empty() ? 0 : included.back()->seq;
  for (const auto* b : included) t.included.push_back(block_ref(*b));
  t.omitted = omitted;
  t.budget_max_chars = clamp_i64(budget);
  t.budget_used_chars = clamp_i64(used);
  t.handoff_text = render_handoff(source.instance_id, included, used, omitted);
  t.delivery_state = "pending";
  // The key changes as soon as the thread gains another output delta: target s2 with 17 deltas
  // gives "s2@17". Asking again without new output yields the same key, which insert_transfer
  // refuses while the earlier transfer is pending, delivered or confirmed.
  t.dedup_key = fmt::format("{}@{}", target_session_id, delta_total);
  t.created_at = now_timestamp();

  if (auto r = insert_transfer(store, t); !r) return std::unexpected(r.error());
  return t;
}

// Pending transfers are left out, so their blocks still count as undelivered. Omitted references
// are not read either, which lets a block passed over for budget be offered again later.
StoreResult<std::set<std::string>> delivered_refs(Store& store, const std::string& target_session_id) {
  return store.locked([&](sql::Connection& c) -> StoreResult<std::set<std::string>> {
    auto q = c.query(
        "SELECT included_json FROM context_transfers"
        " WHERE to_session_id = ?1 AND delivery_state IN ('delivered', 'confirmed')");
    if (!q) return std::unexpected(from_sql(q.error()));
    q->bind(1, target_session_id);
    std::set<std::string> out;
    for (;;) {
      auto row = q->step();
      if (!row) return std::unexpected(from_sql(row.error()));
      if (!*row) break;
      auto text = q->text(0);
      if (!text) return std::unexpected(from_sql(text.error()));
      // A malformed row is an error and not skipped: ignoring it would make its blocks look
      // undelivered and send them twice.
      if (json_starts_with_bom(*text)) return json_error(std::string(kJsonBomMessage));
      auto parsed = parse_json_bounded(*text);
      if (!parsed) return json_error(parsed.error().display());
      nlohmann::json v = std::move(*parsed);
      if (!v.is_array()) return json_error(fmt::format("invalid type: {}, expected a sequence", v.type_name()));
      for (const auto& item : v) {
        if (!item.is_string()) return json_error(fmt::format("invalid type: {}, expected a string", item.type_name()));
        out.insert(item.get<std::string>());
      }
    }
    return out;
  });
}

// Lookup and insert share one locked callback, so no other locked call comes between finding the
// key free and taking it.
StoreResult<void> insert_transfer(Store& store, const ContextTransfer& t) {
  // Compact JSON; the store's own texts are valid UTF-8, anything else is replaced.
  nlohmann::json included = nlohmann::json::array();
  for (const auto& r : t.included) included.push_back(r);
  // Built by hand to keep the member order refId, kind, reason, which a default nlohmann object
  // would sort by name. Each value still goes through dump for quoting and escaping. No omissions
  // give "[]".
  std::string omitted = "[";
  for (size_t i = 0; i < t.omitted.size(); ++i) {
    if (i) omitted += ',';
    const auto& o = t.omitted[i];
    omitted += fmt::format("{{\"refId\":{},\"kind\":{},\"reason\":{}}}",
                           nlohmann::json(o.ref_id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                           nlohmann::json(o.kind).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                           nlohmann::json(o.reason).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  omitted += ']';
  const std::string included_json = included.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  return store.locked([&](sql::Connection& c) -> StoreResult<void> {
    {
      // A row in a state other than these three does not block a new transfer with its key. A NULL
      // key equals nothing in SQL, so a transfer without one is not checked.
      auto q = c.query(
          "SELECT transfer_id FROM context_transfers"
          " WHERE dedup_key = ?1 AND delivery_state IN ('pending', 'delivered', 'confirmed')");
      if (!q) return std::unexpected(from_sql(q.error()));
      q->bind(1, t.dedup_key);
      auto row = q->step();
      if (!row) return std::unexpected(from_sql(row.error()));
      if (*row) return std::unexpected(StoreError(store_error::TransferDuplicate{t.dedup_key.value_or("")}));
    }
    auto q = c.query(
        "INSERT INTO context_transfers(transfer_id, from_session_id, to_session_id, direction, strategy,"
        " included_from_seq, included_to_seq, included_json, omitted_json, budget_max_chars, budget_used_chars,"
        " handoff_text, delivery_state, dedup_key, not_resumable_reason, created_at, delivered_at)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)");
    if (!q) return std::unexpected(from_sql(q.error()));
    q->bind(1, t.transfer_id)
        .bind(2, t.from_session_id)
        .bind(3, t.to_session_id)
        .bind(4, t.direction)
        .bind(5, t.strategy)
        .bind(6, t.included_from_seq)
        .bind(7, t.included_to_seq)
        .bind(8, included_json)
        .bind(9, omitted)
        .bind(10, t.budget_max_chars)
        .bind(11, t.budget_used_chars)
        .bind(12, t.handoff_text)
        .bind(13, t.delivery_state)
        .bind(14, t.dedup_key)
        .bind(15, t.not_resumable_reason)
        .bind(16, t.created_at)
        .bind(17, t.delivered_at);
    if (auto r = q->run(); !r) return std::unexpected(from_sql(r.error()));
    return {};
  });
}

// Once marked, the transfer's blocks are reported by delivered_refs and stay out of later
// hand-offs to the same session. An id that matches no row changes nothing and still returns
// success.
StoreResult<void> mark_transfer_delivered(Store& store, const std::string& transfer_id) {
  const std::string now = now_timestamp();
  return store.locked([&](sql::Connection& c) -> StoreResult<void> {
    auto q =
        c.query("UPDATE context_transfers SET delivery_state = 'delivered', delivered_at = ?1 WHERE transfer_id = ?2");
    if (!q) return std::unexpected(from_sql(q.error()));
    q->bind(1, now).bind(2, transfer_id);
    if (auto r = q->run(); !r) return std::unexpected(from_sql(r.error()));
    return {};
  });
}

}  // namespace dravik::rt
