/*
 * Opens the runtime database file, keeps it private to its owner and brings its schema up to date.
 * open_store prepares folder and file permissions first, then opens the connection, sets its
 * per-connection options, checks the schema version, switches to WAL and hands the connection to a
 * Store. migrate_store then works through that Store's lock, creating whatever objects are absent
 * and stamping the version last. The order matters: permissions come before SQLite touches the
 * files, and the version check before the first write to the database.
 */
#include "store/store.hpp"
#include "store/transaction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace dravik::rt {

namespace {

// The schema, in creation order. Each statement leaves an existing object alone.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS tasks ("
    " task_id TEXT PRIMARY KEY,"
    " title TEXT NOT NULL,"
    " goal TEXT,"
    " workspace TEXT NOT NULL,"
    " state TEXT NOT NULL,"
    " default_instance_id TEXT,"
    " shared_transcript_head INTEGER,"
    " delivery TEXT,"
    " created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL)",

    "CREATE TABLE IF NOT EXISTS task_aliases ("
    " task_id TEXT NOT NULL REFERENCES tasks(task_id),"
    " kind TEXT NOT NULL,"
    " value TEXT NOT NULL,"
    " UNIQUE(kind, value))",

    "CREATE TABLE IF NOT EXISTS harness_instances ("
    " instance_id TEXT PRIMARY KEY,"
    " driver TEXT NOT NULL,"
    " display_name TEXT NOT NULL,"
    " config_ref TEXT,"
    " credential_ref TEXT,"
    " executable_path TEXT,"
    " executable_version TEXT,"
    " probed_at TEXT,"
    " env_scope TEXT NOT NULL DEFAULT 'user',"
    " env_sanitized INTEGER NOT NULL DEFAULT 0,"
    " capability_snapshot TEXT,"
    " created_at TEXT NOT NULL,"
    " disabled INTEGER NOT NULL DEFAULT 0)",

    "CREATE TABLE IF NOT EXISTS harness_sessions ("
    " session_id TEXT PRIMARY KEY,"
    " thread_id TEXT NOT NULL,"
    " instance_id TEXT NOT NULL,"
    " config_digest TEXT NOT NULL,"
    " branch_id TEXT,"
    " native_session_id TEXT,"
    " native_storage_ref TEXT,"
    " context_override_point INTEGER,"
    " state TEXT NOT NULL DEFAULT 'open',"
    " close_reason TEXT,"
    " created_at TEXT NOT NULL,"
    " last_active_at TEXT,"
    " closed_at TEXT)",

    "CREATE TABLE IF NOT EXISTS runs ("
    " run_id TEXT PRIMARY KEY,"
    " thread_id TEXT NOT NULL,"
    " parent_run_id TEXT,"
    " session_id TEXT NOT NULL,"
    " generation INTEGER NOT NULL,"
    " attempt INTEGER NOT NULL,"
    " driver TEXT NOT NULL,"
    " instance_id TEXT,"
    " state TEXT NOT NULL,"
    " completion_kind TEXT,"
    " plan_version INTEGER,"
    " permission_mode TEXT,"
    " worktree_lease_id TEXT,"
    " started_at TEXT,"
    " ended_at TEXT,"
    " exit_kind TEXT,"
    " exit_code INTEGER,"
    " created_at TEXT NOT NULL)",

    "CREATE TABLE IF NOT EXISTS events ("
    " stream_id TEXT NOT NULL,"
    " seq INTEGER NOT NULL,"
    " schema_version INTEGER NOT NULL,"
    " type TEXT NOT NULL,"
    " payload_json TEXT NOT NULL,"
    " causality_json TEXT,"
    " timestamp TEXT NOT NULL,"
    " PRIMARY KEY(stream_id, seq))",

    "CREATE TABLE IF NOT EXISTS receipts ("
    " command_id TEXT PRIMARY KEY,"
    " kind TEXT NOT NULL,"
    " status TEXT NOT NULL,"
    " target_run_id TEXT,"
    " dedup_scope TEXT,"
    " snapshot TEXT,"
    " accepted_at TEXT NOT NULL)",

    "CREATE TABLE IF NOT EXISTS approvals ("
    " approval_id TEXT PRIMARY KEY,"
    " run_id TEXT NOT NULL,"
    " generation INTEGER NOT NULL DEFAULT 0,"
    " operation_json TEXT NOT NULL,"
    " payload_ref TEXT,"
    " state TEXT NOT NULL,"
    " response_json TEXT,"
    " timeout_ms INTEGER,"
    " resolved_by TEXT,"
    " created_at TEXT NOT NULL,"
    " settled_at TEXT)",

