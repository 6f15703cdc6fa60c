// Harness sessions, worktree leases and artifacts.
#include <atomic>
#include <thread>
#include <vector>

#include "store_fixture.hpp"

using namespace dravik::rt;
using namespace dravik::rt::testing;

namespace {

// Leaves the native session id and the override point unset, so a test that needs them has to set
// them itself.
HarnessSession session(const std::string& id, const std::string& thread, const std::string& instance) {
  HarnessSession s;
  s.session_id = id;
  s.thread_id = thread;
  s.instance_id = instance;
  s.config_digest = "sha256:0123456789abcdef";
  s.branch_id = "/w/main";
  s.created_at = "2025-01-01T00:00:00.000Z";
  s.last_active_at = "2025-01-01T00:00:00.000Z";
  return s;
}

// Only the id, path and run vary, as these decide whether a lease can be taken or released.
LeaseRecord lease(const std::string& id, const std::string& path, const std::string& run) {
  LeaseRecord l;
  l.lease_id = id;
  l.task_id = "thread";
  l.run_id = run;
  l.path = path;
  l.isolation = "worktree";
  l.created_at = "2025-01-01T00:00:00.000Z";
  return l;
}

}  // namespace

using Sessions = StoreTest;

// A later upsert of the same id takes over the thread, instance, branch and last activity, and
// opens the session again. The creation time, native id and override point belong to the stored
// row and stay.
TEST_F(Sessions, UpsertKeepsWhatLaterDispatchesDoNotOwn) {
  ASSERT_TRUE(upsert_session(store(), session("s1", "t1", "claude-a")));
  ASSERT_TRUE(set_session_native(store(), "s1", "native-1"));
  ASSERT_TRUE(set_context_override_point(store(), "s1", 12));
  cli(db_path(), "UPDATE harness_sessions SET native_storage_ref = 'ref', state = 'closed' WHERE session_id = 's1'");
  EXPECT_EQ(get_session(store(), "s1")->state, "closed");  // read back as stored
  ASSERT_TRUE(set_session_native(store(), "s1", "native-2"));

  // Gives a differing value to the fields that must be kept as well as to those that must change,
  // so a wrongly copied one shows up.
  auto second = session("s1", "t2", "codex-b");
  second.native_session_id = "from-record";
  second.context_override_point = 99;
  second.created_at = "2030-01-01T00:00:00.000Z";
  second.branch_id.reset();
  second.last_active_at = "2026-06-01T00:00:00.000Z";
  ASSERT_TRUE(upsert_session(store(), second));

  auto got = get_session(store(), "s1");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->thread_id, "t2");
  EXPECT_EQ(got->instance_id, "codex-b");
  // An absent branch overwrites the stored one; it does not mean "leave as it is".
  EXPECT_EQ(got->branch_id, std::nullopt);
  EXPECT_EQ(got->state, "open");
  EXPECT_EQ(got->last_active_at, "2026-06-01T00:00:00.000Z");
  // The value from the last set_session_native call, not "from-record": the upsert ignores the
  // record's native id for an existing row.
  EXPECT_EQ(got->native_session_id, "native-2");
  EXPECT_EQ(got->native_storage_ref, std::nullopt);  // cleared by set_session_native
  EXPECT_EQ(got->context_override_point, 12);
  EXPECT_EQ(got->created_at, "2025-01-01T00:00:00.000Z");
  EXPECT_EQ(cli(db_path(), "SELECT state FROM harness_sessions"), "open\n");
}

TEST_F(Sessions, MissingAndEmptyIds) {
  auto g = get_session(store(), "nope");
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().display(), "找不到 session nope");
  // The setters succeed when no row matches and create none, so their result does not tell whether
  // the session exists.
  EXPECT_TRUE(set_session_native(store(), "nope", "n"));
  EXPECT_TRUE(set_context_override_point(store(), "nope", 1));
  EXPECT_EQ(cli(db_path(), "SELECT count(*) FROM harness_sessions"), "0\n");

  // An empty id is a key like any other: the second upsert updates the first row and does not add
  // another.
  ASSERT_TRUE(upsert_session(store(), session("", "t1", "i")));
  ASSERT_TRUE(upsert_session(store(), session("", "t2", "i")));
  EXPECT_EQ(get_session(store(), "")->thread_id, "t2");
  EXPECT_EQ(cli(db_path(), "SELECT count(*) FROM harness_sessions"), "1\n");
}

using Leases = StoreTest;

