// Runs: the row's encodings, lenient and strict column reads, the guarded transition.
#include "common/timestamp.hpp"
#include "store_fixture.hpp"

using namespace dravik::rt;
using namespace dravik::rt::testing;

using Runs = StoreTest;

// Tries all 121 pairs of 11 states, each on a fresh row whose id carries both indices, so no pair
// depends on the result of another.
TEST_F(Runs, GuardedTransitionsAllPairs) {
  constexpr size_t n = enum_count<RunState>();
  // Pins the count, so adding a state fails here until its transitions have been considered. The
  // casts below need the enumerators to run from 0 without gaps.
  ASSERT_EQ(n, 11u);
  for (size_t f = 0; f < n; ++f) {
    for (size_t t = 0; t < n; ++t) {
      const auto from = static_cast<RunState>(f);
      const auto to = static_cast<RunState>(t);
      const std::string id = fmt::format("run_{}_{}", f, t);
      RunRecord r = sample_run(id);
      r.state = from;
      ASSERT_TRUE(insert_run(store(), r));

      auto res = transition_run_state(store(), id, to);
      // A terminal state may still be "changed" to itself; only leaving it is refused. A
      // non-terminal state may go anywhere, backwards included.
      const bool refused = is_terminal(from) && to != from;
      // Reads the column through the command line tool and not get_run, which checks the stored
      // text itself: the state name inside its own double quotes.
      const std::string stored = cli(db_path(), "SELECT state FROM runs WHERE run_id = '" + id + "'");
      if (refused) {
        ASSERT_FALSE(res.has_value()) << id;
        ASSERT_TRUE(res.error().is<store_error::TerminalState>());
        const auto& e = res.error().as<store_error::TerminalState>();
        EXPECT_EQ(e.run_id, id);
        EXPECT_EQ(e.from, from);
        EXPECT_EQ(e.to, to);
        EXPECT_EQ(stored, enum_quoted(from) + "\n");
      } else {
        ASSERT_TRUE(res.has_value()) << id << ": " << res.error().display();
        // Success returns the state before the change, not the new one.
        EXPECT_EQ(*res, from);
        EXPECT_EQ(stored, enum_quoted(to) + "\n");
      }
    }
  }
  // The loop inserted this row as Completed (index 6) and moved it to itself, so it is still
  // terminal here.
  auto e = transition_run_state(store(), "run_6_6", RunState::Running);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().display(), "run run_6_6 已处终态 Completed，拒绝翻转到 Running");
}

// Reading or transitioning a missing run is an error, since both need the current row. finish_run
// and set_run_worktree_lease are plain updates: matching no row is success, and none is created.
TEST_F(Runs, MissingRun) {
  auto t = transition_run_state(store(), "r9", RunState::Running);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().display(), "找不到 run r9");
  auto g = get_run(store(), "r9");
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().display(), "找不到 run r9");
  EXPECT_TRUE(finish_run(store(), "r9", RunState::Failed, CompletionKind::Unknown, ExitKind::Unknown));
  EXPECT_TRUE(set_run_worktree_lease(store(), "r9", "lease_1"));
  EXPECT_EQ(cli(db_path(), "SELECT count(*) FROM runs"), "0\n");
}

TEST_F(Runs, InsertReadAndFinish) {
  RunRecord r = sample_run("run_a");
  r.instance_id = "inst";
  r.permission_mode = "plan";
  r.worktree_lease_id = "ignored";  // only set_run_worktree_lease writes it
  ASSERT_TRUE(insert_run(store(), r));
  // quote() tells NULL from empty text. The driver and state show double quotes because those are
  // part of the stored value.
  EXPECT_EQ(cli(db_path(),
                "SELECT driver, state, quote(completion_kind), quote(exit_kind), quote(exit_code),"
                " quote(worktree_lease_id) FROM runs"),
            "\"claude\"|\"queued\"|NULL|NULL|NULL|NULL\n");
  RunRecord expect = r;
  expect.worktree_lease_id.reset();
  EXPECT_EQ(get_run(store(), "run_a").value(), expect);

  ASSERT_TRUE(set_run_worktree_lease(store(), "run_a", "lease_1"));
  ASSERT_TRUE(transition_run_state(store(), "run_a", RunState::Cancelled));
  // finish_run is not guarded: it overwrites a terminal row.
  ASSERT_TRUE(finish_run(store(), "run_a", RunState::Completed, CompletionKind::ProviderTurnEnd, ExitKind::Clean));
  auto got = get_run(store(), "run_a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->state, RunState::Completed);
  EXPECT_EQ(got->completion_kind, CompletionKind::ProviderTurnEnd);
  // finish_run was called without an exit code, so the exit is present with its code absent.
  EXPECT_EQ(got->exit, (RunExit{ExitKind::Clean, std::nullopt, std::nullopt}));
  EXPECT_EQ(got->worktree_lease_id, "lease_1");
  // The caller passes no end time, so the store supplies it.
  ASSERT_TRUE(got->ended_at);
  EXPECT_EQ(got->ended_at->size(), 24u);
  EXPECT_EQ(cli(db_path(), "SELECT state, completion_kind, exit_kind FROM runs"),
            "\"completed\"|\"provider_turn_end\"|\"clean\"\n");

  // The id is taken even though the row has changed since, and insert_run reports the constraint
  // error without overwriting it.
  auto dup = insert_run(store(), r);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().is<store_error::Sqlite>());
}