    "CREATE TABLE IF NOT EXISTS outbox ("
    " command_id TEXT PRIMARY KEY,"
    " payload_json TEXT NOT NULL,"
    " state TEXT NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " next_attempt_at TEXT)",

    "CREATE TABLE IF NOT EXISTS leases ("
    " lease_id TEXT PRIMARY KEY,"
    " task_id TEXT NOT NULL,"
    " run_id TEXT,"
    " path TEXT NOT NULL,"
    " isolation TEXT,"
    " state TEXT NOT NULL,"
    " owner_pid INTEGER,"
    " owner_pid_creation TEXT,"
    " created_at TEXT NOT NULL,"
    " expires_at TEXT,"
    " released_at TEXT)",

    "CREATE TABLE IF NOT EXISTS context_transfers ("
    " transfer_id TEXT PRIMARY KEY,"
    " from_session_id TEXT,"
    " to_session_id TEXT NOT NULL,"
    " direction TEXT NOT NULL,"
    " strategy TEXT NOT NULL,"
    " included_from_seq INTEGER,"
    " included_to_seq INTEGER,"
    " included_json TEXT NOT NULL DEFAULT '[]',"
    " omitted_json TEXT NOT NULL DEFAULT '[]',"
    " budget_max_chars INTEGER,"
    " budget_used_chars INTEGER,"
    " handoff_text TEXT NOT NULL DEFAULT '',"
    " delivery_state TEXT NOT NULL DEFAULT 'pending',"
    " dedup_key TEXT,"
    " not_resumable_reason TEXT,"
    " created_at TEXT NOT NULL,"
    " delivered_at TEXT)",

    "CREATE UNIQUE INDEX IF NOT EXISTS idx_transfers_dedup ON context_transfers(dedup_key)"
    " WHERE delivery_state IN ('pending', 'delivered', 'confirmed')",

    "CREATE INDEX IF NOT EXISTS idx_leases_active ON leases(path, state)",

    "CREATE TABLE IF NOT EXISTS artifacts ("
    " artifact_id TEXT PRIMARY KEY,"
    " kind TEXT NOT NULL,"
    " path TEXT NOT NULL,"
    " byte_size INTEGER NOT NULL,"
    " sha256 TEXT NOT NULL,"
    " run_id TEXT,"
    " thread_id TEXT,"
    " mime_type TEXT,"
    " retention_class TEXT,"
    " created_at TEXT NOT NULL)",

    "CREATE TABLE IF NOT EXISTS import_cursor ("
    " source_name TEXT PRIMARY KEY,"
    " source_version TEXT,"
    " last_offset TEXT,"
    " imported_at TEXT NOT NULL,"
    " status TEXT NOT NULL)",

    "CREATE TABLE IF NOT EXISTS plans ("
    " plan_id TEXT PRIMARY KEY,"
    " thread_id TEXT NOT NULL,"
    " title TEXT NOT NULL,"
    " steps_json TEXT NOT NULL,"
    " state TEXT NOT NULL,"
    " revision INTEGER NOT NULL DEFAULT 1,"
    " plan_run_id TEXT,"
    " created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL)",

    "CREATE TABLE IF NOT EXISTS plan_snapshots ("
    " plan_id TEXT NOT NULL,"
    " revision INTEGER NOT NULL,"
    " snapshot_json TEXT NOT NULL,"
    " taken_at TEXT NOT NULL,"
    " PRIMARY KEY(plan_id, revision))",

    "CREATE INDEX IF NOT EXISTS idx_events_stream ON events(stream_id, seq)",
    "CREATE INDEX IF NOT EXISTS idx_runs_thread ON runs(thread_id)",
    "CREATE INDEX IF NOT EXISTS idx_sessions_thread ON harness_sessions(thread_id)",
};
// Guards against a lost comma: two neighbouring literals would join into one entry, and run_once
// prepares just the first statement of a text, so the second object would silently not be created.
// Change the count along with the list. A column added to a CREATE TABLE above does not reach a
// store that already has the table.
static_assert(std::size(kSchema) == 20);

using store_detail::from_sql;

// A fresh database reports 0. The Query resets its statement on return, which ends the read before
// open_store changes the journal mode. The statement stays cached and moves with the connection,
// so migrate_store uses it again.
sql::Result<int64_t> read_user_version(sql::Connection& c) {
  auto q = c.query("PRAGMA user_version");
  if (!q) return std::unexpected(q.error());
  auto row = q->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return 0;
  return q->int64(0);
}

// Makes the missing folders of `dir` with mode 0700; existing ones are left as they are.
void make_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  // The empty path ends the recursion for a relative `dir`, whose topmost parent is empty.
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return;
  // Parents come first because mkdir makes one level at a time. The root is its own parent, so the
  // comparison stops the recursion there. The result of mkdir is not looked at; a folder that is
  // still missing shows up as a failure to open the database.
  if (dir.has_parent_path() && dir.parent_path() != dir) make_private_dirs(dir.parent_path());
  ::mkdir(dir.c_str(), 0700);
}

