// Command receipts: each command id is recorded once; a repeat answers duplicate.
#include <fmt/format.h>

#include "common/timestamp.hpp"
#include "store/store.hpp"
#include "store/transaction.hpp"

namespace dravik::rt {

namespace {
using store_detail::from_sql;
}  // namespace

// Looks the id up first and inserts only when no row exists, both in one locked callback so that
// two calls with the same id cannot both find it free. Ids are shared by all command kinds:
// reusing one for another kind is also answered as a duplicate.
StoreResult<CommandReceipt> record_receipt(Store& store, const std::string& command_id, CommandKind kind,
                                           const std::optional<std::string>& target_run_id,
                                           const std::optional<std::string>& snapshot) {
  return store.locked([&](sql::Connection& c) -> StoreResult<CommandReceipt> {
    auto q = c.query("SELECT kind, status, target_run_id, accepted_at FROM receipts WHERE command_id = ?1");
    if (!q) return std::unexpected(from_sql(q.error()));
    q->bind(1, command_id);
    auto row = q->step();
    if (!row) return std::unexpected(from_sql(row.error()));
    if (*row) {
      auto kind_text = q->text(0);
      if (!kind_text) return std::unexpected(from_sql(kind_text.error()));
      auto stored_kind = enum_from_text<CommandKind>(*kind_text);
      // An unknown stored kind is reported as an error, since falling back to the caller's kind
      // could misstate what was first accepted.
      if (!stored_kind)
        return json_error(
            fmt::format("unknown command kind `{}`, expected one of {}", *kind_text, enum_text_list<CommandKind>()));
      auto target = q->opt_text(2);
      if (!target) return std::unexpected(from_sql(target.error()));
      auto accepted_at = q->text(3);
      if (!accepted_at) return std::unexpected(from_sql(accepted_at.error()));
      // Kind, target and acceptance time come from the first call's row; the arguments of the
      // repeat are ignored. The row itself is left unchanged, and Duplicate exists only in the
      // answer. The stored snapshot is not returned.
      CommandReceipt r;
      r.command_id = command_id;
      r.kind = *stored_kind;
      r.status = ReceiptStatus::Duplicate;
      r.target_run_id = std::move(*target);
      r.dedup_scope = "global";
      r.accepted_at = std::move(*accepted_at);
      return r;
    }

    CommandReceipt r;
    r.command_id = command_id;
    r.kind = kind;
    r.status = ReceiptStatus::Accepted;
    r.target_run_id = target_run_id;
    r.dedup_scope = "global";
    r.snapshot = snapshot;
    r.accepted_at = now_timestamp();
    auto ins = c.query(
        "INSERT INTO receipts(command_id, kind, status, target_run_id, dedup_scope, snapshot, accepted_at)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!ins) return std::unexpected(from_sql(ins.error()));
    // The kind is written by enum_bare and read back by enum_from_text above, so both must agree
    // on the spelling.
    ins->bind(1, r.command_id)
        .bind(2, enum_bare(r.kind))
        .bind(3, enum_bare(r.status))
        .bind(4, r.target_run_id)
        .bind(5, r.dedup_scope)
        .bind(6, r.snapshot)
        .bind(7, r.accepted_at);
    if (auto res = ins->run(); !res) return std::unexpected(from_sql(res.error()));
    return r;
  });
}

// Receipts made by record_receipt have neither a wait deadline nor a reject reason, and duplicates
// have no snapshot, so those members are missing from their JSON.
nlohmann::json receipt_to_json(const CommandReceipt& r) {
  nlohmann::json o = nlohmann::json::object();
  json_str_member(o, "commandId", r.command_id);
  json_str_member(o, "kind", enum_text(r.kind));
  json_str_member(o, "status", enum_text(r.status));
  if (r.target_run_id) json_str_member(o, "targetRunId", *r.target_run_id);
  if (r.dedup_scope) json_str_member(o, "dedupScope", *r.dedup_scope);
  // Stays a JSON number, unlike the other members, which are strings.
  if (r.wait_deadline_ms) o["waitDeadlineMs"] = *r.wait_deadline_ms;
  if (r.reject_reason) json_str_member(o, "rejectReason", *r.reject_reason);
  if (r.snapshot) json_str_member(o, "snapshot", *r.snapshot);
  json_str_member(o, "acceptedAt", r.accepted_at);
  return o;
}

}  // namespace dravik::rt
