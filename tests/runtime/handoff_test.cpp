// Context hand-off: collection, budget, rendering, delivery exclusion and de-duplication.
#include "store_fixture.hpp"

using namespace dravik::rt;
using namespace dravik::rt::testing;

namespace {

const std::string kClose = "[交接上下文结束]\n";

// Builds the expected opening of a hand-off text. It ends in one newline, so a test that expects
// blocks or an omitted list adds the blank line itself. The chars argument is what the included
// blocks use, not the budget.
std::string header(const std::string& instance, size_t included, uint64_t chars, size_t omitted) {
  return fmt::format(
      "[交接上下文 · 来自 {} · 已选 {} 块（{} 字符）/ 遗漏 {} 块 · 来源 run/seq 标注于各块；"
      "原生工具与推理状态不随交接重放，仅当需要遗漏内容时按引用读取]\n",
      instance, included, chars, omitted);
}

class Handoff : public StoreTest {
 protected:
  // Only the struct is filled in; the tests hand it to build() directly. Its thread_id has to stay
  // "th", the thread add_run gives its runs, or the source and its runs would no longer belong
  // together.
  void SetUp() override {
    StoreTest::SetUp();
    source_.session_id = "src";
    source_.thread_id = "th";
    source_.instance_id = "x";
    source_.config_digest = "sha256:0000000000000000";
    source_.created_at = "2025-01-01T00:00:00.000Z";
  }

  // A run of the source thread; runs made later are newer.
  void add_run(const std::string& id) {
    // The counter becomes the seconds of the creation time, padded to two digits so that text
    // order is also time order: the first run gets 00:00:01, the second 00:00:02. This holds up to
    // 59 runs.
    ASSERT_TRUE(insert_run(store(), sample_run(id, "th", fmt::format("2025-01-01T00:00:{:02}.000Z", ++runs_))));
  }
  void add(const std::string& run, EventPayload p) {
    const std::string stream = "run:" + run;
    // Appending at the latest seq plus one numbers each run's events from 1 without gaps, so tests
    // can name a block by position, such as run:r#5 after four earlier events. A failed ASSERT
    // here leaves this helper, not the calling test.
    auto last = latest_seq(store(), stream);
    ASSERT_TRUE(last);
    ASSERT_TRUE(append_event(
        store(), new_event_envelope(stream, *last + 1, std::nullopt, std::move(p), "2025-01-01T00:00:00.000Z")));
  }
  void delta(const std::string& run, const std::string& text) { add(run, OutputDelta{run, {}, text, {}}); }
  // Takes up a seq but carries no text, so it yields no block. Tests use it to set seq numbers and
  // delta counts apart.
  void other(const std::string& run) { add(run, RunStateChanged{run, RunState::Running, {}, {}}); }

  StoreResult<ContextTransfer> build(uint64_t budget, const std::string& target = "tgt") {
    return build_context_handoff(store(), source_, target, budget);
  }

  HarnessSession source_;
  int runs_ = 0;
};

}  // namespace

TEST_F(Handoff, GoldenText) {
  add_run("r");
  for (int i = 0; i < 4; ++i) other("r");
  delta("r", "hello");

  auto t = build(kHandoffDefaultBudget);
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->handoff_text,
            "[交接上下文 · 来自 x · 已选 1 块（5 字符）/ 遗漏 0 块 · 来源 run/seq "
            "标注于各块；原生工具与推理状态不随交接重放，"
            "仅当需要遗漏内容时按引用读取]\n"
            "\n"
            "--- run:r seq:5 ---\n"
            "hello\n"
            "[交接上下文结束]\n");
  EXPECT_EQ(t->transfer_id.rfind("xfer_", 0), 0u);
  EXPECT_EQ(t->transfer_id.size(), 41u);
  EXPECT_EQ(t->from_session_id, "src");
  EXPECT_EQ(t->to_session_id, "tgt");
  EXPECT_EQ(t->direction, "crossHarness");
  EXPECT_EQ(t->strategy, "boundedHistory");
  // The four state changes hold seq 1 to 4, so the only delta is seq 5. The dedup key still ends
  // in 1, because it counts deltas and not events.
  EXPECT_EQ(t->included_from_seq, 5);
  EXPECT_EQ(t->included_to_seq, 5);
  EXPECT_EQ(t->included, std::vector<std::string>{"run:r#5"});
  EXPECT_TRUE(t->omitted.empty());
  EXPECT_EQ(t->budget_max_chars, 12000);
  EXPECT_EQ(t->budget_used_chars, 5);
  EXPECT_EQ(t->dedup_key, "tgt@1");
  EXPECT_EQ(t->delivery_state, "pending");
  EXPECT_EQ(cli(db_path(),
                "SELECT included_json, omitted_json, delivery_state, quote(delivered_at), quote(not_resumable_reason),"
                " dedup_key FROM context_transfers"),
            R"(["run:r#5"]|[]|pending|NULL|NULL|tgt@1)"
            "\n");
  // The comparison runs inside SQLite because the text spans several lines. Putting it between
  // single quotes works only while the text itself has none.
  EXPECT_EQ(cli(db_path(), "SELECT handoff_text = " + fmt::format("'{}'", t->handoff_text) + " FROM context_transfers"),
            "1\n");

  ASSERT_TRUE(mark_transfer_delivered(store(), t->transfer_id));
  // A UTC time with milliseconds, written like 2025-01-01T00:00:00.000Z, is 24 characters long.
  EXPECT_EQ(cli(db_path(), "SELECT delivery_state, length(delivered_at) FROM context_transfers"), "delivered|24\n");
  // Marking an id that has no row is a success, not an error.
  EXPECT_TRUE(mark_transfer_delivered(store(), "xfer_missing"));
}