// Creates the store file with mode 0600 when it does not exist yet, so that SQLite (which
// gives its journal and WAL files the database's mode) never makes it world-readable.
void create_private_file(const std::filesystem::path& file) {
  // O_EXCL makes the call fail when the name exists, a symbolic link included, so an existing
  // store is not touched here. The umask can take bits from 0600 but not add any.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The empty file left behind is a valid new database to SQLite. It is closed before SQLite opens
  // it, since closing any descriptor of a file drops the POSIX locks the process holds on it.
  if (fd >= 0) ::close(fd);
}

// An existing store (and its WAL companions) keeps no permission for group or others:
// the shell owns it, and it holds what the agents did. A file of another user, or
// anything but a regular file, is left alone; bits the owner lacks are not added.
void tighten_private_file(const std::filesystem::path& file) {
  struct stat st {};
  // lstat looks at a link itself, so a symbolic link fails the regular-file test. A missing file,
  // usual for the WAL companions, also ends here.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  // Mode 0644 has 044 left under this mask and goes on to be set to 0600; 0755 also becomes 0600,
  // as the owner's execute bit goes too, and 0444 becomes 0400. A file at 0600 needs no change.
  if ((st.st_mode & 077) == 0) return;
  (void)::fchmodat(AT_FDCWD, file.c_str(), st.st_mode & 0700 & ~static_cast<mode_t>(0100), AT_SYMLINK_NOFOLLOW);
}

}  // namespace

// The whole migration is one locked() call. The mutex is not recursive, so the body must use `c`
// and not call an operation of `store`, which would lock it again.
StoreResult<void> migrate_store(Store& store) {
  return store.locked([](sql::Connection& c) -> StoreResult<void> {
    auto version = read_user_version(c);
    if (!version) return std::unexpected(from_sql(version.error()));
    // Version 101 is refused, while 0 and 100 both go on: at 100 the statements find their objects
    // in place and change nothing.
    if (*version > kStoreSchemaVersion)
      return std::unexpected(StoreError(store_error::SchemaTooNew{*version, kStoreSchemaVersion}));
    // run_once keeps these one-time statements out of the connection's cache. No transaction is
    // opened here, so a failure half-way can leave the earlier objects in place; the next open
    // passes over them and carries on.
    for (const char* stmt : kSchema)
      if (auto r = c.run_once(stmt); !r) return std::unexpected(from_sql(r.error()));
    if (auto r = c.run_once("PRAGMA user_version = 100"); !r) return std::unexpected(from_sql(r.error()));
    return {};
  });
}

std::expected<StoreHandle, std::string> open_store(const std::filesystem::path& data_dir) {
  auto fail = [](const StoreError& e) {
    return std::unexpected(fmt::format("runtime.sqlite 打开失败: {}", e.display()));
  };

  // An absolute path never reads as a URI, whatever SQLite was built with.
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(data_dir, ec);
  // Without a resolvable current folder the path is used as given.
  if (ec) dir = data_dir;
  make_private_dirs(dir);
  const std::filesystem::path file = dir / kStoreFileName;
  // Creation comes before the open below, which would otherwise make the file itself with SQLite's
  // default mode.
  create_private_file(file);
  // The empty suffix is the store itself; the others give runtime.sqlite-wal and
  // runtime.sqlite-shm, which an earlier run may have left.
  for (const char* suffix : {"", "-wal", "-shm"}) tighten_private_file(file.string() + suffix);

  // NOMUTEX turns off SQLite's own locking of the connection. The Store's mutex takes its place,
  // so once the Store exists the connection must be used through locked(); until then it is local
  // to this function.
  auto conn = sql::Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!conn) return fail(from_sql(conn.error()));
  // Set before the first statement, because even reading the version can meet a lock of another
  // process. SQLite then retries for up to five seconds before reporting busy.
  sqlite3_busy_timeout(conn->handle(), 5000);

  // Foreign keys are a setting of the connection, not of the file, so every open has to turn them
  // on; the reference from task_aliases to tasks depends on it.
  if (auto r = conn->exec("PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;"); !r) return fail(from_sql(r.error()));
  // A store of a newer schema is refused before anything is written: switching the journal
  // mode would already rewrite the file's header.
  auto version = read_user_version(*conn);
  if (!version) return fail(from_sql(version.error()));
  // migrate_store makes the same check for stores that reach it another way, but here it would
  // come too late, after the journal switch.
  if (*version > kStoreSchemaVersion) return fail(store_error::SchemaTooNew{*version, kStoreSchemaVersion});
  // WAL lets readers continue while one writer commits. The mode is recorded in the file, so a
  // later open finds it already set.
  if (auto r = conn->exec("PRAGMA journal_mode=WAL;"); !r) return fail(from_sql(r.error()));

  // The move leaves `conn` without a handle; from here on the database is reached through `store`.
  auto store = std::make_shared<Store>(std::move(*conn));
  // On failure the sole reference to the Store goes with this scope, which closes the connection.
  if (auto r = migrate_store(*store); !r) return fail(r.error());
  return store;
}

}  // namespace dravik::rt
