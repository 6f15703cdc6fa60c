// The rows of the runtime store as records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/enums.hpp"

namespace dravik::rt {

// The idempotent answer to a kernel command, keyed by its command id.
struct CommandReceipt {
  std::string command_id;
  CommandKind kind = CommandKind::Dispatch;
  ReceiptStatus status = ReceiptStatus::Accepted;
  std::optional<std::string> target_run_id;
  std::optional<std::string> dedup_scope;
  std::optional<uint64_t> wait_deadline_ms;
  std::optional<std::string> reject_reason;
  std::optional<std::string> snapshot;
  std::string accepted_at;
  bool operator==(const CommandReceipt&) const = default;
};

// The receipt as the routes answer it (absent members left out, keys sorted).
nlohmann::json receipt_to_json(const CommandReceipt& r);

// A row of `runs`.
struct RunRecord {
  std::string run_id;
  std::string thread_id;
  std::optional<std::string> parent_run_id;
  std::string session_id;
  int64_t generation = 1;
  int64_t attempt = 0;
  DriverKind driver = DriverKind::Claude;
  std::optional<std::string> instance_id;
  RunState state = RunState::Queued;
  std::optional<CompletionKind> completion_kind;
  std::optional<int64_t> plan_version;
  std::optional<std::string> permission_mode;
  std::optional<std::string> worktree_lease_id;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  std::optional<RunExit> exit;
  std::string created_at;
  bool operator==(const RunRecord&) const = default;
};

// A row of `harness_sessions`.
struct HarnessSession {
  std::string session_id;
  std::string thread_id;
  std::string instance_id;
  std::string config_digest;
  std::optional<std::string> branch_id;
  std::optional<std::string> native_session_id;
  std::optional<std::string> native_storage_ref;
  std::optional<int64_t> context_override_point;
  std::string state = "open";
  std::optional<std::string> close_reason;
  std::string created_at;
  std::optional<std::string> last_active_at;
  std::optional<std::string> closed_at;
  bool operator==(const HarnessSession&) const = default;
};

// A row of `leases`.
struct LeaseRecord {
  std::string lease_id;
  std::string task_id;
  std::optional<std::string> run_id;
  std::string path;
  std::optional<std::string> isolation;
  std::string state = "active";
  std::optional<int64_t> owner_pid;
  std::optional<std::string> owner_pid_creation;
  std::string created_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> released_at;
};

// A row of `artifacts`.
struct ArtifactRecord {
  std::string artifact_id;
  std::string kind;
  std::string path;
  int64_t byte_size = 0;
  std::string sha256;
  std::optional<std::string> run_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> mime_type;
  std::optional<std::string> retention_class;
  std::string created_at;
};

// One output text of a run, collected for a hand-off.
struct HandoffBlock {
  std::string run_id;
  std::string text;
  int64_t seq = 0;
};

// A block left out of a hand-off for want of budget.
struct OmittedRef {
  std::string ref_id;  // "{run id}#{seq}", without the "run:" prefix
  std::string kind = "message";
  std::string reason = "budget";
  bool operator==(const OmittedRef&) const = default;
};

// A row of `context_transfers`.
struct ContextTransfer {
  std::string transfer_id;
  std::optional<std::string> from_session_id;
  std::string to_session_id;
  std::string direction;
  std::string strategy;
  std::optional<int64_t> included_from_seq;
  std::optional<int64_t> included_to_seq;
  std::vector<std::string> included;  // "run:{run id}#{seq}"
  std::vector<OmittedRef> omitted;
  std::optional<int64_t> budget_max_chars;
  std::optional<int64_t> budget_used_chars;
  std::string handoff_text;
  std::string delivery_state = "pending";
  std::optional<std::string> dedup_key;
  std::optional<std::string> not_resumable_reason;
  std::string created_at;
  std::optional<std::string> delivered_at;
};

}  // namespace dravik::rt