TEST_F(Handoff, BudgetZeroReadsNothing) {
  add_run("r");
  delta("r", "a");
  delta("r", "b");
  auto t = build(0);
  ASSERT_TRUE(t) << t.error().display();
  // The omitted count is 0 although two deltas exist: with no budget they are counted for the key,
  // giving tgt@2, but never become blocks.
  EXPECT_EQ(t->handoff_text, header("x", 0, 0, 0) + kClose);
  EXPECT_EQ(t->strategy, "referencesOnly");
  EXPECT_EQ(t->included_from_seq, 0);
  EXPECT_EQ(t->included_to_seq, 0);
  EXPECT_EQ(t->dedup_key, "tgt@2");
  EXPECT_EQ(t->budget_max_chars, 0);
}

TEST_F(Handoff, BelowTheReserveEverythingIsOmitted) {
  add_run("r");
  delta("r", "first");
  other("r");
  delta("r", "second");
  // The budget sets 320 characters aside before any block is placed, so 100 leaves no room at all.
  // Both blocks are then listed as omitted, oldest first, by references without the "run:" prefix
  // that included ones carry.
  auto t = build(100);
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->handoff_text,
            header("x", 0, 0, 2) + "\n[预算外遗漏（可按引用向内核取全文）]\n- r#1 (budget)\n- r#3 (budget)\n" + kClose);
  EXPECT_EQ(t->omitted, (std::vector<OmittedRef>{{"r#1"}, {"r#3"}}));
  EXPECT_EQ(
      cli(db_path(), "SELECT omitted_json, included_json FROM context_transfers"),
      R"([{"refId":"r#1","kind":"message","reason":"budget"},{"refId":"r#3","kind":"message","reason":"budget"}]|[])"
      "\n");
}

TEST_F(Handoff, ExactFitCountsCodePoints) {
  add_run("r");
  delta("r", "中文中文中文中文中文");  // 10 code points, 30 bytes
  auto fits = build(330);              // room 10
  // 330 less the reserve of 320 leaves 10, which the text fills exactly. Counted in bytes it would
  // need 30 and be left out.
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->included.size(), 1u);
  EXPECT_EQ(fits->budget_used_chars, 10);

  // A second target is needed because the first build left a live record under tgt@1, which would
  // refuse another one.
  auto misses = build(329, "tgt2");  // room 9
  ASSERT_TRUE(misses);
  EXPECT_TRUE(misses->included.empty());
  EXPECT_EQ(misses->omitted.size(), 1u);
}

TEST_F(Handoff, OlderShorterBlockFillsTheRoomLeftByTheNewest) {
  add_run("r");
  delta("r", "ab");
  delta("r", "   ");         // white space only: no block
  delta("r", " \n\u3000 ");  // Unicode white space only: no block
  delta("r", std::string(20, 'z'));
  delta("r", "  hi");  // leading spaces kept and counted
  // The room is 7. The newest block takes 4 and leaves 3, the 20 z's do not fit, and the search
  // goes on to "ab", which takes 2, so 6 are used. Rendering then puts the chosen blocks oldest
  // first.
  auto t = build(320 + 7);
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->included, (std::vector<std::string>{"run:r#1", "run:r#5"}));
  EXPECT_EQ(t->omitted, (std::vector<OmittedRef>{{"r#4"}}));
  EXPECT_EQ(t->budget_used_chars, 6);
  EXPECT_EQ(t->included_from_seq, 1);
  EXPECT_EQ(t->included_to_seq, 5);
  EXPECT_EQ(t->handoff_text, header("x", 2, 6, 1) + "\n--- run:r seq:1 ---\nab\n\n--- run:r seq:5 ---\n  hi\n" +
                                 "\n[预算外遗漏（可按引用向内核取全文）]\n- r#4 (budget)\n" + kClose);
  // The two blank deltas give no block and no omitted entry, yet they count towards the key: five
  // deltas, tgt@5.
  EXPECT_EQ(t->dedup_key, "tgt@5");
}

