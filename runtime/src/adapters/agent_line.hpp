// What one line of an agent tool's JSON-line stream means for the run: the result of
// the stream parsers, and the run outcome a finishing line carries.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "store/enums.hpp"

namespace dravik::rt {

// How a run ended: its end state, completion kind and exit kind.
struct RunOutcome {
  RunState state = RunState::Unknown;
  CompletionKind completion = CompletionKind::Unknown;
  ExitKind exit = ExitKind::Unknown;
  bool operator==(const RunOutcome&) const = default;
};

namespace agent_line {
// A streamed piece of the answer.
struct Delta {
  std::string text;
  bool operator==(const Delta&) const = default;
};
// A whole message of the answer.
struct Message {
  std::string text;
  bool operator==(const Message&) const = default;
};
// A whole message already streamed as deltas.
struct Transcript {
  std::string text;
  bool operator==(const Transcript&) const = default;
};
// The tool's own session or thread id.
struct NativeSession {
  std::string id;
  bool operator==(const NativeSession&) const = default;
};
// A diagnostic: level "info", "warn" or "error".
struct Notice {
  std::string level;
  std::string message;
  bool operator==(const Notice&) const = default;
};
// The tool waits for an answer to a tool-use permission request on its stdin.
struct ApprovalRequest {
  std::string request_id;
  std::string tool_name;
  bool operator==(const ApprovalRequest&) const = default;
};
// The tool's turn is over.
struct Finished {
  RunOutcome outcome;
  std::optional<std::string> text;
  std::optional<std::string> session_id;
  bool operator==(const Finished&) const = default;
};
struct Ignored {
  bool operator==(const Ignored&) const = default;
};
}  // namespace agent_line

using AgentLine =
    std::variant<agent_line::Delta, agent_line::Message, agent_line::Transcript, agent_line::NativeSession,
                 agent_line::Notice, agent_line::ApprovalRequest, agent_line::Finished, agent_line::Ignored>;

// The outcome of a finishing line: completion "provider_turn_end", exit "clean".
inline RunOutcome turn_end_outcome(bool failed) {
  return {failed ? RunState::Failed : RunState::Completed, CompletionKind::ProviderTurnEnd, ExitKind::Clean};
}

}  // namespace dravik::rt
