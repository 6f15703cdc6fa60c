// Runs: insert, read, guarded state changes and the final update.
#include <fmt/format.h>

#include "common/timestamp.hpp"
#include "store/store.hpp"
#include "store/transaction.hpp"

namespace dravik::rt {

namespace {

using store_detail::from_sql;

// run_from_row reads these columns by position, so a change of order here must be made there too.
// The trailing space lets callers append their WHERE clause directly.
constexpr const char* kRunColumns =
    "SELECT run_id, thread_id, parent_run_id, session_id, generation, attempt, driver, instance_id, state,"
    " completion_kind, plan_version, permission_mode, worktree_lease_id, started_at, ended_at, exit_kind,"
    " exit_code, created_at FROM runs ";

// Unpacks a result into a local named `var`, or returns its error from the enclosing function. It
// expands to several statements, so it needs a braced scope and cannot be the body of a bare `if`.
#define TRY_COL(var, expr)                               \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

// Expects a query already stepped onto a row and built from kRunColumns. Errors stay plain sql
// errors here; the callers convert them with from_sql.
sql::Result<RunRecord> run_from_row(const sql::Query& q) {
  RunRecord r;
  TRY_COL(run_id, q.text(0));
  TRY_COL(thread_id, q.text(1));
  TRY_COL(parent_run_id, q.opt_text(2));
  TRY_COL(session_id, q.text(3));
  TRY_COL(generation, q.int64(4));
  TRY_COL(attempt, q.int64(5));
  TRY_COL(driver_text, q.text(6));
  TRY_COL(instance_id, q.opt_text(7));
  TRY_COL(state_text, q.text(8));
  TRY_COL(completion_text, q.opt_text(9));
  TRY_COL(plan_version, q.opt_int64(10));
  TRY_COL(permission_mode, q.opt_text(11));
  TRY_COL(worktree_lease_id, q.opt_text(12));
  TRY_COL(started_at, q.opt_text(13));
  TRY_COL(ended_at, q.opt_text(14));
  TRY_COL(exit_text, q.opt_text(15));
  TRY_COL(created_at, q.text(17));

  // Driver and state are required to parse, and a failure names the column by its index, 6 or 8.
  // The completion and exit kinds below are treated more leniently.
  auto driver = parse_driver_kind(driver_text);
  if (!driver) return std::unexpected(q.conversion_error(6, driver.error()));
  auto state = parse_run_state(state_text);
  if (!state) return std::unexpected(q.conversion_error(8, state.error()));

  r.run_id = std::move(run_id);
  r.thread_id = std::move(thread_id);
  r.parent_run_id = std::move(parent_run_id);
  r.session_id = std::move(session_id);
  r.generation = generation;
  r.attempt = attempt;
  r.driver = *driver;
  r.instance_id = std::move(instance_id);
  r.state = *state;
  // An unreadable completion kind reads as absent.
  if (completion_text) {
    if (auto ck = parse_completion_kind(*completion_text)) r.completion_kind = *ck;
  }
  r.plan_version = plan_version;
  r.permission_mode = std::move(permission_mode);
  r.worktree_lease_id = std::move(worktree_lease_id);
  r.started_at = std::move(started_at);
  r.ended_at = std::move(ended_at);
  // A NULL exit kind means no exit, whatever the code column holds; an unreadable kind is
  // "unknown".
  if (exit_text) {
    // The code is read only when there is an exit kind. The last RunExit member has no column in
    // the select and therefore reads as absent.
    TRY_COL(code, q.opt_int32(16));
    auto kind = parse_exit_kind(*exit_text);
    r.exit = RunExit{kind ? *kind : ExitKind::Unknown, code, std::nullopt};
  }
  r.created_at = std::move(created_at);
  return r;
}

#undef TRY_COL

// Every row a bound run query yields, in its order.
StoreResult<std::vector<RunRecord>> all_runs(sql::Query& q) {
  // One row that cannot be read fails the whole call, so callers get either the complete list or
  // an error. No rows give an empty list.
  std::vector<RunRecord> out;
  for (;;) {
    auto row = q.step();
    if (!row) return std::unexpected(from_sql(row.error()));
    if (!*row) return out;
    auto r = run_from_row(q);
    if (!r) return std::unexpected(from_sql(r.error()));
    out.push_back(std::move(*r));
  }
}

}  // namespace

// The lease id of the record is not part of this insert; set_run_worktree_lease stores it
// afterwards.
StoreResult<void> insert_run(Store& store, const RunRecord& run) {
  return store.locked([&](sql::Connection& c) -> StoreResult<void> {
    auto q = c.query(
        "INSERT INTO runs(run_id, thread_id, parent_run_id, session_id, generation, attempt, driver, instance_id,"
        " state, completion_kind, plan_version, permission_mode, started_at, ended_at, exit_kind, exit_code,"
        " created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)");
    if (!q) return std::unexpected(from_sql(q.error()));
    // These optionals stay empty, and so are stored as NULL, when the run has no completion or
    // exit. An exit without a code stores its kind and a NULL code.
    std::optional<std::string> completion;
    if (run.completion_kind) completion = completion_kind_json(*run.completion_kind);
    std::optional<std::string> exit_kind;
    std::optional<int64_t> exit_code;
    if (run.exit) {
      // The optional must hold a string before exit_kind_json can write through the reference to
      // it.
      exit_kind.emplace();
      exit_kind_json(run.exit->kind, *exit_kind);
      if (run.exit->code) exit_code = *run.exit->code;
    }
    // State is stored as JSON text with its double quotes, the form that unended_runs compares
    // against.
    std::string state;
    run_state_json(run.state, state);
    q->bind(1, run.run_id)
        .bind(2, run.thread_id)
        .bind(3, run.parent_run_id)
        .bind(4, run.session_id)
        .bind(5, run.generation)
        .bind(6, run.attempt)
        .bind(7, enum_quoted(run.driver))
        .bind(8, run.instance_id)
        .bind(9, state)
        .bind(10, completion)
        .bind(11, run.plan_version)
        .bind(12, run.permission_mode)
        .bind(13, run.started_at)
        .bind(14, run.ended_at)
        .bind(15, exit_kind)
        .bind(16, exit_code)
        .bind(17, run.created_at);
    if (auto r = q->run(); !r) return std::unexpected(from_sql(r.error()));
    return {};
  });
}

// A missing run is a NotFound error here, whereas the list queries answer with an empty vector.
StoreResult<RunRecord> get_run(Store& store, const std::string& run_id) {
  static const std::string sql = std::string(kRunColumns) + "WHERE run_id = ?1";
  return store.locked([&](sql::Connection& c) -> StoreResult<RunRecord> {
    auto q = c.query(sql.c_str());
    if (!q) return std::unexpected(from_sql(q.error()));
    q->bind(1, run_id);
    auto row = q->step();
    if (!row) return std::unexpected(from_sql(row.error()));
    if (!*row) return std::unexpected(StoreError(store_error::NotFound{fmt::format("run {}", run_id)}));
    auto r = run_from_row(*q);
    if (!r) return std::unexpected(from_sql(r.error()));
    return std::move(*r);
  });
}

// Oldest run first, with rowid settling equal creation times. build_context_handoff depends on
// this order: it walks the list backwards to reach the newest run and forwards to lay out the
// text.
StoreResult<std::vector<RunRecord>> runs_of_thread(Store& store, const std::string& thread_id) {
  static const std::string sql = std::string(kRunColumns) + "WHERE thread_id = ?1 ORDER BY created_at ASC, rowid ASC";
  return store.locked([&](sql::Connection& c) -> StoreResult<std::vector<RunRecord>> {
    auto q = c.query(sql.c_str());
    if (!q) return std::unexpected(from_sql(q.error()));
    q->bind(1, thread_id);
    return all_runs(*q);
  });
}

namespace {

// Returns the state the run had before the change. It takes a connection, not the Store, so that
// it can run inside a transaction the caller has already opened.
StoreResult<RunState> transition_in(sql::Connection& c, const std::string& run_id, RunState to) {
  RunState from;
  {
    // The inner block ends this query before the UPDATE below is prepared on the same connection.
    auto q = c.query("SELECT state FROM runs WHERE run_id = ?1");
    if (!q) return std::unexpected(from_sql(q.error()));
    q->bind(1, run_id);
    auto row = q->step();
    if (!row) return std::unexpected(from_sql(row.error()));
    if (!*row) return std::unexpected(StoreError(store_error::NotFound{fmt::format("run {}", run_id)}));
    auto text = q->text(0);
    if (!text) return std::unexpected(from_sql(text.error()));
    auto parsed = parse_run_state(*text);
    // The conversion error names the column's place in a full run row.
    if (!parsed)
      return std::unexpected(
          from_sql(sql::Error{0, fmt::format("conversion of column 8 (state, TEXT) failed: {}", parsed.error())}));
    from = *parsed;
  }
  // A terminal run cannot move to another state, but asking for the state it already has succeeds,
  // so a repeated final change does no harm. Changes from a non-terminal state are not restricted
  // here.
  if (is_terminal(from) && to != from) return std::unexpected(StoreError(store_error::TerminalState{run_id, from, to}));
  auto u = c.query("UPDATE runs SET state = ?1 WHERE run_id = ?2");
  if (!u) return std::unexpected(from_sql(u.error()));
  std::string state;
  run_state_json(to, state);
  u->bind(1, state).bind(2, run_id);
  if (auto r = u->run(); !r) return std::unexpected(from_sql(r.error()));
  return from;
}

// Writes the given state without looking at the stored one; the terminal check lives in
// transition_in. ended_at is set to the current time on each call, replacing an earlier value.
StoreResult<void> finish_in(sql::Connection& c, const std::string& run_id, RunState state, const RunEnd& end) {
  std::string state_text;
  run_state_json(state, state_text);
  std::string exit_text;
  exit_kind_json(end.exit, exit_text);
  const std::string completion_text = completion_kind_json(end.completion);
  const std::string ended_at = now_timestamp();
  std::optional<int64_t> code;
  if (end.exit_code) code = *end.exit_code;
  // Parameters are matched by number, not by place in the text: ?6 is the exit code although it
  // appears before ?5, the run id. An absent code is bound empty and clears the column.
  auto q = c.query(
      "UPDATE runs SET state = ?1, completion_kind = ?2, exit_kind = ?3, ended_at = ?4, exit_code = ?6"
      " WHERE run_id = ?5");
  if (!q) return std::unexpected(from_sql(q.error()));
  q->bind(1, state_text).bind(2, completion_text).bind(3, exit_text).bind(4, ended_at).bind(5, run_id).bind(6, code);
  if (auto r = q->run(); !r) return std::unexpected(from_sql(r.error()));
  return {};
}

// The IS NULL condition keeps the first start time. For a run already started the update touches
// no row and still succeeds.
StoreResult<void> mark_started_in(sql::Connection& c, const std::string& run_id) {
  auto q = c.query("UPDATE runs SET started_at = ?1 WHERE run_id = ?2 AND started_at IS NULL");
  if (!q) return std::unexpected(from_sql(q.error()));
  q->bind(1, now_timestamp()).bind(2, run_id);
  if (auto r = q->run(); !r) return std::unexpected(from_sql(r.error()));
  return {};
}

}  // namespace

StoreResult<RunState> transition_run_state(Store& store, const std::string& run_id, RunState to) {
  return store.locked([&](sql::Connection& c) { return transition_in(c, run_id, to); });
}

// Only the final columns are written; no event is appended. change_run_with_event is the way to
// record both together.
StoreResult<void> finish_run(Store& store, const std::string& run_id, RunState state, CompletionKind completion,
                             ExitKind exit, std::optional<int32_t> exit_code) {
  return store.locked([&](sql::Connection& c) {
    return finish_in(c, run_id, state, RunEnd{completion, exit, exit_code});
  });
}

// Updates the run and appends its event in one transaction, so that the stored state and the event
// stream do not drift apart. The steps use the connection-level helpers, which need no further
// locked call.
StoreResult<RunState> change_run_with_event(Store& store, const std::string& run_id, const RunChange& change,
                                            const EventEnvelope& event) {
  return store.locked([&](sql::Connection& c) {
    return store_detail::in_transaction<RunState>(c, [&](sql::Connection& c) -> StoreResult<RunState> {
      // Comes first so that an unknown run or a refused transition stops everything before a
      // write. It also has to read the old state before finish_in sets the new one.
      auto from = transition_in(c, run_id, change.to);
      if (!from) return from;
      if (change.started) {
        if (auto r = mark_started_in(c, run_id); !r) return std::unexpected(r.error());
      }
      if (change.end) {
        // Passes the same target state again, so this second write of the state column agrees with
        // the transition above.
        if (auto r = finish_in(c, run_id, change.to, *change.end); !r) return std::unexpected(r.error());
      }
      if (auto r = store_detail::append_event_in(c, event); !r) return std::unexpected(r.error());
      return from;
    });
  });
}

// The inner double quotes belong to the stored JSON text. Comparing with plain 'completed' would
// match no stored state, and finished runs would be listed as well.
StoreResult<std::vector<RunRecord>> unended_runs(Store& store) {
  static const std::string sql = std::string(kRunColumns) +
                                 "WHERE state NOT IN ('\"completed\"', '\"failed\"', '\"cancelled\"')"
                                 " ORDER BY created_at ASC, rowid ASC";
  return store.locked([&](sql::Connection& c) -> StoreResult<std::vector<RunRecord>> {
    auto q = c.query(sql.c_str());
    if (!q) return std::unexpected(from_sql(q.error()));
    return all_runs(*q);
  });
}

// Replaces any lease id already on the run. An unknown run id changes no row and is not reported
// as an error.
StoreResult<void> set_run_worktree_lease(Store& store, const std::string& run_id, const std::string& lease_id) {
  return store.locked([&](sql::Connection& c) -> StoreResult<void> {
    auto q = c.query("UPDATE runs SET worktree_lease_id = ?1 WHERE run_id = ?2");
    if (!q) return std::unexpected(from_sql(q.error()));
    q->bind(1, lease_id).bind(2, run_id);
    if (auto r = q->run(); !r) return std::unexpected(from_sql(r.error()));
    return {};
  });
}

}  // namespace dravik::rt