// A run's row and the event telling of its change are written together or not at all.
TEST_F(Runs, ChangeWithEventIsOneTransaction) {
  ASSERT_TRUE(insert_run(store(), sample_run("run_c")));
  const std::string stream = "run:run_c";
  // Leaves the sequence number to the caller, so a test can offer the right next number or a wrong
  // one.
  auto event = [&](int64_t seq, RunState s) {
    return new_event_envelope(stream, seq, std::nullopt, RunStateChanged{"run_c", s, std::nullopt, std::nullopt},
                              now_timestamp());
  };
  // Shows the two times as 0 or 1, since their values depend on the clock.
  auto row = [&] { return cli(db_path(), "SELECT state, started_at IS NOT NULL, ended_at IS NOT NULL FROM runs"); };
  auto events = [&] { return cli(db_path(), "SELECT group_concat(seq) FROM events WHERE stream_id = 'run:run_c'"); };

  // A seq that leaves a gap: the state and started_at stay as they were.
  auto gap = change_run_with_event(store(), "run_c", RunChange{RunState::Starting, true, std::nullopt},
                                   event(2, RunState::Starting));
  ASSERT_FALSE(gap.has_value());
  // The stream is empty, so the next number is 1 and an event numbered 2 is refused. The run's
  // change has to be rolled back with it.
  EXPECT_TRUE(gap.error().is<store_error::SeqGap>());
  EXPECT_EQ(row(), "\"queued\"|0|0\n");
  // group_concat over no rows is NULL, which prints as an empty line.
  EXPECT_EQ(events(), "\n");

  // The same change with number 1 goes through and reports Queued as the previous state, so the
  // failed attempt left nothing behind.
  auto starting = change_run_with_event(store(), "run_c", RunChange{RunState::Starting, true, std::nullopt},
                                        event(1, RunState::Starting));
  ASSERT_TRUE(starting.has_value()) << starting.error().display();
  EXPECT_EQ(*starting, RunState::Queued);
  EXPECT_EQ(row(), "\"starting\"|1|0\n");
  const std::string first_start = cli(db_path(), "SELECT started_at FROM runs");

  // The false flag means started_at is left alone; the comparison with first_start below would
  // catch a later overwrite.
  ASSERT_TRUE(change_run_with_event(store(), "run_c", RunChange{RunState::Running, false, std::nullopt},
                                    event(2, RunState::Running)));
  ASSERT_TRUE(change_run_with_event(
      store(), "run_c",
      RunChange{RunState::Completed, false, RunEnd{CompletionKind::ProviderTurnEnd, ExitKind::Clean, 0}},
      event(3, RunState::Completed)));
  EXPECT_EQ(cli(db_path(), "SELECT state, completion_kind, exit_kind, exit_code, ended_at IS NOT NULL FROM runs"),
            "\"completed\"|\"provider_turn_end\"|\"clean\"|0|1\n");
  EXPECT_EQ(cli(db_path(), "SELECT started_at FROM runs"), first_start);

  // Refused by the terminal state: no event either.
  auto late = change_run_with_event(store(), "run_c", RunChange{RunState::Starting, true, std::nullopt},
                                    event(4, RunState::Starting));
  // Number 4 was the correct next one, so the refusal comes from the terminal state and not from a
  // gap.
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().is<store_error::TerminalState>());
  EXPECT_EQ(events(), "1,2,3\n");
  EXPECT_EQ(cli(db_path(), "SELECT state FROM runs"), "\"completed\"\n");
}

