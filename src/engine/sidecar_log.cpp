/*
 * Copies the engine's two output streams, line by line, to the console and to a log file that
 * rotates by size. Each pump reads its descriptor until the stream ends and pushes lines into a
 * bounded queue, from which one writer thread drops repeats, rotates the file and appends. That
 * queue, guarded by its mutex, is the state both sides share. When the last sender handle goes,
 * the writer drains what is left and ends; when the writer cannot start or open its file, lines
 * are discarded while console output goes on.
 */
#include "engine/sidecar_log.hpp"

#include <mirel/paths.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "core/shell_log.hpp"
#include "common/utf8.hpp"
#include "process/fd.hpp"

namespace dravik {

namespace fs = std::filesystem;
using rt::process::unique_fd;

namespace detail {

struct LogQueue {
  explicit LogQueue(size_t cap) : capacity(cap) {}
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> lines;
  size_t capacity;
  bool senders_gone = false;
  bool writer_gone = false;

  void push(std::string_view line) {
    {
      std::lock_guard g(m);
      // A full queue refuses the new line and keeps the older ones, so a pump does not wait for
      // the disk to catch up.
      if (writer_gone || lines.size() >= capacity) return;
      lines.emplace_back(line);
    }
    cv.notify_one();
  }
  // The next line; nothing once the senders are gone and the queue is empty.
  std::optional<std::string> pop() {
    std::unique_lock g(m);
    cv.wait(g, [&] { return !lines.empty() || senders_gone; });
    if (lines.empty()) return std::nullopt;
    std::string s = std::move(lines.front());
    lines.pop_front();
    return s;
  }
  void close_senders() {
    {
      std::lock_guard g(m);
      senders_gone = true;
    }
    cv.notify_all();
  }
  void close_writer() {
    std::lock_guard g(m);
    writer_gone = true;
    lines.clear();
  }
};

// Its destructor marks the end of input. The writer thread holds the queue and not this handle; if
// it held one, senders_gone would stay false and pop would never report the end.
struct LogSender {
  explicit LogSender(std::shared_ptr<LogQueue> q) : queue(std::move(q)) {}
  ~LogSender() { queue->close_senders(); }
  std::shared_ptr<LogQueue> queue;
};

}  // namespace detail

void SidecarLog::send_line(std::string_view line) const {
  if (s_) s_->queue->push(line);
}

std::string local_stamp_now() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}]", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool digits_at(std::string_view s, std::initializer_list<size_t> at) {
  for (size_t i : at)
    if (i >= s.size() || !is_digit(s[i])) return false;
  return true;
}

