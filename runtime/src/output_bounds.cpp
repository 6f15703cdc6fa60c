/*
 * Keeps a run's output and a tool's standard error within bounds. push_output gathers bytes in
 * `memory` until they pass `limit`, then moves the whole buffer to the spill file; later pushes go
 * on to disk, and finish_output flushes what is left. The file calls run on the blocking executor
 * while the caller is suspended, so pushes to one OutputBounds must follow one another, not
 * overlap. Standard error takes another path: StderrLineFeeder cuts and checks lines, and
 * StderrTail keeps the newest whole ones under a mutex.
 */
#include "output_bounds.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/io.hpp"
#include "common/utf8.hpp"
#include "common/blocking.hpp"

namespace dravik::rt {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using IoResult = std::expected<void, std::error_code>;

// Evaluated in the return expression, before the Fd destructors run, so their close can't change
// the errno that is reported.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Runs fn on the blocking executor and resumes the caller on its own executor with its
// result. fn captures only references to the caller's frame.
template <class R, class F>
asio::awaitable<R> on_blocking(const asio::any_io_executor& pool, F fn) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(PostToPool{}, asio::use_awaitable,
                                                                                  pool, std::move(fn));
}

// Closes the descriptor on each early return of open_spill_blocking; release() hands it out and
// leaves -1, so the destructor then does nothing.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// cwd/.dravik-runtime/<name>: the working folder is the user's choice and may be reached
// through links; the spill folder and the file below it are never links.
std::expected<int, std::error_code> open_spill_blocking(const fs::path& spill_path) {
  // /w/.dravik-runtime/r1-spill.txt splits into base /w, dir_name .dravik-runtime and file_name
  // r1-spill.txt. With no base part the current folder is used.
  const fs::path dir = spill_path.parent_path();
  fs::path base = dir.parent_path();
  if (base.empty()) base = ".";
  const std::string dir_name = dir.filename().string();
  const std::string file_name = spill_path.filename().string();
  if (dir_name.empty() || file_name.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));

  std::error_code ec;
  // A real failure is not read from ec: it shows when the folder is opened next.
  fs::create_directories(base, ec);  // a folder that exists already is no error
  Fd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (base_fd.get() < 0) return std::unexpected(last_error());
  // Made and opened relative to base_fd, so both steps act in the same folder even if its path is
  // renamed meanwhile. EEXIST only says that something has the name; the O_DIRECTORY | O_NOFOLLOW
  // open below decides whether it is a real folder.
  if (::mkdirat(base_fd.get(), dir_name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  Fd dir_fd(::openat(base_fd.get(), dir_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir_fd.get() < 0) return std::unexpected(last_error());
  // O_NONBLOCK: a FIFO in the file's place fails at once instead of waiting for a reader.
  Fd fd(::openat(dir_fd.get(), file_name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                 0600));
  if (fd.get() < 0) return std::unexpected(last_error());
  // Checks the descriptor, not the path, so the file judged is the one that will be written.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // O_NONBLOCK was needed for the open alone. The other status flags, O_APPEND among them, stay
  // set.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd.release();
}

IoResult write_all(int fd, const std::string& buf) {
  if (auto ec = rt::write_all(fd, std::string_view(buf)))
    return std::unexpected(std::error_code(ec.value(), std::generic_category()));
  return {};
}

// UTF-8 continuation bytes have the form 10xxxxxx: of C3 A9, A9 & C0 gives 80 and matches, while
// C3 & C0 gives C0 and does not.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// The descriptor held so far is closed first; without the self-check a move onto itself would
// close the one it should keep.
SpillFile& SpillFile::operator=(SpillFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

SpillFile::~SpillFile() {
  if (fd_ >= 0) ::close(fd_);
}

OutputBounds new_output_bounds(std::string_view cwd, std::string_view run_id, asio::any_io_executor blocking) {
  OutputBounds b;
  b.spill_path =
      fs::path(std::string(cwd)) / std::string(kSpillDirName) / (std::string(run_id) + std::string(kSpillSuffix));
  b.blocking = std::move(blocking);
  return b;
}

asio::awaitable<IoResult> open_spill_file(OutputBounds& b) {
  // A second call is a no-op, and a failed open leaves spill_file empty, so the next call tries
  // again.
  if (b.spill_file) co_return IoResult{};
  const fs::path& path = b.spill_path;
  auto fd = co_await on_blocking<std::expected<int, std::error_code>>(b.blocking,
                                                                      [&path] { return open_spill_blocking(path); });
  if (!fd) co_return std::unexpected(fd.error());
  b.spill_file = SpillFile(*fd);
  co_return IoResult{};
}

asio::awaitable<IoResult> write_spill(OutputBounds& b, std::string buf) {
  if (!b.spill_file) {
    std::fputs("[kernel] fatal: open 先行\n", stderr);
    std::abort();
  }
  // The pool gets a plain number, so spill_file must not be closed or replaced until this resumes.
  // buf lives in this coroutine's frame, which outlasts the write.
  const int fd = b.spill_file.fd();
  co_return co_await on_blocking<IoResult>(b.blocking, [fd, &buf] { return write_all(fd, buf); });
}

// Clearing the flag does two things: the failure is reported once, and push_output, which drops
// bytes while the flag is set, keeps them again.
bool take_spill_failed(OutputBounds& b) { return std::exchange(b.spill_failed, false); }

asio::awaitable<void> push_output(OutputBounds& b, std::string bytes) {
  const uint64_t n = bytes.size();
  // Tested before adding, since the unsigned sum would wrap to a small number.
  b.total = (b.total > std::numeric_limits<uint64_t>::max() - n) ? std::numeric_limits<uint64_t>::max() : b.total + n;
  if (b.spill_failed) co_return;
  b.memory += bytes;
  // The limit itself still fits: 1048576 bytes stay in memory, and one more sends all 1048577 to
  // the file. Once something was spilled, even a small push goes to disk, which keeps the file in
  // output order.
  if (b.spilled == 0 && b.memory.size() <= b.limit) co_return;
  auto opened = co_await open_spill_file(b);
  if (!opened) {
    // Retried at the next push; meanwhile memory stays within the limit.
    if (b.memory.size() > b.limit) b.memory.resize(b.limit);
    co_return;
  }
  // Memory is emptied before the write suspends. The length is taken now because `out` is moved
  // away, and it is added to `spilled` only if the whole write succeeds.
  std::string out = std::move(b.memory);
  b.memory.clear();
  const uint64_t len = out.size();
  auto written = co_await write_spill(b, std::move(out));
  if (written) b.spilled += len;
  else b.spill_failed = true;
}

asio::awaitable<bool> finish_output(OutputBounds& b) {
  // Nothing spilled and no file open: the output stays in `memory` for the caller, untouched. An
  // open file with `spilled` at 0 follows a failed write; bytes kept since then are still flushed
  // to it.
  if (b.spilled == 0 && !b.spill_file) co_return false;
  if (b.memory.empty()) co_return b.spilled > 0;
  if (!(co_await open_spill_file(b))) co_return false;
  std::string out = std::move(b.memory);
  b.memory.clear();
  const uint64_t len = out.size();
  if (!(co_await write_spill(b, std::move(out)))) co_return false;
  b.spilled += len;
  co_return b.spilled > 0;
}

void report_spill_failure(OutputBounds& b, EventContext& ctx) {
  if (!take_spill_failed(b)) return;
  (void)emit_event(ctx, std::nullopt, Diagnostic{std::string(kSpillFailedMessage), std::string("warn")});
}

asio::awaitable<void> spill_overflow(OutputBounds& b, EventContext& ctx, std::string bytes) {
  co_await push_output(b, std::move(bytes));
  report_spill_failure(b, ctx);
}

// ------------------------------------------------------------------ stderr tail

void StderrTail::append_line(std::string_view line) {
  std::lock_guard lk(mu_);
  text_ += line;
  text_ += '\n';
  if (text_.size() <= kStderrTailBytes) return;
  // With 3990 bytes held, a 19-byte line and its line feed make 4010, so cut is 10 and everything
  // through the first line feed from there on goes. A line of 4000 bytes or more finds only its
  // own line feed, which empties the tail.
  size_t cut = text_.size() - kStderrTailBytes;
  while (cut < text_.size() && is_continuation(text_[cut])) ++cut;
  const size_t lf = text_.find('\n', cut);  // at the latest the one just appended
  text_.erase(0, lf == std::string::npos ? text_.size() : lf + 1);
}

void StderrTail::clear() {
  std::lock_guard lk(mu_);
  text_.clear();
}

std::string StderrTail::text() const {
  std::lock_guard lk(mu_);
  return text_;
}

namespace {
// A line held longer than this is checked and dropped piece by piece: it can't survive
// in the tail anyway.
constexpr size_t kLongLine = 2 * kStderrReadBuffer;
}  // namespace

// Chunks may end anywhere: "ab\ncd" ends the line "ab" and leaves "cd" in pending_ for the next
// call. Once stopped_ is set, input is ignored.
void StderrLineFeeder::feed(std::string_view bytes) {
  while (!bytes.empty() && !stopped_) {
    const size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      pending_ += bytes;
      compact();
      return;
    }
    pending_ += bytes.substr(0, lf);
    bytes.remove_prefix(lf + 1);
    end_line(false);
  }
}

void StderrLineFeeder::finish() {
  // overlong_ counts even with nothing pending, because a long line whose bytes were dropped must
  // still clear the tail.
  if (!stopped_ && (!pending_.empty() || overlong_)) end_line(true);
}

void StderrLineFeeder::compact() {
  if (pending_.size() <= kLongLine) return;
  // Keep the last (possibly incomplete) character: split just before a lead byte.
  size_t p = pending_.size() - 1;
  // Looks at the last four bytes at most, the length of the longest UTF-8 character. If the text
  // ends in E4 B8 with a third byte still to come, p stops at E4 and both bytes wait, so a cut
  // character isn't taken for a bad one.
  const size_t floor = pending_.size() >= 4 ? pending_.size() - 4 : 0;
  while (p > floor && is_continuation(pending_[p])) --p;
  // Four continuation bytes in a row belong to no character, so the whole buffer is checked and
  // found invalid.
  if (is_continuation(pending_[p])) p = pending_.size();
  if (!valid_utf8(std::string_view(pending_).substr(0, p))) invalid_ = true;
  pending_.erase(0, p);
  overlong_ = true;
}

void StderrLineFeeder::end_line(bool at_eof) {
  // Removes the CR of a CRLF pair; at the end of the stream no line feed followed, so a CR there
  // is text.
  if (!at_eof && !pending_.empty() && pending_.back() == '\r') pending_.pop_back();
  // For an overlong line pending_ is just the last piece; invalid_ carries the verdict on the
  // pieces dropped before.
  if (invalid_ || !valid_utf8(pending_)) {
    stopped_ = true;  // the tail keeps what it has; the pipe is still drained
  } else if (overlong_) {
    tail_->clear();
  } else {
    tail_->append_line(pending_);
  }
  pending_.clear();
  overlong_ = false;
  invalid_ = false;
}

}  // namespace dravik::rt
