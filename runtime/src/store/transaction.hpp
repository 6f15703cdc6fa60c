// Store operations on the connection the caller holds under the store's lock, for
// writing several of them in one transaction.
#pragma once

#include <utility>

#include "store/store.hpp"

namespace dravik::rt::store_detail {

inline StoreError from_sql(const sql::Error& e) { return store_error::Sqlite{e.code, e.message}; }

// Runs `f(c)` inside BEGIN IMMEDIATE ... COMMIT; on any failure (of `f`, or of the
// commit) rolls back, so nothing of it is stored, and returns the failure.
template <class T, class F>
StoreResult<T> in_transaction(sql::Connection& c, F&& f) {
  if (auto r = c.query("BEGIN IMMEDIATE"); !r) return std::unexpected(from_sql(r.error()));
  else if (auto b = r->run(); !b) return std::unexpected(from_sql(b.error()));
  auto rollback = [&] {
    if (auto q = c.query("ROLLBACK"); q) (void)q->run();
  };
  StoreResult<T> out = std::forward<F>(f)(c);
  if (!out) {
    rollback();
    return out;
  }
  auto commit = c.query("COMMIT");
  if (!commit) {
    rollback();
    return std::unexpected(from_sql(commit.error()));
  }
  if (auto r = commit->run(); !r) {
    rollback();
    return std::unexpected(from_sql(r.error()));
  }
  return out;
}

// append_event's check and insert, on a held connection.
StoreResult<void> append_event_in(sql::Connection& c, const EventEnvelope& env);

}  // namespace dravik::rt::store_detail
