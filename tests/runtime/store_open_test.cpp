// Opening, creating and migrating runtime.sqlite, checked with the sqlite3 client.
#include <sys/stat.h>

#include "store_fixture.hpp"

using namespace dravik::rt;
using namespace dravik::rt::testing;

namespace {

// Filters out SQLite's own entries, such as the automatic indexes behind a TEXT primary key.
// Sorting by type first puts the indexes ahead of the tables, the order the expected list relies
// on.
const char* kObjects =
    "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name";

// Compared as one string with the client's output, so each name ends in a newline and must stand
// at its sorted place. A new table or index in the schema needs its line here, or the fresh,
// reopen and completion tests all fail.
const char* kExpectedObjects =
    "index idx_events_stream\n"
    "index idx_leases_active\n"
    "index idx_runs_thread\n"
    "index idx_sessions_thread\n"
    "index idx_transfers_dedup\n"
    "table approvals\n"
    "table artifacts\n"
    "table context_transfers\n"
    "table events\n"
    "table harness_instances\n"
    "table harness_sessions\n"
    "table import_cursor\n"
    "table leases\n"
    "table outbox\n"
    "table plan_snapshots\n"
    "table plans\n"
    "table receipts\n"
    "table runs\n"
    "table task_aliases\n"
    "table tasks\n";

// Column count per table.
const char* kColumnCounts =
    "SELECT m.name || ' ' || count(*) FROM sqlite_master m, pragma_table_info(m.name) p"
    " WHERE m.type = 'table' GROUP BY m.name ORDER BY m.name";

// The counting query does not filter SQLite's internal tables, so a schema change that makes
// SQLite add one, as AUTOINCREMENT does with sqlite_sequence, would show up here as an extra row.
const char* kExpectedColumnCounts =
    "approvals 11\nartifacts 10\ncontext_transfers 17\nevents 7\nharness_instances 13\nharness_sessions 13\n"
    "import_cursor 5\nleases 11\noutbox 5\nplan_snapshots 4\nplans 9\nreceipts 7\nruns 18\ntask_aliases 3\n"
    "tasks 10\n";

// Gives one line per column: name, type, NOT NULL flag, default and primary key position. A dash
// stands for no default, and the position counts from 1, with 0 for a column outside the key, so
// "seq INTEGER 1 - 2" is a required integer that comes second in the key. The table name is pasted
// into the SQL as it stands, so pass plain literal names only.
std::string columns_of(const fs::path& db, const std::string& table) {
  return cli(db,
             "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || ifnull(dflt_value, '-') || ' ' || pk"
             " FROM pragma_table_info('" +
                 table + "')");
}

}  // namespace