TEST_F(Handoff, DeliveredBlocksAreLeftOutAndRepeatsRefused) {
  add_run("r");
  delta("r", "one");
  auto first = build(1000);
  ASSERT_TRUE(first);

  // Same count of deltas: refused while the first is live, nothing stored.
  auto dup = build(1000);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().display(), "交接 dedup_key tgt@1 已有活跃记录（防重复注入）");
  EXPECT_EQ(cli(db_path(), "SELECT count(*) FROM context_transfers"), "1\n");

  // A pending transfer's blocks are not excluded.
  delta("r", "two");
  auto second = build(1000);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->included, (std::vector<std::string>{"run:r#1", "run:r#2"}));

  // Delivered ones are: neither included nor listed as omitted.
  ASSERT_TRUE(mark_transfer_delivered(store(), second->transfer_id));
  delta("r", "three");
  auto third = build(1000);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->included, std::vector<std::string>{"run:r#3"});
  EXPECT_TRUE(third->omitted.empty());
  EXPECT_EQ(third->dedup_key, "tgt@3");
  EXPECT_EQ(delivered_refs(store(), "tgt").value(), (std::set<std::string>{"run:r#1", "run:r#2"}));

  // Another target gets everything.
  auto other_target = build(1000, "tgt-b");
  ASSERT_TRUE(other_target);
  EXPECT_EQ(other_target->included.size(), 3u);

  // Valid JSON, but with a number where a reference string belongs. The reader must report an
  // error instead of skipping the entry, since a skipped one would let a delivered block be sent
  // again.
  cli(db_path(),
      "UPDATE context_transfers SET included_json = '[1]' WHERE transfer_id = '" + second->transfer_id + "'");
  auto bad = delivered_refs(store(), "tgt");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<store_error::Json>());
}

TEST_F(Handoff, RunsOldestFirstAndTheCollectionBound) {
  add_run("old");
  delta("old", "o1");
  add_run("mid");
  delta("mid", "m1");
  add_run("new");
  delta("new", "n1");
  other("new");
  delta("new", "n2");

  auto t = build(1000);
  ASSERT_TRUE(t);
  // Seq numbers start again in each run, so order comes from the runs first and from seq within a
  // run. The state change holds seq 2 of the newest run, which makes n2 its #3.
  EXPECT_EQ(t->included, (std::vector<std::string>{"run:old#1", "run:mid#1", "run:new#1", "run:new#3"}));
  EXPECT_EQ(t->dedup_key, "tgt@4");

  // A bound (4 x 10 = 40 characters) that the newest run alone passes: the older runs are
  // counted but not read, and every block the newest run gave is kept, past the bound too.
  delta("new", std::string(50, 'q'));
  delta("new", "tail");
  auto bounded = build(10, "tgt-small");
  ASSERT_TRUE(bounded);
  // Four deltas from before plus two new ones give 6, with the older runs' deltas included in the
  // count.
  EXPECT_EQ(bounded->dedup_key, "tgt-small@6");
  EXPECT_TRUE(bounded->included.empty());
  EXPECT_EQ(bounded->omitted, (std::vector<OmittedRef>{{"new#1"}, {"new#3"}, {"new#4"}, {"new#5"}}));
}

TEST_F(Handoff, OnlyTheLast64EventsOfARunAreRead) {
  add_run("r");
  for (int i = 1; i <= 70; ++i) delta("r", "d" + std::to_string(i));
  auto t = build(100000);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->included.size(), 64u);
  // With 70 events the last 64 start at 70 - 64 + 1 = 7. The budget is far larger than the text,
  // so only the event window cuts here, and the key still counts all 70.
  EXPECT_EQ(t->included.front(), "run:r#7");
  EXPECT_EQ(t->included.back(), "run:r#70");
  EXPECT_EQ(t->dedup_key, "tgt@70");
}
