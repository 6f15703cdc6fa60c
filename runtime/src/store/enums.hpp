// The closed enumerations of the runtime library, their fixed texts, their encodings in
// the store, and the member writers of the JSON documents sent to the user interface.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dravik::rt {

enum class RunState : uint8_t {
  Queued,
  Starting,
  Running,
  WaitingApproval,
  WaitingInput,
  Stopping,
  Completed,
  Failed,
  Cancelled,
  Attention,
  Unknown,
};
enum class CompletionKind : uint8_t { ProviderTurnEnd, VerificationDone, Unknown };
enum class ExitKind : uint8_t { Clean, NonZero, Signal, LostProcess, Timeout, Unknown };
enum class TaskState : uint8_t { Active, Archived, Trashed };
enum class ApprovalState : uint8_t { Pending, Responded, Expired, Orphaned, Cancelled };
enum class DriverKind : uint8_t { Claude, Codex, Gemini, Pi, DravikKelm, Custom };
enum class CommandKind : uint8_t { Dispatch, Wait, Observe, Result, Continue, Restart, Steer, Cancel, Respond };
enum class ReceiptStatus : uint8_t { Accepted, Duplicate, Rejected };

// The texts of each enumeration, in declared order.
template <class E>
struct EnumTexts;

#define DRAVIK_ENUM_TEXTS(E, ...)                                                 \
  template <>                                                                     \
  struct EnumTexts<E> {                                                           \
    static constexpr auto texts = std::to_array<std::string_view>({__VA_ARGS__}); \
  };

DRAVIK_ENUM_TEXTS(RunState, "queued", "starting", "running", "waiting_approval", "waiting_input", "stopping",
                  "completed", "failed", "cancelled", "attention", "unknown")
DRAVIK_ENUM_TEXTS(CompletionKind, "provider_turn_end", "verification_done", "unknown")
DRAVIK_ENUM_TEXTS(ExitKind, "clean", "non_zero", "signal", "lost_process", "timeout", "unknown")
DRAVIK_ENUM_TEXTS(TaskState, "active", "archived", "trashed")
DRAVIK_ENUM_TEXTS(ApprovalState, "pending", "responded", "expired", "orphaned", "cancelled")
DRAVIK_ENUM_TEXTS(DriverKind, "claude", "codex", "gemini", "pi", "dravik_kelm", "custom")
DRAVIK_ENUM_TEXTS(CommandKind, "dispatch", "wait", "observe", "result", "continue", "restart", "steer", "cancel",
                  "respond")
DRAVIK_ENUM_TEXTS(ReceiptStatus, "accepted", "duplicate", "rejected")

#undef DRAVIK_ENUM_TEXTS

template <class E>
constexpr size_t enum_count() {
  return EnumTexts<E>::texts.size();
}

// The member's fixed lower-case text.
template <class E>
constexpr std::string_view enum_text(E e) {
  return EnumTexts<E>::texts[static_cast<size_t>(e)];
}

// Exact, case-sensitive look-up of a text.
template <class E>
constexpr std::optional<E> enum_from_text(std::string_view t) {
  for (size_t i = 0; i < EnumTexts<E>::texts.size(); ++i)
    if (EnumTexts<E>::texts[i] == t) return static_cast<E>(i);
  return std::nullopt;
}

// The texts joined for error messages: `a`, `b`, `c`.
template <class E>
std::string enum_text_list() {
  std::string out;
  for (auto t : EnumTexts<E>::texts) {
    if (!out.empty()) out += ", ";
    out += '`';
    out += t;
    out += '`';
  }
  return out;
}

// The run state's own name ("WaitingApproval"), used only inside human-readable messages.
std::string_view run_state_name(RunState s);

bool is_terminal(RunState s);

// Enumeration columns of `runs`: the text in double quotes.
template <class E>
std::string enum_quoted(E e) {
  std::string out;
  out.reserve(enum_text(e).size() + 2);
  out += '"';
  out += enum_text(e);
  out += '"';
  return out;
}

void run_state_json(RunState s, std::string& buf);
std::string completion_kind_json(CompletionKind c);
void exit_kind_json(ExitKind e, std::string& buf);
nlohmann::json exit_kind_value(ExitKind e);

// Bare word of the receipt columns: the JSON text with its surrounding quotes stripped.
template <class E>
std::string enum_bare(E e) {
  return std::string(enum_text(e));
}

// Reads an enumeration column of `runs`: exactly one JSON string, white space (space,
// tab, line feed, carriage return) around it allowed, holding one of the texts.
// The error is the JSON reader's message.
std::expected<RunState, std::string> parse_run_state(std::string_view column);
std::expected<DriverKind, std::string> parse_driver_kind(std::string_view column);
std::expected<CompletionKind, std::string> parse_completion_kind(std::string_view column);
std::expected<ExitKind, std::string> parse_exit_kind(std::string_view column);

// How a run's process ended.
struct RunExit {
  ExitKind kind = ExitKind::Unknown;
  std::optional<int32_t> code;
  std::optional<std::string> detail;
  bool operator==(const RunExit&) const = default;
};

// Member writers for the user-interface JSON (objects keep their keys sorted).
void json_str_member(nlohmann::json& obj, std::string_view key, std::string_view value);
void json_opt_str_member(nlohmann::json& obj, std::string_view key, const std::optional<std::string>& value);
void json_int_member(nlohmann::json& obj, std::string_view key, int64_t value);
void json_type_tag_member(nlohmann::json& obj, std::string_view kind_text);
void run_state_member(nlohmann::json& obj, RunState s);
void task_state_member(nlohmann::json& obj, TaskState s);
void approval_state_member(nlohmann::json& obj, ApprovalState s);
void driver_member(nlohmann::json& obj, DriverKind d);
void completion_kind_member(nlohmann::json& obj, CompletionKind c);
void exit_kind_member(nlohmann::json& obj, ExitKind e);
// "exit": {"kind", "code"?, "detail"?}, or null for an absent exit.
void run_exit_to_json(nlohmann::json& obj, const std::optional<RunExit>& exit);

}  // namespace dravik::rt
