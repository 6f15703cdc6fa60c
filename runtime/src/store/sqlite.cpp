/*
 * Turns SQLite's return codes into Result values and ties statement and connection lifetimes to
 * C++ objects. A Connection owns the database handle and a cache of prepared statements keyed by
 * their SQL text; query() lends one out as a Query, which holds raw pointers and so must go before
 * its Connection does. Values are bound, step() moves to a row, and the typed reads check the
 * storage class before converting. Bind failures are held back until step(), which lets binds be
 * chained.
 */
#include "store/sqlite.hpp"

#include <climits>

#include <fmt/format.h>

namespace dravik::rt::sql {

std::string_view type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    case SQLITE_NULL:
      return "NULL";
  }
  return "UNKNOWN";
}

// ---------------------------------------------------------------------------- Query

Query::~Query() {
  // A moved-from Query has a null statement and must not reset here: the statement now belongs to
  // the Query it was moved into, perhaps in the middle of its rows.
  if (stmt_) reset();
}

void Query::reset() {
  // The code returned here repeats the failure of the last step, which step() has already
  // reported, so it is dropped.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_.reset();
}

void Query::note_bind(int rc) {
  // Keeps the first failure, since later ones in the same chain may just follow from it. It stays
  // until reset().
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = Error{rc, sqlite3_errstr(rc)};
}

Query& Query::bind(int i, std::string_view text) {
  // SQLITE_TRANSIENT has SQLite copy the text during the call, so a temporary may be passed.
  note_bind(sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  return *this;
}

Query& Query::bind_ref(int i, std::string_view text) {
  note_bind(sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC));
  return *this;
}

Query& Query::bind(int i, int64_t v) {
  note_bind(sqlite3_bind_int64(stmt_, i, v));
  return *this;
}

Query& Query::bind_null(int i) {
  note_bind(sqlite3_bind_null(stmt_, i));
  return *this;
}

// Reads the state of the connection, not of this statement, so it must be taken before another
// call on the same connection replaces it.
Error Query::last_error() const { return Error{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)}; }

Result<bool> Query::step() {
  // Running on after a failed bind would leave that parameter NULL and could store or match the
  // wrong rows.
  if (bind_error_) return std::unexpected(*bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error());
}

Result<void> Query::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

const char* Query::column_name(int i) const {
  // SQLite returns null for an index out of range or when memory runs out; the error texts need a
  // real string.
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "?";
}

Error Query::conversion_error(int i, std::string_view detail) const {
  return Error{0, fmt::format("conversion of column {} ({}, {}) failed: {}", i, column_name(i),
                              type_name(column_type(i)), detail)};
}

Error Query::type_error(int i, std::string_view expected) const {
  // A NULL in column 0, named title, read through text() gives "column 0 (title) holds NULL,
  // expected TEXT".
  return Error{
      0, fmt::format("column {} ({}) holds {}, expected {}", i, column_name(i), type_name(column_type(i)), expected)};
}

Result<std::string> Query::text(int i) const {
  // The class is checked first because sqlite3_column_text may convert the value, after which the
  // reported type means nothing.
  if (column_type(i) != SQLITE_TEXT) return std::unexpected(type_error(i, "TEXT"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  // Asked for after the text call, so it counts the bytes of that UTF-8 form. Building from the
  // length keeps embedded zero bytes.
  int n = sqlite3_column_bytes(stmt_, i);
  return std::string(p ? p : "", static_cast<size_t>(n));
}

Result<std::optional<std::string>> Query::opt_text(int i) const {
  // NULL is taken out here because text() would refuse it as a type error.
  if (column_type(i) == SQLITE_NULL) return std::optional<std::string>{};
  auto t = text(i);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

Result<int64_t> Query::int64(int i) const {
  if (column_type(i) != SQLITE_INTEGER) return std::unexpected(type_error(i, "INTEGER"));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, i));
}

Result<std::optional<int64_t>> Query::opt_int64(int i) const {
  if (column_type(i) == SQLITE_NULL) return std::optional<int64_t>{};
  auto v = int64(i);
  if (!v) return std::unexpected(v.error());
  return std::optional<int64_t>(*v);
}

Result<std::optional<int32_t>> Query::opt_int32(int i) const {
  auto v = opt_int64(i);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<int32_t>{};
  // Compared at 64 bits, before narrowing: 2147483647 passes, 2147483648 is an error and does not
  // wrap to a negative number.
  if (**v < INT32_MIN || **v > INT32_MAX)
    return std::unexpected(
        Error{0, fmt::format("integer {} of column {} ({}) is out of range", **v, i, column_name(i))});
  return std::optional<int32_t>(static_cast<int32_t>(**v));
}

// ---------------------------------------------------------------------------- Connection

Result<Connection> Connection::open(const std::string& path, int flags) {
  Connection c;
  int rc = sqlite3_open_v2(path.c_str(), &c.db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, which holds the message. The text is copied into the
    // error before `c` goes out of scope and closes it.
    Error e{rc, c.db_ ? sqlite3_errmsg(c.db_) : sqlite3_errstr(rc)};
    return std::unexpected(std::move(e));
  }
  // From here on failures carry the detailed code, such as 2067 for a broken UNIQUE rule where the
  // plain code is 19.
  sqlite3_extended_result_codes(c.db_, 1);
  return c;
}

Connection::Connection(Connection&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)) {
  o.db_ = nullptr;
  // A moved-from map has no promised content; clearing it keeps the old object from finalising
  // statements that now belong here.
  o.cache_.clear();
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    o.db_ = nullptr;
    o.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // Statements go before the handle, as sqlite3_close_v2 keeps a connection alive while statements
  // of it remain. Clearing both members makes a second call harmless.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Error Connection::last_error() const {
  if (!db_) return Error{SQLITE_MISUSE, "no connection"};
  return Error{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

Result<void> Connection::exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // The message is allocated by SQLite, so it is copied into the error before being freed.
    Error e{sqlite3_extended_errcode(db_), msg ? msg : sqlite3_errstr(rc)};
    sqlite3_free(msg);
    return std::unexpected(std::move(e));
  }
  return {};
}

Result<Query> Connection::query(const char* sql) {
  // Equal SQL text means the same statement, so finish with one Query before asking for the same
  // text again: the two would share bindings and position.
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return std::unexpected(last_error());
    }
    // Reached after a successful prepare, so a statement that failed is tried afresh on the next
    // call.
    it = cache_.emplace(sql, stmt).first;
  }
  return Query(db_, it->second);
}

Result<void> Connection::run_once(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error());
  }
  Result<void> out;
  {
    // The inner scope makes the Query reset the statement before it is finalised; the other order
    // would touch freed memory.
    Query q(db_, stmt);
    out = q.run();
  }
  sqlite3_finalize(stmt);
  return out;
}

}  // namespace dravik::rt::sql
