// Harness sessions, worktree leases and artifacts.
#include <fmt/format.h>

#include "common/timestamp.hpp"
#include "store/store.hpp"
#include "store/transaction.hpp"

namespace dravik::rt {

namespace {

using store_detail::from_sql;

// Unlike the macro of the same name in runs.cpp, this one converts the error with from_sql on the
// spot, because it is used directly inside callbacks that return a StoreResult.
#define TRY_COL(var, expr)                                         \
  auto var##_r = (expr);                                           \
  if (!var##_r) return std::unexpected(from_sql(var##_r.error())); \
  auto var = std::move(*var##_r)

}  // namespace

// ------------------------------------------------------------------ harness sessions

StoreResult<void> upsert_session(Store& store, const HarnessSession& s) {
  // Inserts a new session or refreshes an existing one with the same id. On conflict only the
  // listed columns take the incoming values. The native id, storage reference, override point,
  // close reason and the creation and closing times keep what is stored, so a later upsert does
  // not undo set_session_native or set_context_override_point, and cannot be used to close a
  // session with a reason.
  return store.locked([&](sql::Connection& c) -> StoreResult<void> {
    auto q = c.query(
        "INSERT INTO harness_sessions(session_id, thread_id, instance_id, config_digest, branch_id,"
        " native_session_id, native_storage_ref, context_override_point, state, close_reason, created_at,"
        " last_active_at, closed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"
        " ON CONFLICT(session_id) DO UPDATE SET thread_id = excluded.thread_id,"
        " instance_id = excluded.instance_id, config_digest = excluded.config_digest,"
        " branch_id = excluded.branch_id, state = excluded.state, last_active_at = excluded.last_active_at");
    if (!q) return std::unexpected(from_sql(q.error()));
    // All thirteen values are bound even though a conflict uses only some of them, since the same
    // statement must be able to create the row. last_active_at is among the refreshed columns, so
    // an absent value clears the stored one.
    q->bind(1, s.session_id)
        .bind(2, s.thread_id)
        .bind(3, s.instance_id)
        .bind(4, s.config_digest)
        .bind(5, s.branch_id)
        .bind(6, s.native_session_id)
        .bind(7, s.native_storage_ref)
        .bind(8, s.context_override_point)
        .bind(9, s.state)
        .bind(10, s.close_reason)
        .bind(11, s.created_at)
        .bind(12, s.last_active_at)
        .bind(13, s.closed_at);
    if (auto r = q->run(); !r) return std::unexpected(from_sql(r.error()));
    return {};
  });
}

// An unknown id gives NotFound and not an empty session, so a returned record always comes from a
// stored row.
StoreResult<HarnessSession> get_session(Store& store, const std::string& session_id) {
  return store.locked([&](sql::Connection& c) -> StoreResult<HarnessSession> {
    auto q = c.query(
        "SELECT session_id, thread_id, instance_id, config_digest, branch_id, native_session_id,"
        " native_storage_ref, context_override_point, state, close_reason, created_at, last_active_at, closed_at"
        " FROM harness_sessions WHERE session_id = ?1");
    if (!q) return std::unexpected(from_sql(q.error()));
    q->bind(1, session_id);
    auto row = q->step();
    if (!row) return std::unexpected(from_sql(row.error()));
    if (!*row) return std::unexpected(StoreError(store_error::NotFound{fmt::format("session {}", session_id)}));
    HarnessSession s;
    // The numbers follow the column order of the select above; adding a column in the middle
    // shifts every index after it. Columns read with opt_text or opt_int64 may be NULL, while a
    // failed read of any column ends the call before a record is returned.
    TRY_COL(sid, q->text(0));
    TRY_COL(thread_id, q->text(1));
    TRY_COL(instance_id, q->text(2));
    TRY_COL(config_digest, q->text(3));
    TRY_COL(branch_id, q->opt_text(4));
    TRY_COL(native_session_id, q->opt_text(5));
    TRY_COL(native_storage_ref, q->opt_text(6));
    TRY_COL(point, q->opt_int64(7));
    TRY_COL(state, q->text(8));
    TRY_COL(close_reason, q->opt_text(9));
    TRY_COL(created_at, q->text(10));
    TRY_COL(last_active_at, q->opt_text(11));
    TRY_COL(closed_at, q->opt_text(12));
    s.session_id = std::move(sid);
    s.thread_id = std::move(thread_id);
    s.instance_id = std::move(instance_id);
    s.config_digest = std::move(config_digest);
    s.branch_id = std::move(branch_id);
    s.native_session_id = std::move(native_session_id);
    s.native_storage_ref = std::move(native_storage_ref);
    s.context_override_point = point;
    s.state = std::move(state);
    s.close_reason = std::move(close_reason);
    s.created_at = std::move(created_at);
    s.last_active_at = std::move(last_active_at);
    s.closed_at = std::move(closed_at);
    return s;
  });
}

// Records the native session id and counts as activity, so last_active_at moves too. An unknown
// session id updates nothing and still succeeds.
StoreResult<void> set_session_native(Store& store, const std::string& session_id, const std::string& native_id) {
  const std::string now = now_timestamp();
  return store.locked([&](sql::Connection& c) -> StoreResult<void> {
    auto q = c.query(
        "UPDATE harness_sessions SET native_session_id = ?1, native_storage_ref = ?2, last_active_at = ?3"
        " WHERE session_id = ?4");
    if (!q) return std::unexpected(from_sql(q.error()));
    // The storage reference is cleared in the same update, so one saved for an earlier native id
    // does not remain beside the new one.
    q->bind(1, native_id).bind_null(2).bind(3, now).bind(4, session_id);
    if (auto r = q->run(); !r) return std::unexpected(from_sql(r.error()));
    return {};
  });
}

// Changes the override point alone: last_active_at is left as it was, in contrast to
// set_session_native. The point is stored as given, with no range check.
StoreResult<void> set_context_override_point(Store& store, const std::string& session_id, int64_t point) {
  return store.locked([&](sql::Connection& c) -> StoreResult<void> {
    auto q = c.query("UPDATE harness_sessions SET context_override_point = ?1 WHERE session_id = ?2");
    if (!q) return std::unexpected(from_sql(q.error()));
    q->bind(1, point).bind(2, session_id);
    if (auto r = q->run(); !r) return std::unexpected(from_sql(r.error()));
    return {};
  });
}

// ------------------------------------------------------------------ leases

StoreResult<void> acquire_lease(Store& store, const LeaseRecord& l) {
  // The check for a holder and the insert stay in one locked callback. Split into two, a second
  // caller could find the same path free before the first lease was written.
  return store.locked([&](sql::Connection& c) -> StoreResult<void> {
    {
      // Paths are compared as exact text, so two spellings of one directory count as different
      // paths. Only the state decides whether a lease holds its path: expires_at is not consulted,
      // and a lease past that time blocks until its state changes. Released rows remain in the
      // table without blocking anyone.
      auto q = c.query("SELECT lease_id FROM leases WHERE path = ?1 AND state = 'active'");
      if (!q) return std::unexpected(from_sql(q.error()));
      q->bind(1, l.path);
      auto row = q->step();
      if (!row) return std::unexpected(from_sql(row.error()));
      // The error carries the contested path, not the id of the lease that holds it.
      if (*row) return std::unexpected(StoreError(store_error::LeaseHeld{l.path}));
    }
    auto q = c.query(
        "INSERT INTO leases(lease_id, task_id, run_id, path, isolation, state, owner_pid, owner_pid_creation,"
        " created_at, expires_at, released_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    if (!q) return std::unexpected(from_sql(q.error()));
    // The state comes from the record, whose default is "active". A lease saved with another state
    // would not keep later callers from its path.
    q->bind(1, l.lease_id)
        .bind(2, l.task_id)
        .bind(3, l.run_id)
        .bind(4, l.path)
        .bind(5, l.isolation)
        .bind(6, l.state)
        .bind(7, l.owner_pid)
        .bind(8, l.owner_pid_creation)
        .bind(9, l.created_at)
        .bind(10, l.expires_at)
        .bind(11, l.released_at);
    if (auto r = q->run(); !r) return std::unexpected(from_sql(r.error()));
    return {};
  });
}

// Releasing keeps the row and only changes its state and release time, which frees the path for
// acquire_lease. Success does not prove that a lease was released, since matching no row is not an
// error.
StoreResult<void> release_lease(Store& store, const std::string& lease_id, const std::optional<std::string>& run_id) {
  const std::string now = now_timestamp();
  return store.locked([&](sql::Connection& c) -> StoreResult<void> {
    // ?3 is bound once and used twice. Without a run id the lease is released whoever owns it.
    // With run id r1, a lease owned by r2 stays active, and so does one with no run, because NULL
    // = 'r1' is not true in SQL.
    auto q = c.query(
        "UPDATE leases SET state = 'released', released_at = ?1"
        " WHERE lease_id = ?2 AND (?3 IS NULL OR run_id = ?3)");
    if (!q) return std::unexpected(from_sql(q.error()));
    q->bind(1, now).bind(2, lease_id).bind(3, run_id);
    if (auto r = q->run(); !r) return std::unexpected(from_sql(r.error()));
    return {};
  });
}

// ------------------------------------------------------------------ artifacts

StoreResult<void> insert_artifact(Store& store, const ArtifactRecord& a) {
  // Stores the metadata only. Size and hash are taken from the record without opening the file at
  // `path`, so the caller must have computed them from the final content. Run, thread, MIME type
  // and retention class may be absent.
  return store.locked([&](sql::Connection& c) -> StoreResult<void> {
    auto q = c.query(
        "INSERT INTO artifacts(artifact_id, kind, path, byte_size, sha256, run_id, thread_id, mime_type,"
        " retention_class, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    if (!q) return std::unexpected(from_sql(q.error()));
    q->bind(1, a.artifact_id)
        .bind(2, a.kind)
        .bind(3, a.path)
        .bind(4, a.byte_size)
        .bind(5, a.sha256)
        .bind(6, a.run_id)
        .bind(7, a.thread_id)
        .bind(8, a.mime_type)
        .bind(9, a.retention_class)
        .bind(10, a.created_at);
    if (auto r = q->run(); !r) return std::unexpected(from_sql(r.error()));
    return {};
  });
}

}  // namespace dravik::rt
