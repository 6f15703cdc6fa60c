// Owned file descriptors and EINTR-safe reading and writing on them.
#pragma once

#include <cerrno>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace dravik::rt {

// One owned descriptor, closed on destruction. -1 means none.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  unique_fd(unique_fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  unique_fd& operator=(unique_fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Calls `call` (a system call that returns -1 and sets errno on failure) again for as
// long as it fails with EINTR; returns its first other result, errno as the call left it.
template <class F>
auto retry_eintr(F&& call) -> decltype(call()) {
  for (;;) {
    auto r = call();
    if (r != -1 || errno != EINTR) return r;
  }
}

// The system's text for an error number followed by " (os error N)".
std::string os_error_text(int err);

// Writes every byte, retrying on EINTR and short writes; on a non-blocking descriptor it
// waits for room with poll. Returns the error of the first failing call (io_error when
// a write takes nothing).
std::error_code write_all(int fd, std::span<const std::byte> data);
std::error_code write_all(int fd, std::string_view text);

// One read, retried on EINTR: the count read (0 at end of file) or the error.
std::expected<std::size_t, std::error_code> read_some(int fd, std::span<std::byte> buf);

// One copy_file_range between the descriptors' own offsets, retried on EINTR: the count
// copied (0 at end of file) or the error.
std::expected<std::size_t, std::error_code> copy_some(int in, int out, std::size_t max);

// Reads until end of file (blocking descriptors only).
std::expected<std::string, std::error_code> read_to_end(int fd);

// A descriptor duplicate that is close-on-exec and numbered at least min_fd.
std::expected<unique_fd, std::error_code> dup_cloexec(int fd, int min_fd = 0);

}  // namespace dravik::rt
