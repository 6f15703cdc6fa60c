/*
 * Wraps the descriptor system calls so that a failure comes back as errno in a std::error_code
 * instead of a bare -1. The functions borrow plain descriptor numbers and leave them open; closing
 * is left to unique_fd, which also owns the number that dup_cloexec makes. read_to_end loops over
 * read_some, and the text form of write_all hands its characters on as bytes.
 */
#include "common/io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dravik::rt {

void unique_fd::reset(int fd) noexcept {
  // Resetting to the number already held must not close it, or the object would keep a dead
  // descriptor.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);  // close(2) is not retried on EINTR on Linux
  fd_ = fd;
}

std::string os_error_text(int err) {
  char buf[256];
  // This form may return a fixed string and leave buf untouched, so only msg is read.
  const char* msg = ::strerror_r(err, buf, sizeof buf);  // GNU form
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

std::error_code write_all(int fd, std::span<const std::byte> data) {
  while (!data.empty()) {
    ssize_t n = retry_eintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        // The poll result isn't inspected: an error or hang-up also ends the wait, and the next
        // write then reports it.
        if (retry_eintr([&] { return ::poll(&p, 1, -1); }) < 0) return {errno, std::system_category()};
        continue;
      }
      return {errno, std::system_category()};
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    // After a short write only the rest is offered again: 4 of 10 bytes taken leaves 6.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code write_all(int fd, std::string_view text) {
  return write_all(fd, std::as_bytes(std::span(text.data(), text.size())));
}

std::expected<std::size_t, std::error_code> read_some(int fd, std::span<std::byte> buf) {
  ssize_t n = retry_eintr([&] { return ::read(fd, buf.data(), buf.size()); });
  if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, std::error_code> copy_some(int in, int out, std::size_t max) {
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, max, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
  }
}

std::expected<std::string, std::error_code> read_to_end(int fd) {
  std::string out;
  std::byte buf[8192];
  for (;;) {
    auto n = read_some(fd, buf);
    // Bytes gathered before a failing read are dropped with out.
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

std::expected<unique_fd, std::error_code> dup_cloexec(int fd, int min_fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, min_fd);
  if (d < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return unique_fd(d);
}

}  // namespace dravik::rt
