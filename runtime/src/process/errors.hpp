// The one error type of the process layer, with its fixed display texts.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "common/typed_error.hpp"

namespace dravik::rt {

namespace process_error {
// The program could not be started, or its identity could not be read.
struct Spawn {
  std::string message;
};
// The live process behind a handle is not the one that was recorded.
struct IdentityMismatch {
  uint32_t pid = 0;
  std::string live_created_at;
  std::string snapshot_created_at;
};
// A system call failed, or a wait ran past its bound (std::errc::stream_timeout).
struct Io {
  std::error_code error;
};
// The job keeper could not be started, could not contain the program or could not end
// its process tree.
struct JobObject {
  std::string message;
};
}  // namespace process_error

class ProcessError : public TypedError<process_error::Spawn, process_error::IdentityMismatch, process_error::Io,
                                       process_error::JobObject> {
 public:
  using TypedError::TypedError;

  // True for an Io error that reports a wait which ran past its bound.
  bool is_timeout() const;

  std::string display() const;
};

template <class T>
using ProcessResult = std::expected<T, ProcessError>;

inline std::unexpected<ProcessError> io_error(std::error_code ec) {
  return std::unexpected(ProcessError(process_error::Io{ec}));
}
inline std::unexpected<ProcessError> io_errno(int err) {
  return io_error(std::error_code(err, std::system_category()));
}
inline std::unexpected<ProcessError> timeout_error() {
  return io_error(std::make_error_code(std::errc::stream_timeout));
}

}  // namespace dravik::rt
