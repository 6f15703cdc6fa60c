// A small RAII layer over the SQLite C API: one connection, statements prepared once and
// kept, values always passed as bound parameters, strict column reads.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dravik::rt::sql {

struct Error {
  int code = 0;  // extended result code; 0 when the failure is a value conversion
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// The name SQLite gives a storage class ("INTEGER", "TEXT", ...).
std::string_view type_name(int sqlite_type);

// One use of a prepared statement. Binding and stepping happen through it; when it goes
// the statement is reset and its bindings cleared, ready for the next use.
class Query {
 public:
  Query(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  Query(Query&& o) noexcept : db_(o.db_), stmt_(o.stmt_), bind_error_(std::move(o.bind_error_)) { o.stmt_ = nullptr; }
  Query& operator=(Query&&) = delete;
  ~Query();

  // Parameters are 1-based. A bind failure is reported by the next step.
  Query& bind(int i, std::string_view text);
  Query& bind(int i, const char* text) { return bind(i, std::string_view(text)); }
  Query& bind(int i, const std::string& text) { return bind(i, std::string_view(text)); }
  Query& bind(int i, int64_t v);
  Query& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Query& bind_null(int i);
  // Binds `text` without a copy: it must stay as it is until the statement is reset.
  Query& bind_ref(int i, std::string_view text);
  template <class T>
  Query& bind(int i, const std::optional<T>& v) {
    if (v) return bind(i, *v);
    return bind_null(i);
  }

  // Advances the statement: true when a row is ready, false when it is done.
  Result<bool> step();
  // Steps to the end, for statements that return no rows.
  Result<void> run();
  // Makes the statement ready for another use within this one: reset, bindings cleared.
  void reset();

  int column_type(int i) const { return sqlite3_column_type(stmt_, i); }
  const char* column_name(int i) const;

  // Strict reads: a value of another storage class fails with a type error.
  Result<std::string> text(int i) const;
  Result<std::optional<std::string>> opt_text(int i) const;
  Result<int64_t> int64(int i) const;
  Result<std::optional<int64_t>> opt_int64(int i) const;
  // An optional integer that must fit in 32 bits.
  Result<std::optional<int32_t>> opt_int32(int i) const;

  // The error of a value that could not be converted.
  Error conversion_error(int i, std::string_view detail) const;
  Error type_error(int i, std::string_view expected) const;

 private:
  Error last_error() const;
  void note_bind(int rc);

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::optional<Error> bind_error_;
};

class Connection {
 public:
  // Opens (and creates when missing) a database file; `flags` as sqlite3_open_v2 takes them.
  static Result<Connection> open(const std::string& path, int flags);

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  ~Connection();

  // Runs constant SQL text (no values from outside ever go into it).
  Result<void> exec(const char* sql);
  // A statement prepared on first use and kept for the life of the connection.
  Result<Query> query(const char* sql);
  // A statement prepared for this one use and finalised afterwards.
  Result<void> run_once(const char* sql);

  Error last_error() const;
  sqlite3* handle() const { return db_; }

 private:
  void close();

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace dravik::rt::sql
