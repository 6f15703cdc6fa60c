// The agent runtime store: one SQLite connection to `runtime.sqlite` behind one lock,
// and its operations on events, receipts, runs, sessions, leases, artifacts and hand-offs.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/broadcast.hpp"
#include "store/errors.hpp"
#include "store/events.hpp"
#include "store/records.hpp"
#include "store/sqlite.hpp"

namespace dravik::rt {

// The schema version this library writes and understands.
inline constexpr int64_t kStoreSchemaVersion = 100;
inline constexpr const char* kStoreFileName = "runtime.sqlite";

class Store {
 public:
  explicit Store(sql::Connection conn) : conn_(std::move(conn)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs `f` with the connection under the store's lock. Every operation goes through
  // here and makes exactly one such call. Failing inside the lock (an exception) is a
  // broken invariant and ends the program through the terminate handler.
  template <class F>
  auto locked(F&& f) {
    std::lock_guard lk(mu_);
    try {
      return f(conn_);
    } catch (...) {
      std::terminate();
    }
  }

 private:
  std::mutex mu_;
  sql::Connection conn_;
};

using StoreHandle = std::shared_ptr<Store>;

// Opens (creating when missing) `runtime.sqlite` in the data folder and migrates it. The
// error is "runtime.sqlite 打开失败: {}" with the store error's display text.
std::expected<StoreHandle, std::string> open_store(const std::filesystem::path& data_dir);

// Brings a store at version 100 or below up to the full schema at version 100; refuses a
// newer one untouched.
StoreResult<void> migrate_store(Store& store);

// ------------------------------------------------------------------ event streams

using EventSender = BroadcastSender<EventEnvelope>;

StoreResult<EventEnvelope> append_event(Store& store, const EventEnvelope& env);
// Appends several envelopes in one transaction, each under the same sequence rule as
// append_event taken in order; all are stored or, on the first failure, none. Returns
// the stored copies.
StoreResult<std::vector<EventEnvelope>> append_events(Store& store, std::span<const EventEnvelope> envs);

// An envelope with the texts the store keeps for it, made once beforehand (outside the
// store's lock); a text that could not be made is the error its append fails with.
struct PreparedEvent {
  EventEnvelope env;
  std::expected<std::string, std::string> payload_json;
  std::optional<std::expected<std::string, std::string>> causality_json;
};
PreparedEvent prepare_event(EventEnvelope env);
// append_events for prepared envelopes: the same rules, one transaction, nothing copied.
StoreResult<void> append_prepared(Store& store, std::span<const PreparedEvent> events);
StoreResult<std::vector<EventEnvelope>> read_events(Store& store, const std::string& stream_id, int64_t after,
                                                    int64_t limit);
StoreResult<int64_t> latest_seq(Store& store, const std::string& stream_id);
StoreResult<int64_t> count_events_of_type(Store& store, const std::string& stream_id, const std::string& type);
// Append, then hand a copy to the broadcast (never waits; dropped with no receiver).
StoreResult<EventEnvelope> publish_event(Store& store, EventSender& sender, const EventEnvelope& env);
StoreResult<std::vector<EventEnvelope>> run_events_since(Store& store, const std::string& run_id, int64_t after,
                                                         int64_t limit);

// ------------------------------------------------------------------ receipts

StoreResult<CommandReceipt> record_receipt(Store& store, const std::string& command_id, CommandKind kind,
                                           const std::optional<std::string>& target_run_id,
                                           const std::optional<std::string>& snapshot);

// ------------------------------------------------------------------ runs

StoreResult<void> insert_run(Store& store, const RunRecord& run);
StoreResult<RunRecord> get_run(Store& store, const std::string& run_id);
StoreResult<std::vector<RunRecord>> runs_of_thread(Store& store, const std::string& thread_id);
// Moves a run to `to` unless it is in another terminal state; returns the state before.
StoreResult<RunState> transition_run_state(Store& store, const std::string& run_id, RunState to);
// Writes the end: state, completion, exit kind, the tool's exit code (NULL when it is
// not known) and ended_at = now.
StoreResult<void> finish_run(Store& store, const std::string& run_id, RunState state, CompletionKind completion,
                             ExitKind exit, std::optional<int32_t> exit_code = std::nullopt);
// A run's row changed in the transaction of the event that tells of it: both are stored
// or neither. The state moves to `to` under transition_run_state's rule; `started` also
// sets started_at = now, once (a run's later start leaves the first time), `end` the
// columns finish_run writes. Returns the state before.
struct RunEnd {
  CompletionKind completion;
  ExitKind exit;
  std::optional<int32_t> exit_code;
};
struct RunChange {
  RunState to;
  bool started = false;
  std::optional<RunEnd> end;
};
StoreResult<RunState> change_run_with_event(Store& store, const std::string& run_id, const RunChange& change,
                                            const EventEnvelope& event);
// Runs in no end state (queued, starting, running and the waiting states), oldest first.
StoreResult<std::vector<RunRecord>> unended_runs(Store& store);
StoreResult<void> set_run_worktree_lease(Store& store, const std::string& run_id, const std::string& lease_id);

// ------------------------------------------------------------------ harness sessions

StoreResult<void> upsert_session(Store& store, const HarnessSession& s);
StoreResult<HarnessSession> get_session(Store& store, const std::string& session_id);
StoreResult<void> set_session_native(Store& store, const std::string& session_id, const std::string& native_id);
StoreResult<void> set_context_override_point(Store& store, const std::string& session_id, int64_t point);

// ------------------------------------------------------------------ leases and artifacts

StoreResult<void> acquire_lease(Store& store, const LeaseRecord& lease);
StoreResult<void> release_lease(Store& store, const std::string& lease_id, const std::optional<std::string>& run_id);
StoreResult<void> insert_artifact(Store& store, const ArtifactRecord& a);

// ------------------------------------------------------------------ context hand-off

inline constexpr uint64_t kHandoffDefaultBudget = 12000;

StoreResult<ContextTransfer> build_context_handoff(Store& store, const HarnessSession& source,
                                                   const std::string& target_session_id, uint64_t budget_chars);
StoreResult<std::set<std::string>> delivered_refs(Store& store, const std::string& target_session_id);
StoreResult<void> insert_transfer(Store& store, const ContextTransfer& t);
StoreResult<void> mark_transfer_delivered(Store& store, const std::string& transfer_id);

}  // namespace dravik::rt