TEST_F(Leases, OneActiveLeasePerExactPath) {
  ASSERT_TRUE(acquire_lease(store(), lease("lease_1", "/w/a", "run_1")));
  auto held = acquire_lease(store(), lease("lease_2", "/w/a", "run_2"));
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().display(), "路径 /w/a 的活动租约被他人持有");
  // Another spelling is another path.
  EXPECT_TRUE(acquire_lease(store(), lease("lease_3", "/w/a/", "run_3")));
  EXPECT_TRUE(acquire_lease(store(), lease("lease_4", "/W/a", "run_4")));

  // Another run's release changes nothing; the holder's does.
  ASSERT_TRUE(release_lease(store(), "lease_1", std::string("run_2")));
  EXPECT_EQ(cli(db_path(), "SELECT state FROM leases WHERE lease_id = 'lease_1'"), "active\n");
  ASSERT_TRUE(release_lease(store(), "lease_1", std::string("run_1")));
  EXPECT_EQ(cli(db_path(), "SELECT state, length(released_at) FROM leases WHERE lease_id = 'lease_1'"),
            "released|24\n");
  // A released lease no longer blocks its path. Its row stays as history, so one path can have
  // many rows but a single active one.
  ASSERT_TRUE(acquire_lease(store(), lease("lease_5", "/w/a", "run_5")));
  EXPECT_EQ(cli(db_path(), "SELECT lease_id, state FROM leases WHERE path = '/w/a' ORDER BY lease_id"),
            "lease_1|released\nlease_5|active\n");

  // Without a run id whoever holds it is released; releasing twice moves the time.
  cli(db_path(), "UPDATE leases SET released_at = 'old' WHERE lease_id = 'lease_1'");
  // The time was set to 'old' beforehand so that a second release is visible even if it falls in
  // the same millisecond as the first.
  ASSERT_TRUE(release_lease(store(), "lease_1", std::nullopt));
  ASSERT_TRUE(release_lease(store(), "lease_5", std::nullopt));
  EXPECT_EQ(cli(db_path(),
                "SELECT lease_id, state, released_at != 'old' FROM leases WHERE path = '/w/a'"
                " ORDER BY lease_id"),
            "lease_1|released|1\nlease_5|released|1\n");
  EXPECT_TRUE(release_lease(store(), "missing", std::nullopt));

  // The path is free but the lease id is already used, which is a database error and not
  // LeaseHeld.
  auto dup = acquire_lease(store(), lease("lease_3", "/w/new", "run_9"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().is<store_error::Sqlite>());
}

// Losing the race must look like an ordinary held lease. Any other error, such as a busy database,
// lands in "other" and fails the test.
TEST_F(Leases, ConcurrentAcquiresOfOnePathLetOneWin) {
  std::vector<std::thread> threads;
  // Atomic because all the threads count into them; they are compared after the joins.
  std::atomic<int> won{0}, held{0}, other{0};
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      auto r = acquire_lease(store(), lease("lease_c" + std::to_string(i), "/w/race", "run"));
      if (r) ++won;
      else if (r.error().is<store_error::LeaseHeld>()) ++held;
      else ++other;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(held.load(), 15);
  EXPECT_EQ(other.load(), 0);
  // The 15 losers must leave no row behind, not even an inactive one.
  EXPECT_EQ(cli(db_path(), "SELECT count(*) FROM leases WHERE path = '/w/race'"), "1\n");
}

TEST_F(Leases, SpillArtifactRow) {
  ArtifactRecord a;
  a.artifact_id = "run_1-spill";
  a.kind = "spill";
  a.path = "/w/.dravik-runtime/run_1-spill.txt";
  // Larger than 32 bits can hold, so the size must stay 64-bit all the way to the column.
  a.byte_size = 5'000'000'000;
  a.sha256 = "";
  a.run_id = "run_1";
  a.mime_type = "text/plain";
  a.retention_class = "ephemeral";
  a.created_at = "2025-01-01T00:00:00.000Z";
  ASSERT_TRUE(insert_artifact(store(), a));
  // An empty hash is stored as empty text, while the thread id that was never set is NULL.
  EXPECT_EQ(cli(db_path(), "SELECT quote(sha256), byte_size, quote(thread_id), mime_type FROM artifacts"),
            "''|5000000000|NULL|text/plain\n");
  // Artifacts are insert-only: the same id again is refused, even with identical contents.
  auto again = insert_artifact(store(), a);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is<store_error::Sqlite>());
}
