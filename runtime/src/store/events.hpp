// Event records: the envelope, its cause, the ten payload kinds, the two compact JSON
// texts the store keeps for an event, and the event's JSON for the user interface.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <nlohmann/json.hpp>

#include "store/enums.hpp"

namespace dravik::rt {

// What caused an event.
struct Causality {
  std::optional<std::string> command_id;
  std::optional<std::string> run_id;
  std::optional<int64_t> attempt;
  bool operator==(const Causality&) const = default;
};

// One payload field: its JSON key and the member it fills. A std::optional member is an
// optional field; every other member is required.
template <class S, class M>
struct Field {
  std::string_view key;
  M S::*member;
};
template <class S, class M>
Field(std::string_view, M S::*) -> Field<S, M>;

struct TaskUpdated {
  static constexpr std::string_view kType = "task.updated";
  std::string task_id;
  TaskState state = TaskState::Active;
  std::optional<std::string> title;
  bool operator==(const TaskUpdated&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(Field{"taskId", &TaskUpdated::task_id}, Field{"state", &TaskUpdated::state},
                           Field{"title", &TaskUpdated::title});
  }
};

struct RunStateChanged {
  static constexpr std::string_view kType = "run.state_changed";
  std::string run_id;
  RunState state = RunState::Queued;
  std::optional<CompletionKind> completion_kind;
  std::optional<ExitKind> exit_kind;
  bool operator==(const RunStateChanged&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(Field{"runId", &RunStateChanged::run_id}, Field{"state", &RunStateChanged::state},
                           Field{"completionKind", &RunStateChanged::completion_kind},
                           Field{"exitKind", &RunStateChanged::exit_kind});
  }
};

struct OutputDelta {
  static constexpr std::string_view kType = "output.delta";
  std::string run_id;
  std::optional<std::string> step_id;
  std::string text;
  std::optional<int64_t> budget_bytes;
  bool operator==(const OutputDelta&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(Field{"runId", &OutputDelta::run_id}, Field{"stepId", &OutputDelta::step_id},
                           Field{"text", &OutputDelta::text}, Field{"budgetBytes", &OutputDelta::budget_bytes});
  }
};

struct OutputAppended {
  static constexpr std::string_view kType = "output.appended";
  std::string run_id;
  std::optional<std::string> step_id;
  std::optional<std::string> artifact_id;
  std::optional<std::string> kind;
  bool operator==(const OutputAppended&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(Field{"runId", &OutputAppended::run_id}, Field{"stepId", &OutputAppended::step_id},
                           Field{"artifactId", &OutputAppended::artifact_id}, Field{"kind", &OutputAppended::kind});
  }
};

struct ApprovalRequested {
  static constexpr std::string_view kType = "approval.requested";
  std::string approval_id;
  std::optional<std::string> run_id;
  std::optional<std::string> summary;
  bool operator==(const ApprovalRequested&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(Field{"approvalId", &ApprovalRequested::approval_id},
                           Field{"runId", &ApprovalRequested::run_id}, Field{"summary", &ApprovalRequested::summary});
  }
};

struct ApprovalSettled {
  static constexpr std::string_view kType = "approval.settled";
  std::string approval_id;
  ApprovalState state = ApprovalState::Pending;
  std::optional<std::string> decision;
  bool operator==(const ApprovalSettled&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(Field{"approvalId", &ApprovalSettled::approval_id}, Field{"state", &ApprovalSettled::state},
                           Field{"decision", &ApprovalSettled::decision});
  }
};

struct TransferDelivered {
  static constexpr std::string_view kType = "transfer.delivered";
  std::string transfer_id;
  std::string delivery_state;
  bool operator==(const TransferDelivered&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(Field{"transferId", &TransferDelivered::transfer_id},
                           Field{"deliveryState", &TransferDelivered::delivery_state});
  }
};

struct ArtifactReady {
  static constexpr std::string_view kType = "artifact.ready";
  std::string artifact_id;
  std::optional<std::string> kind;
  bool operator==(const ArtifactReady&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(Field{"artifactId", &ArtifactReady::artifact_id}, Field{"kind", &ArtifactReady::kind});
  }
};

struct LeaseChanged {
  static constexpr std::string_view kType = "lease.changed";
  std::string lease_id;
  std::string state;
  bool operator==(const LeaseChanged&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(Field{"leaseId", &LeaseChanged::lease_id}, Field{"state", &LeaseChanged::state});
  }
};

struct Diagnostic {
  static constexpr std::string_view kType = "diagnostic";
  std::string message;
  std::optional<std::string> level;
  bool operator==(const Diagnostic&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(Field{"message", &Diagnostic::message}, Field{"level", &Diagnostic::level});
  }
};

using EventPayload = std::variant<TaskUpdated, RunStateChanged, OutputDelta, OutputAppended, ApprovalRequested,
                                  ApprovalSettled, TransferDelivered, ArtifactReady, LeaseChanged, Diagnostic>;

// The payload's "$type" text.
std::string_view payload_kind_text(const EventPayload& p);

struct EventEnvelope {
  std::string stream_id;
  int64_t seq = 0;
  int64_t schema_version = 1;
  std::string type;
  std::optional<Causality> causality;
  EventPayload payload;
  std::string timestamp;
  bool operator==(const EventEnvelope&) const = default;
};

// About what an event holds in memory (its texts and a fixed overhead), for bounds.
size_t event_bytes(const EventEnvelope& e);

// Schema version 1, `type` copied from the payload's kind.
EventEnvelope new_event_envelope(std::string stream_id, int64_t seq, std::optional<Causality> causality,
                                 EventPayload payload, std::string timestamp);

// The stored texts: compact, "$type" first, fields in declared order, absent optional
// fields left out. Fails only on a text that is not valid UTF-8.
std::expected<std::string, std::string> payload_stored_json(const EventPayload& p);
std::expected<std::string, std::string> causality_stored_json(const Causality& c);

// Strict reading of a stored payload text. The error is the reader's message.
std::expected<EventPayload, std::string> parse_event_payload(std::string_view text);
// Reading of a stored causality text; any text that breaks the rules reads as absent.
std::optional<Causality> parse_causality(std::string_view text);

// The user-interface forms (objects keep their keys sorted).
nlohmann::json payload_to_json(const EventPayload& p);
nlohmann::json causality_to_json(const Causality& c);
nlohmann::json event_to_json(const EventEnvelope& e);

}  // namespace dravik::rt