TEST_F(Runs, ColumnReadingRules) {
  ASSERT_TRUE(insert_run(store(), sample_run("r1")));
  // Writes raw SQL values past the store's own encoding, which is how unreadable columns get into
  // the row.
  auto set = [&](const std::string& assignments) {
    cli(db_path(), "UPDATE runs SET " + assignments + " WHERE run_id = 'r1'");
  };

  // Quoted texts with white space read; an unreadable completion kind is absent and an
  // unreadable exit kind is "unknown" with the stored code.
  set("state = ' \"running\"\n', completion_kind = 'provider_turn_end', exit_kind = 'clean', exit_code = 3");
  // Around the quoted state there is a space and a newline, which are tolerated. The other two
  // texts lack their inner double quotes and so cannot be read, but the exit code 3 is kept.
  auto r = get_run(store(), "r1");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->state, RunState::Running);
  EXPECT_EQ(r->completion_kind, std::nullopt);
  EXPECT_EQ(r->exit, (RunExit{ExitKind::Unknown, 3, std::nullopt}));

  set("exit_kind = NULL, exit_code = 3");
  // Without an exit kind there is no exit at all, and the stored code is ignored.
  EXPECT_EQ(get_run(store(), "r1")->exit, std::nullopt);

  set("exit_kind = '\"signal\"', exit_code = 4294967296");
  // 4294967296 is 2^32. Cut to 32 bits it would become 0 and look like a normal exit, so reading
  // must fail instead.
  auto big = get_run(store(), "r1");
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().is<store_error::Sqlite>());

  set("exit_code = -9");
  // Negative codes are in range, and the row reads again once the oversized value is gone.
  EXPECT_EQ(get_run(store(), "r1")->exit, (RunExit{ExitKind::Signal, -9, std::nullopt}));

  // The state has no fallback, unlike the exit kind. In turn these lack the inner quotes, have the
  // wrong case, name no known state, are a number, and have text after the closing quote.
  for (const char* bad : {"'queued'", "'\"Queued\"'", "'\"paused\"'", "1", "'\"queued\" x'"}) {
    set(std::string("state = ") + bad);
    auto g = get_run(store(), "r1");
    ASSERT_FALSE(g.has_value()) << bad;
    EXPECT_TRUE(g.error().is<store_error::Sqlite>()) << bad;
    // One unreadable row fails the whole list; it is not skipped.
    auto l = runs_of_thread(store(), "t1");
    EXPECT_FALSE(l.has_value()) << bad;
    // The guard must know the current state before it can allow a change, so the transition fails
    // too and cannot be used to repair the row.
    auto t = transition_run_state(store(), "r1", RunState::Running);
    ASSERT_FALSE(t.has_value()) << bad;
    EXPECT_TRUE(t.error().is<store_error::Sqlite>()) << bad;
  }
  set("state = '\"queued\"', driver = 'claude'");
  auto d = get_run(store(), "r1");
  ASSERT_FALSE(d.has_value());
  // The state is readable again, so the failure must point at the driver column, whose text lacks
  // the inner quotes.
  EXPECT_NE(d.error().display().find("column 6"), std::string::npos) << d.error().display();

  set("driver = '\"codex\"', generation = 'x'");  // text in an integer column
  // SQLite keeps text that is not a number as text even in an integer column, so the mismatch
  // shows only on reading.
  auto g = get_run(store(), "r1");
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(g.error().is<store_error::Sqlite>());
}

// "b" and "a" share a creation time and come back in insertion order, not by id. "late" was
// inserted first but sorts last by its time.
TEST_F(Runs, ThreadListInCreationThenInsertionOrder) {
  ASSERT_TRUE(insert_run(store(), sample_run("late", "t", "2025-01-02T00:00:00.000Z")));
  ASSERT_TRUE(insert_run(store(), sample_run("b", "t", "2025-01-01T00:00:00.000Z")));
  ASSERT_TRUE(insert_run(store(), sample_run("a", "t", "2025-01-01T00:00:00.000Z")));
  ASSERT_TRUE(insert_run(store(), sample_run("other", "u", "2024-01-01T00:00:00.000Z")));
  auto list = runs_of_thread(store(), "t");
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& r : *list) ids.push_back(r.run_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "late"}));
  // An unknown thread is an empty list, not an error.
  EXPECT_TRUE(runs_of_thread(store(), "none")->empty());
}