// Opens for appending; readers, writers and a rename may act on it meanwhile.
unique_fd open_append(const fs::path& p) {
  // The engine's output can hold the user's data: the log is private, also when an
  // earlier build left it open to others.
  mirel::paths::narrow_own_file(p);
  return unique_fd(::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
}

void write_line(int fd, std::string_view line) {
  std::string out = local_stamp_now();
  out += ' ';
  out += line;
  out += '\n';
  (void)rt::process::write_all(fd, out);
}

bool rotated_suffix_ok(std::string_view suffix) {
  if (suffix.empty()) return false;
  return std::all_of(suffix.begin(), suffix.end(), [](char c) { return is_digit(c) || c == '-'; });
}

// Renames the log to <name>.<stamp suffix>; a name already taken (two rotations in one
// millisecond) gets "-1", "-2", … so no rotated file is ever replaced.
bool rename_rotated(const fs::path& log, const std::string& name) {
  std::string stamp = local_stamp_now();
  // Drops the brackets; with the loop below, "[YYYY-MM-DD hh:mm:ss.mmm]" becomes
  // "YYYY-MM-DD-hh-mm-ss-mmm", a form that rotated_suffix_ok accepts.
  std::string suffix = stamp.substr(1, stamp.size() - 2);
  for (char& c : suffix)
    if (c == ' ' || c == '.' || c == ':') c = '-';
  fs::path dir = log.parent_path();
  if (dir.empty()) dir = ".";
  for (int n = 0; n < 1000; ++n) {
    std::string target = name + "." + suffix + (n == 0 ? std::string() : "-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, log.c_str(), AT_FDCWD, (dir / target).c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

void prune_rotated(const fs::path& log, const std::string& name, size_t keep) {
  fs::path dir = log.parent_path();
  if (dir.empty()) dir = ".";
  std::vector<fs::path> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n(e->d_name);
      if (n.size() > name.size() + 1 && n.starts_with(name) && n[name.size()] == '.' &&
          rotated_suffix_ok(n.substr(name.size() + 1)))
        found.push_back(dir / std::string(n));
    }
    ::closedir(d);
  }
  // Suffixes from rename_rotated begin with a fixed-width stamp, year first, so sorting by name
  // puts older stamps first. With five files and keep 3, the loop unlinks indexes 0 and 1. The
  // subtraction cannot wrap, because the loop ends at the latest when i equals the size.
  std::sort(found.begin(), found.end());
  for (size_t i = 0; found.size() - i > keep; ++i) ::unlink(found[i].c_str());
}

void sidecar_log_writer(fs::path path, std::vector<std::string> headers, std::shared_ptr<detail::LogQueue> q,
                        SidecarLogLimits limits) {
  unique_fd fd = open_append(path);
  if (!fd) {
    q->close_writer();
    return;
  }
  for (auto& h : headers) write_line(fd.get(), h);
  std::string prev;
  while (auto line = q->pop()) {
    std::string_view text = *line;
    // The mark is removed for the comparison only: *line is still written whole, and a repeat is
    // found even when its two copies came over different streams.
    if (text.starts_with("[stderr] ")) text.remove_prefix(9);
    if (repeats_previous(text, prev)) continue;
    struct stat st {};
    // The size is tested before the write, so a file can pass the limit by its last line. If fstat
    // or the rename fails, the line goes to the current file.
    if (::fstat(fd.get(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= limits.rotate_bytes) {
      std::string name = path.filename().string();
      if (!name.empty() && rt::valid_utf8(name) && rename_rotated(path, name)) {
        prune_rotated(path, name, limits.keep_rotated);
        unique_fd fresh = open_append(path);
        if (!fresh) continue;  // this line is lost; the old handle keeps the rotated file
        fd = std::move(fresh);
      }
    }
    write_line(fd.get(), *line);
    prev.assign(text);
  }
}

void pump(int raw, SidecarLog log, bool err) {
  unique_fd fd(raw);
  char buf[8192];
  std::string line;
  auto emit = [&](std::string& l) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    // Checked on the whole line, since one read may end in the middle of a character. An invalid
    // line reaches neither the log nor the console.
    if (rt::valid_utf8(l)) {
      if (err) {
        log.send_line("[stderr] " + l);
        console_line("[sidecar:err] {}", l);
      } else {
        log.send_line(l);
        console_line("[sidecar] {}", l);
      }
    }
    l.clear();
  };
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;  // anything else ends the stream for good (EBADF, EIO)
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      // Without a newline the rest waits in line for the next read: "ab" then "c\nd" emits "abc",
      // and "d" follows after the loop if the stream ends there.
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      emit(line);
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!line.empty()) emit(line);
}

}  // namespace

// Finds a line that repeats prev, the last line written, behind a time stamp: after "ready", both
// "12:34:56 > ready" and "12:34:56.789 > ready" are repeats. Two identical stamped lines are not,
// because prev keeps its own stamp.
bool repeats_previous(std::string_view text, std::string_view prev) {
  if (text.size() < 12) return false;
  size_t prefix = 0;
  if (text[8] == '.') {
    if (text.size() < 15 || !digits_at(text, {0, 1, 3, 4, 6, 7, 9, 10, 11}) || text[2] != ':' || text[5] != ':' ||
        text.substr(12, 3) != " > ")
      return false;
    prefix = 15;
  } else {
    if (!digits_at(text, {0, 1, 3, 4, 6, 7}) || text[2] != ':' || text[5] != ':' || text.substr(8, 3) != " > ")
      return false;
    prefix = 11;
  }
  std::string_view msg = text.substr(prefix);
  std::string_view trimmed = rt::trim_unicode_space(msg);
  if (trimmed.empty()) return false;
  // Only leading space is cut, using where trimmed starts; trailing space stays and counts in the
  // comparison.
  msg.remove_prefix(static_cast<size_t>(trimmed.data() - msg.data()));
  return msg == prev;
}

SidecarLog start_sidecar_log(ThreadSet& threads, const fs::path& path, std::vector<std::string> headers,
                             SidecarLogLimits limits) {
  auto q = std::make_shared<detail::LogQueue>(limits.queue_lines);
  SidecarLog log;
  log.s_ = std::make_shared<detail::LogSender>(q);
  // The thread gets its own copy of q, so q is still valid here if the start fails; closing the
  // writer end then makes push discard lines that nobody would pop.
  if (!threads.start("sidecar-log", [path, headers = std::move(headers), q, limits]() mutable {
        sidecar_log_writer(std::move(path), std::move(headers), std::move(q), limits);
      }))
    q->close_writer();
  return log;
}

void pump_sidecar_stdout(int fd, SidecarLog log) { pump(fd, std::move(log), false); }
void pump_sidecar_stderr(int fd, SidecarLog log) { pump(fd, std::move(log), true); }

}  // namespace dravik
