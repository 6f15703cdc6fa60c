// The one error type of every store operation, with its fixed display texts.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include "common/typed_error.hpp"
#include "store/enums.hpp"

namespace dravik::rt {

namespace store_error {
// A failure reported by SQLite, or a column value that could not be converted.
struct Sqlite {
  int code = 0;  // SQLite's extended result code; 0 for a conversion failure
  std::string message;
};
// A JSON text that could not be written or read.
struct Json {
  std::string message;
};
struct SeqGap {
  std::string stream_id;
  int64_t expected = 0;
  int64_t got = 0;
};
struct TerminalState {
  std::string run_id;
  RunState from = RunState::Unknown;
  RunState to = RunState::Unknown;
};
struct NotFound {
  std::string what;  // "run {}" or "session {}"
};
struct LeaseHeld {
  std::string path;
};
struct TransferDuplicate {
  std::string dedup_key;
};
struct SchemaTooNew {
  int64_t found = 0;
  int64_t supported = 0;
};
}  // namespace store_error

class StoreError : public TypedError<store_error::Sqlite, store_error::Json, store_error::SeqGap,
                                     store_error::TerminalState, store_error::NotFound, store_error::LeaseHeld,
                                     store_error::TransferDuplicate, store_error::SchemaTooNew> {
 public:
  using TypedError::TypedError;

  // The display text that reaches logs and the user interface.
  std::string display() const;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

inline std::unexpected<StoreError> sqlite_error(int code, std::string message) {
  return std::unexpected(StoreError(store_error::Sqlite{code, std::move(message)}));
}
inline std::unexpected<StoreError> json_error(std::string message) {
  return std::unexpected(StoreError(store_error::Json{std::move(message)}));
}

// Only white space may stand before a stored JSON value. The JSON reader would skip a
// UTF-8 byte-order mark there, so it is caught first; the message is the reader's own
// for a value that does not begin where one should.
inline bool json_starts_with_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }
inline constexpr std::string_view kJsonBomMessage = "expected value at line 1 column 1";

}  // namespace dravik::rt
