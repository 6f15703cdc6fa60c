// A run's output: kept in memory up to a fixed bound, then moved, all of it, into a
// spill file in the run's working folder; and the last lines of the tool's standard
// error, kept for the run's final report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "store/emit_event.hpp"

namespace dravik::rt {

inline constexpr std::string_view kSpillDirName = ".dravik-runtime";
inline constexpr std::string_view kSpillSuffix = "-spill.txt";
inline constexpr uint64_t kOutputMemoryLimit = 1048576;
inline constexpr size_t kStderrTailBytes = 4000;
inline constexpr size_t kStderrReadBuffer = 8192;
inline constexpr std::string_view kSpillFailedMessage = "输出超限落盘失败，越限内容已丢弃（磁盘写入异常）";

// An open file descriptor, closed on drop.
class SpillFile {
 public:
  SpillFile() = default;
  explicit SpillFile(int fd) : fd_(fd) {}
  SpillFile(SpillFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  SpillFile& operator=(SpillFile&& o) noexcept;
  ~SpillFile();
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct OutputBounds {
  std::filesystem::path spill_path;  // cwd / ".dravik-runtime" / "{run id}-spill.txt"
  std::string memory;
  SpillFile spill_file;
  uint64_t limit = kOutputMemoryLimit;
  uint64_t spilled = 0;
  uint64_t total = 0;  // saturating
  bool spill_failed = false;
  // Where the file work runs (the pool for blocking work); the run task never waits
  // on the disk itself.
  boost::asio::any_io_executor blocking;
};

// No input or output: neither the folder nor the file is created here.
OutputBounds new_output_bounds(std::string_view cwd, std::string_view run_id, boost::asio::any_io_executor blocking);

// Counts the bytes and keeps them, spilling everything once the memory would pass the
// limit. While the spill file can't be opened, memory keeps at most `limit` bytes and
// the rest is counted but dropped, so a run's output stays bounded on that path too.
boost::asio::awaitable<void> push_output(OutputBounds& b, std::string bytes);

// Opens the spill file once (folder 0700, file 0600, appending, existing content kept).
// Neither the spill folder nor the file is followed when it is a symbolic link, and
// only a regular file is accepted.
boost::asio::awaitable<std::expected<void, std::error_code>> open_spill_file(OutputBounds& b);

// Appends the whole buffer to the open spill file. Without an open file: fatal.
boost::asio::awaitable<std::expected<void, std::error_code>> write_spill(OutputBounds& b, std::string buf);

// Reads and clears the failed-write flag.
bool take_spill_failed(OutputBounds& b);

// Flushes what memory still holds once anything was spilled (or the file is open);
// true when a spill artifact is to be registered.
boost::asio::awaitable<bool> finish_output(OutputBounds& b);

// push_output, then one "warn" diagnostic on the run's stream for a failed spill write
// (its own emit failure is dropped).
boost::asio::awaitable<void> spill_overflow(OutputBounds& b, EventContext& ctx, std::string bytes);

// The same diagnostic, for the run lifecycle's last check before finish_output.
void report_spill_failure(OutputBounds& b, EventContext& ctx);

// ------------------------------------------------------------------ stderr tail

// The last whole lines of a tool's standard error, at most 4000 bytes, each line
// followed by a line feed. Shared by the stderr task and the run lifecycle.
class StderrTail {
 public:
  void append_line(std::string_view line);
  // The line was too long to keep: the tail drops everything (as appending it would).
  void clear();
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Splits standard error into lines and feeds them to a StderrTail. A line longer than
// the tail is never held whole. After a line that is not UTF-8 the tail stops growing,
// but the caller keeps draining the pipe so the tool never blocks on a full pipe.
class StderrLineFeeder {
 public:
  explicit StderrLineFeeder(std::shared_ptr<StderrTail> tail) : tail_(std::move(tail)) {}
  void feed(std::string_view bytes);
  void finish();  // end of the stream: a last line without a line feed still counts
  bool stopped() const { return stopped_; }

 private:
  void end_line(bool at_eof);
  void compact();

  std::shared_ptr<StderrTail> tail_;
  std::string pending_;
  bool overlong_ = false;  // part of the current line was already checked and dropped
  bool invalid_ = false;   // the current line is not UTF-8
  bool stopped_ = false;
};

// Reads a tool's standard error to its end (or a read error) into the tail. Spawn it
// as a task of its own; it ends by itself.
template <class AsyncReadStream>
boost::asio::awaitable<void> collect_stderr_tail(AsyncReadStream& stream, std::shared_ptr<StderrTail> tail) {
  StderrLineFeeder feeder(std::move(tail));
  char buf[kStderrReadBuffer];
  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (n > 0) feeder.feed(std::string_view(buf, n));
    if (ec) break;
  }
  feeder.finish();
}

}  // namespace dravik::rt
