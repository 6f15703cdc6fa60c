// Command receipts: one acceptance per command id, duplicates from the stored row.
#include <thread>
#include <vector>

#include "store_fixture.hpp"

using namespace dravik::rt;
using namespace dravik::rt::testing;

using Receipts = StoreTest;

// The callers differ only in their run id, so the accepted receipt tells which one won and the
// duplicates can be checked against it.
TEST_F(Receipts, ConcurrentRecordsOfOneCommandAcceptOnce) {
  constexpr int kCallers = 16;
  // The slots start as errors, so one that a thread failed to fill is caught by the ASSERT_TRUE
  // below.
  std::vector<StoreResult<CommandReceipt>> results(kCallers, std::unexpected(StoreError(store_error::NotFound{""})));
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i)
    threads.emplace_back([&, i] {
      // Each thread writes its own slot of a vector that is already full size, so no lock is
      // needed; the joins come before the reads.
      results[i] = record_receipt(store(), "cmd-1", CommandKind::Dispatch, "run_" + std::to_string(i), "queued");
    });
  for (auto& t : threads) t.join();

  const CommandReceipt* accepted = nullptr;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().display();
    if (r->status == ReceiptStatus::Accepted) {
      EXPECT_EQ(accepted, nullptr) << "accepted twice";
      // Points into results, which is not resized afterwards, so it stays valid even across the
      // reopen below.
      accepted = &*r;
    }
  }
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(accepted->snapshot, "queued");
  EXPECT_EQ(accepted->dedup_scope, "global");
  // The length of a timestamp such as 2025-01-01T00:00:00.000Z.
  EXPECT_EQ(accepted->accepted_at.size(), 24u);
  for (const auto& r : results) {
    if (r->status == ReceiptStatus::Accepted) continue;
    EXPECT_EQ(r->status, ReceiptStatus::Duplicate);
    EXPECT_EQ(r->kind, CommandKind::Dispatch);
    // A duplicate reports the winner's run and time, not its own arguments. The snapshot is
    // withheld although the row has it.
    EXPECT_EQ(r->target_run_id, accepted->target_run_id);
    EXPECT_EQ(r->accepted_at, accepted->accepted_at);
    EXPECT_EQ(r->snapshot, std::nullopt);
  }
  EXPECT_EQ(cli(db_path(), "SELECT command_id, kind, status, target_run_id, dedup_scope, snapshot FROM receipts"),
            "cmd-1|dispatch|accepted|" + *accepted->target_run_id + "|global|queued\n");

  // Still a duplicate after the process "restarts"; a different kind does not matter.
  reopen();
  // The command id alone decides. The new kind and target are ignored, and the answer comes from
  // the stored row.
  auto again = record_receipt(store(), "cmd-1", CommandKind::Cancel, "other", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, ReceiptStatus::Duplicate);
  EXPECT_EQ(again->kind, CommandKind::Dispatch);
  EXPECT_EQ(again->target_run_id, accepted->target_run_id);
  EXPECT_EQ(again->accepted_at, accepted->accepted_at);
  EXPECT_EQ(cli(db_path(), "SELECT count(*) FROM receipts"), "1\n");
}

// Keys come out in alphabetical order and absent fields are left out, not written as null.
TEST_F(Receipts, JsonForms) {
  auto abort = record_receipt(store(), "c2", CommandKind::Cancel, "run_x", std::nullopt);
  ASSERT_TRUE(abort);
  auto j = receipt_to_json(*abort);
  EXPECT_EQ(
      j.dump(),
      R"({"acceptedAt":")" + abort->accepted_at +
          R"(","commandId":"c2","dedupScope":"global","kind":"cancel","status":"accepted","targetRunId":"run_x"})");

  // Asked as Respond without a target, yet the JSON says "cancel" and "run_x": both come from the
  // first record.
  auto dup = record_receipt(store(), "c2", CommandKind::Respond, std::nullopt, std::nullopt);
  ASSERT_TRUE(dup);
  EXPECT_EQ(
      receipt_to_json(*dup).dump(),
      R"({"acceptedAt":")" + abort->accepted_at +
          R"(","commandId":"c2","dedupScope":"global","kind":"cancel","status":"duplicate","targetRunId":"run_x"})");

  // The two empty braces are the target run and the dedup scope, and both keys are missing from
  // the expected text.
  CommandReceipt full{"c", CommandKind::Wait, ReceiptStatus::Rejected, {}, {}, 5, "no", "s", "t"};
  EXPECT_EQ(
      receipt_to_json(full).dump(),
      R"({"acceptedAt":"t","commandId":"c","kind":"wait","rejectReason":"no","snapshot":"s","status":"rejected","waitDeadlineMs":5})");
}

TEST_F(Receipts, StoredKindOutsideTheTableFails) {
  ASSERT_TRUE(record_receipt(store(), "c3", CommandKind::Dispatch, "r", "queued"));
  cli(db_path(), "UPDATE receipts SET kind = 'Dispatch' WHERE command_id = 'c3'");
  // The second round shows that the failed read neither repairs the row nor blocks the next call.
  for (int i = 0; i < 2; ++i) {
    auto r = record_receipt(store(), "c3", CommandKind::Dispatch, "r", "queued");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<store_error::Json>());
    EXPECT_NE(r.error().display().find("Dispatch"), std::string::npos);
  }
}