TEST(StoreOpen, FreshStoreHasTheFullSchemaAtVersion100) {
  TempDir tmp;
  // Neither folder exists yet, so the open has to create both levels; their modes are checked at
  // the end.
  const fs::path dir = tmp.path() / "a" / "b";
  // The handle lives to the end of the test, so the client reads the file beside an open
  // connection.
  auto s = open_store(dir);
  ASSERT_TRUE(s) << s.error();
  const fs::path db = dir / "runtime.sqlite";

  EXPECT_EQ(cli(db, "PRAGMA user_version"), "100\n");
  EXPECT_EQ(cli(db, "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(cli(db, kObjects), kExpectedObjects);
  EXPECT_EQ(cli(db, kColumnCounts), kExpectedColumnCounts);
  // Positions 1 and 2 at the line ends show the composite key, stream_id first and then seq.
  EXPECT_EQ(columns_of(db, "events"),
            "stream_id TEXT 1 - 1\nseq INTEGER 1 - 2\nschema_version INTEGER 1 - 0\ntype TEXT 1 - 0\n"
            "payload_json TEXT 1 - 0\ncausality_json TEXT 0 - 0\ntimestamp TEXT 1 - 0\n");
  // transfer_id shows 0 for NOT NULL although it is the key, because SQLite does not imply NOT
  // NULL for a TEXT primary key. Defaults appear as SQL text, quotes included, so an empty string
  // default prints as two quotes.
  EXPECT_EQ(columns_of(db, "context_transfers"),
            "transfer_id TEXT 0 - 1\nfrom_session_id TEXT 0 - 0\nto_session_id TEXT 1 - 0\ndirection TEXT 1 - 0\n"
            "strategy TEXT 1 - 0\nincluded_from_seq INTEGER 0 - 0\nincluded_to_seq INTEGER 0 - 0\n"
            "included_json TEXT 1 '[]' 0\nomitted_json TEXT 1 '[]' 0\nbudget_max_chars INTEGER 0 - 0\n"
            "budget_used_chars INTEGER 0 - 0\nhandoff_text TEXT 1 '' 0\ndelivery_state TEXT 1 'pending' 0\n"
            "dedup_key TEXT 0 - 0\nnot_resumable_reason TEXT 0 - 0\ncreated_at TEXT 1 - 0\n"
            "delivered_at TEXT 0 - 0\n");
  // The newlines on both sides pin the whole row; without them a longer column name ending in
  // "state" could match.
  EXPECT_NE(columns_of(db, "harness_sessions").find("\nstate TEXT 1 'open' 0\n"), std::string::npos);
  EXPECT_NE(cli(db, "SELECT sql FROM sqlite_master WHERE name = 'task_aliases'").find("REFERENCES tasks(task_id)"),
            std::string::npos);

  // The partial unique index admits one live transfer per dedup key, any number of others.
  auto r = sqlite_cli(db,
                      "INSERT INTO context_transfers(transfer_id, to_session_id, direction, strategy, created_at,"
                      " dedup_key, delivery_state) VALUES ('x1','s','d','s','t','k','superseded'),"
                      " ('x2','s','d','s','t','k','superseded'), ('x3','s','d','s','t','k','pending');"
                      " INSERT INTO context_transfers(transfer_id, to_session_id, direction, strategy, created_at,"
                      " dedup_key, delivery_state) VALUES ('x4','s','d','s','t','k','confirmed');");
  // x1 and x2 share key k as superseded rows and x3 takes it as pending, which the index allows.
  // x4 is confirmed with the same key, counts as live too, and is turned down.
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("UNIQUE constraint failed"), std::string::npos) << r.out;
  // The two INSERT statements commit separately, so the failure of x4 leaves the three earlier
  // rows in place.
  EXPECT_EQ(cli(db, "SELECT count(*) FROM context_transfers"), "3\n");

  // Private file in private folders.
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The intermediate folder must be as private as the last one, not left with the default mode of
  // a recursive create.
  ASSERT_EQ(::stat((tmp.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const fs::path wal = dir / "runtime.sqlite-wal";
  // SQLite creates and removes the WAL file as it needs, so its mode is checked only when it is
  // there.
  if (fs::exists(wal)) {
    ASSERT_EQ(::stat(wal.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(StoreOpen, ReopenKeepsRowsAndVersion) {
  TempDir tmp;
  {
    // The inner scope drops the first handle before the second open, so the row has to come from
    // disk and not from a connection still in use.
    auto s = open_store(tmp.path());
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(insert_run(**s, sample_run("r1")));
  }
  const fs::path db = tmp.path() / "runtime.sqlite";
  auto s = open_store(tmp.path());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(cli(db, "PRAGMA user_version"), "100\n");
  // A second run of the schema setup must neither fail on the existing objects nor add to them.
  EXPECT_EQ(cli(db, kObjects), kExpectedObjects);
  EXPECT_EQ(get_run(**s, "r1")->run_id, "r1");
}

TEST(StoreOpen, NewerStoreIsRefusedUntouched) {
  // Rollback journal (the client's default) and WAL, as a newer build would leave it.
  for (const char* mode : {"DELETE", "WAL"}) {
    TempDir tmp;
    const fs::path db = tmp.path() / "runtime.sqlite";
    // Version 101 is just one above the supported 100, the smallest step that must be refused.
    cli(db, std::string("PRAGMA journal_mode=") + mode +
                "; CREATE TABLE runs(run_id TEXT PRIMARY KEY, future TEXT); INSERT INTO runs VALUES ('r', 'x');"
                " PRAGMA user_version = 101;");
    // The client was the only connection, and SQLite folds the WAL into the main file when the
    // last one closes, so these bytes hold the whole database in both modes.
    const std::string before = read_file_bytes(db);
    ASSERT_FALSE(before.empty());

    auto s = open_store(tmp.path());
    ASSERT_FALSE(s.has_value()) << mode;
    EXPECT_EQ(s.error(),
              "runtime.sqlite 打开失败: runtime.sqlite user_version=101 高于内核支持 100（旧内核拒绝写新库）");
    // Compared before the client opens the file again, so a difference could only come from
    // open_store.
    EXPECT_EQ(read_file_bytes(db), before) << mode;
    EXPECT_FALSE(fs::exists(tmp.path() / "runtime.sqlite-journal"));
    EXPECT_EQ(cli(db, "PRAGMA user_version"), "101\n");
    // Internal names are not filtered here: the automatic index belongs to the TEXT primary key of
    // runs. Any further name would mean that schema statements ran before the version was checked.
    EXPECT_EQ(cli(db, "SELECT name FROM sqlite_master"), "runs\nsqlite_autoindex_runs_1\n");
  }
}

TEST(StoreOpen, OlderOrHalfCreatedStoreIsCompleted) {
  // user_version is a signed number, so -5 is possible; like 0, 42 and 99 it is below 100 and
  // takes the same path to completion.
  for (int version : {0, 42, 99, -5}) {
    TempDir tmp;
    const fs::path db = tmp.path() / "runtime.sqlite";
    // As if an earlier open was killed after a few statements: some tables, one of an
    // older layout, one row, no version yet (or an older one).
    cli(db,
        "CREATE TABLE tasks(task_id TEXT PRIMARY KEY, title TEXT NOT NULL);"
        " CREATE TABLE events(stream_id TEXT NOT NULL, seq INTEGER NOT NULL, schema_version INTEGER NOT NULL,"
        " type TEXT NOT NULL, payload_json TEXT NOT NULL, causality_json TEXT, timestamp TEXT NOT NULL,"
        " PRIMARY KEY(stream_id, seq));"
        " INSERT INTO events VALUES ('run:a', 1, 1, 'diagnostic', '{\"$type\":\"diagnostic\",\"message\":\"m\"}',"
        " NULL, '2025-01-01T00:00:00.000Z');"
        " CREATE INDEX idx_runs_thread ON tasks(title);"
        " PRAGMA user_version = " +
            std::to_string(version) + ";");

    auto s = open_store(tmp.path());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(cli(db, "PRAGMA user_version"), "100\n") << version;
    // This compares names only. idx_runs_thread was planted on tasks(title) and still satisfies
    // the list, so the setup has to accept a name that is already taken, whatever it belongs to.
    EXPECT_EQ(cli(db, kObjects), kExpectedObjects) << version;
    // Existing objects keep their layout.
    EXPECT_EQ(cli(db, "SELECT count(*) FROM pragma_table_info('tasks')"), "2\n");
    // The row was written by the client before the store was opened, so reading it back shows that
    // completion keeps existing data.
    auto evs = read_events(**s, "run:a", 0, 10);
    ASSERT_TRUE(evs) << evs.error().display();
    ASSERT_EQ(evs->size(), 1u);
    EXPECT_EQ(std::get<Diagnostic>((*evs)[0].payload).message, "m");
  }
}

TEST(StoreOpen, UnusableFilesFailWithTheSqliteText) {
  TempDir tmp;
  const std::string prefix = "runtime.sqlite 打开失败: sqlite: ";
  {
    // The stream is a temporary that closes at the end of the statement, so all 4096 bytes are on
    // disk before the open. They lack the SQLite file header.
    std::ofstream(tmp.path() / "runtime.sqlite") << std::string(4096, 'x');
    auto s = open_store(tmp.path());
    ASSERT_FALSE(s.has_value());
    // rfind with position 0 tests for a prefix. The rest of the message is left free because its
    // wording comes from SQLite.
    EXPECT_EQ(s.error().rfind(prefix, 0), 0u) << s.error();
  }
  {
    // The data folder's place is taken by a file.
    std::ofstream(tmp.path() / "plain") << "x";
    // No folder can be made below a plain file, and this failure must carry the same prefix as a
    // bad database.
    auto s = open_store(tmp.path() / "plain" / "data");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().rfind(prefix, 0), 0u) << s.error();
  }
}
