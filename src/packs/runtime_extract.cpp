/*
 * Unpacks a tar.xz pack into a staging folder, checks it there and swaps it in for the installed
 * pack by renaming. Decoded bytes go from one thread through a short queue to libarchive on the
 * calling thread, which writes the entries; when digests are wanted, a copy of the file bytes goes
 * on to a hashing thread. That thread owns the digest map until it is joined, so the map is read
 * only afterwards. The marker file is written once the checks have passed, and the installed pack
 * is not moved before that.
 */
#include "packs/runtime_extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "packs/runtime_dirs.hpp"
#include "common/io.hpp"
#include "packs/runtime_digest.hpp"
#include "packs/runtime_fs.hpp"

namespace dravik::packs {

namespace {

// ---------------------------------------------------------------------------------------
// The xz stream, decoded on its own thread into a short queue of buffers, so decoding and
// writing files overlap.

class XzFeed {
 public:
  // The descriptor is borrowed. It is read from its current offset on the worker thread and must
  // stay open until the destructor has joined that thread.
  explicit XzFeed(int fd) : fd_(fd) {
    // Started in the body rather than the initializer list, because worker_ is declared before the
    // mutex, the queue and the flags that run() uses; by now they all exist.
    worker_ = std::thread([this] { run(); });
  }
  // May run before the stream has ended: stop_ wakes a worker blocked on a full queue, and run()
  // tests it before each round, so an early return from unpack_tar_xz does not wait for the rest
  // of the archive.
  ~XzFeed() {
    {
      std::lock_guard g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  // The next decoded piece (empty at the end of the stream); nothing on a decoding error.
  std::optional<std::string_view> next() {
    std::unique_lock g(m_);
    // The view from the previous call ends here, since its buffer goes back to the worker to be
    // refilled. A caller must be done with one piece before asking for the next.
    if (current_) {
      free_.push_back(std::move(*current_));
      current_.reset();
      cv_.notify_all();
    }
    cv_.wait(g, [&] { return !full_.empty() || finished_; });
    // Queued pieces go out before the error is looked at. If decoding fails after three good
    // buffers, the caller gets those three and sees the failure on the fourth call; later calls
    // repeat it.
    if (!full_.empty()) {
      current_ = std::move(full_.front());
      full_.pop_front();
      cv_.notify_all();
      return std::string_view(current_->data(), current_->size());
    }
    if (!error_.empty()) return std::nullopt;
    return std::string_view();
  }

  std::string error() {
    std::lock_guard g(m_);
    return error_;
  }

 private:
  static constexpr size_t kIn = 1 << 20;
  static constexpr size_t kOut = 1 << 20;
  // With 1 MiB buffers at most 4 MiB of decoded data waits here, besides the buffer being filled
  // and the one being read.
  static constexpr size_t kQueue = 4;

  void finish(std::string err) {
    // The error and the flag change under one lock, so next() cannot take a failed stream for one
    // that ended normally.
    std::lock_guard g(m_);
    error_ = std::move(err);
    finished_ = true;
    cv_.notify_all();
  }

  // Hands a filled buffer over and returns an empty one; false when asked to stop.
  bool hand_over(std::vector<char>& buf) {
    std::unique_lock g(m_);
    cv_.wait(g, [&] { return stop_ || full_.size() < kQueue; });
    if (stop_) return false;
    full_.push_back(std::move(buf));
    cv_.notify_all();
    // A returned buffer is reused for its allocation. The fresh vector has no size yet; run()
    // gives it one.
    if (!free_.empty()) {
      buf = std::move(free_.back());
      free_.pop_back();
    } else {
      buf = std::vector<char>();
    }
    return true;
  }

  static std::string lzma_text(lzma_ret r) {
    switch (r) {
      case LZMA_FORMAT_ERROR:
        return "xz: the input is not in the .xz format";
      case LZMA_OPTIONS_ERROR:
        return "xz: unsupported compression options";
      case LZMA_DATA_ERROR:
        return "xz: compressed data is corrupt";
      case LZMA_BUF_ERROR:
        return "xz: unexpected end of input";
      case LZMA_MEM_ERROR:
        return "xz: cannot allocate memory";
      case LZMA_MEMLIMIT_ERROR:
        return "xz: memory usage limit reached";
      default:
        return fmt::format("xz: decoder error {}", static_cast<int>(r));
    }
  }

  void run() {
    lzma_stream strm = LZMA_STREAM_INIT;
    // UINT64_MAX sets no memory limit for the decoder. Flags of 0 leave concatenated streams
    // unsupported, so decoding stops at the end of the first stream, which the trailing data test
    // relies on.
    if (lzma_ret r = lzma_stream_decoder(&strm, UINT64_MAX, 0); r != LZMA_OK) return finish(lzma_text(r));
    std::unique_ptr<uint8_t[]> in(new uint8_t[kIn]);
    std::vector<char> out;
    lzma_action action = LZMA_RUN;
    std::string err;
    for (;;) {
      {
        std::lock_guard g(m_);
        if (stop_) break;
      }
      // Refilled only when used up, because next_in points into this buffer and a read overwrites
      // it from the start.
      if (strm.avail_in == 0 && action == LZMA_RUN) {
        auto n = rt::read_some(fd_, std::as_writable_bytes(std::span(in.get(), kIn)));
        if (!n) {
          err = fmt::format("read: {}", io_error_text(n.error().value()));
          break;
        }
        strm.next_in = in.get();
        strm.avail_in = *n;
        // A read of zero bytes is the end of the file. LZMA_FINISH tells the decoder that no more
        // will come, so a cut-off archive ends in LZMA_BUF_ERROR instead of looping for input.
        if (*n == 0) action = LZMA_FINISH;
      }
      // A recycled buffer still has the length it last carried, for example 300 bytes from a short
      // round, and a new one is empty; the decoder is told it has kOut bytes, so that length must
      // exist.
      if (out.size() != kOut) out.resize(kOut);
      strm.next_out = reinterpret_cast<uint8_t*>(out.data());
      strm.avail_out = kOut;
      lzma_ret r = lzma_code(&strm, action);
      size_t produced = kOut - strm.avail_out;
      if (r != LZMA_OK && r != LZMA_STREAM_END) {
        err = lzma_text(r);
        break;
      }
      // A round can use up input without producing bytes. Handing over an empty buffer then would
      // read as the end of the stream in next().
      if (produced > 0) {
        out.resize(produced);
        if (!hand_over(out)) break;
      }
      if (r == LZMA_STREAM_END) {
        // One stream only: anything after it is not part of the archive.
        bool trailing = strm.avail_in > 0;
        if (!trailing) {
          std::byte probe[1];
          auto n = rt::read_some(fd_, probe);
          trailing = n && *n > 0;
        }
        if (trailing) err = "xz: trailing data after the end of the stream";
        break;
      }
    }
    lzma_end(&strm);
    finish(std::move(err));
  }

  int fd_;
  std::thread worker_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::vector<char>> full_;
  std::vector<std::vector<char>> free_;
  // The buffer behind the view last returned by next(), kept apart from free_ so the worker cannot
  // refill it while it is being read.
  std::optional<std::vector<char>> current_;
  bool stop_ = false;
  bool finished_ = false;
  std::string error_;
};

struct ReadCtx {
  XzFeed* feed;
};

// libarchive takes 0 as the end of the input and a negative value as a failure, which fits the
// empty view and the missing one from next(). It also expects the bytes to stay valid until the
// next callback, and current_ holds them that long.
la_ssize_t read_cb(struct archive* a, void* ud, const void** buf) {
  auto* ctx = static_cast<ReadCtx*>(ud);
  auto piece = ctx->feed->next();
  if (!piece) {
    archive_set_error(a, EIO, "%s", ctx->feed->error().c_str());
    return -1;
  }
  *buf = piece->data();
  return static_cast<la_ssize_t>(piece->size());
}

// ---------------------------------------------------------------------------------------
// The digests of the written files, taken on a thread of their own so the writer only
// copies the bytes. The writer's operations reach it in order, in batches.

class DigestLane {
 public:
  // Digests with `sha` when `out` is given.
  DigestLane(WrittenDigests* out, std::optional<Sha256> sha) : out_(out), sha_(std::move(sha)) {
    // Without a map no thread is started, and finish() then returns at once because there is
    // nothing to join.
    if (out_) worker_ = std::thread([this] { run(); });
  }
  ~DigestLane() { finish(); }
  DigestLane(const DigestLane&) = delete;
  DigestLane& operator=(const DigestLane&) = delete;

  bool on() const { return out_ != nullptr; }
  // A new file's bytes follow.
  void begin() { add(Op::Begin); }
  void data(const void* p, size_t n) {
    Op& o = add(Op::Data);
    // An offset is stored, not a pointer, because the byte vector can move as it grows. With 1000
    // bytes already in the batch, a piece of 500 gets a = 1000 and b = 500.
    o.a = cur_.bytes.size();
    o.b = n;
    cur_.bytes.insert(cur_.bytes.end(), static_cast<const char*>(p), static_cast<const char*>(p) + n);
    // Tested after the copy, so a batch can exceed the limit by part of one piece. A file may be
    // split over several batches, since the hash state carries over between them.
    if (cur_.bytes.size() >= kBatchBytes) flush();
  }
  void zeros(uint64_t n) { add(Op::Zeros).a = n; }
  // The file's bytes are complete: its digest goes under the name.
  void keep(const std::string& name) { add(Op::Keep).name = name; }
  void forget(const std::string& name) { add(Op::Forget).name = name; }
  // The name shares the bytes of `from` (a hard link).
  void alias(const std::string& name, const std::string& from) {
    Op& o = add(Op::Alias);
    o.name = name;
    o.from = from;
  }
  // Waits until every operation has been applied.
  void finish() {
    // Makes a second call harmless, as when the destructor follows an explicit finish().
    if (!worker_.joinable()) return;
    flush();
    {
      std::lock_guard g(m_);
      done_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

 private:
  static constexpr size_t kBatchBytes = 4 << 20;
  static constexpr size_t kInFlight = 3;

  struct Op {
    enum Kind : uint8_t { Begin, Data, Zeros, Keep, Forget, Alias } kind;
    uint64_t a = 0, b = 0;
    std::string name, from;
  };
  struct Batch {
    std::vector<Op> ops;
    std::vector<char> bytes;
  };

  // The reference holds only until the next add() or flush(), either of which can move or hand off
  // the vector.
  Op& add(Op::Kind k) {
    cur_.ops.push_back(Op{k});
    return cur_.ops.back();
  }

  void flush() {
    if (cur_.ops.empty()) return;
    std::unique_lock g(m_);
    // The writer waits here when hashing falls behind, so that no more than three batches pile up.
    cv_.wait(g, [&] { return full_.size() < kInFlight; });
    full_.push_back(std::move(cur_));
    cv_.notify_all();
    if (!spare_.empty()) {
      cur_ = std::move(spare_.back());
      spare_.pop_back();
    } else {
      cur_ = Batch{};
    }
    // Clearing keeps the capacity of a recycled batch, so its buffers need not grow again.
    cur_.ops.clear();
    cur_.bytes.clear();
  }

  void run() {
    // Relies on the constructor having been given a hasher together with the map.
    Sha256& sha = *sha_;
    for (;;) {
      Batch b;
      {
        std::unique_lock g(m_);
        cv_.wait(g, [&] { return !full_.empty() || done_; });
        // done_ ends the thread only when the queue is empty, so batches queued before finish()
        // are still applied.
        if (full_.empty()) return;
        b = std::move(full_.front());
        full_.pop_front();
        cv_.notify_all();
      }
      // Applied without holding the lock, so the writer can queue further batches during the
      // hashing.
      for (const Op& o : b.ops) {
        switch (o.kind) {
          case Op::Begin:
            // Also discards the state of a file that was begun but never kept, as happens when its
            // digest became unknown halfway.
            sha.reset();
            break;
          case Op::Data:
            sha.update(b.bytes.data() + o.a, o.b);
            break;
          case Op::Zeros:
            sha.update_zeros(o.a);
            break;
          case Op::Keep:
            (*out_)[o.name] = sha.hex();
            break;
          case Op::Forget:
            out_->erase(o.name);
            break;
          case Op::Alias:
            // Looks up the source's digest as it stands at this point in the order of operations.
            // When the source has none, a digest left from an earlier entry under the new name is
            // dropped too, as it would describe replaced bytes.
            if (auto it = out_->find(o.from); it != out_->end()) {
              std::string d = it->second;
              (*out_)[o.name] = std::move(d);
            } else {
              out_->erase(o.name);
            }
            break;
        }
      }
      std::lock_guard g(m_);
      if (spare_.size() < kInFlight) spare_.push_back(std::move(b));
    }
  }

  WrittenDigests* out_;
  std::optional<Sha256> sha_;
  Batch cur_;
  std::thread worker_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Batch> full_;
  std::vector<Batch> spare_;
  bool done_ = false;
};

// ---------------------------------------------------------------------------------------
// The writer: puts entries below the staging folder without ever following a link.

// The process's file mode mask, read without changing it (umask(2) would, for every
// thread); all bits when it cannot be read, so every mode is then set explicitly.
mode_t process_umask() {
  UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd) return 0777;
  auto text = rt::read_to_end(fd.get());
  if (!text) return 0777;
  auto at = text->find("\nUmask:");
  if (at == std::string::npos) return 0777;
  // The offset of 8 passes the newline, the six characters of "Umask:" and the tab. The text 0022
  // read in base 8 gives 022.
  unsigned long v = std::strtoul(text->c_str() + at + 8, nullptr, 8);
  return static_cast<mode_t>(v & 0777);
}

// Splits at slashes and drops empty and "." parts, so "./a//b/" gives a, b and "/a" gives just a,
// which then counts from the root. A ".." stays in the list and sets the flag; the caller must act
// on it.
std::vector<std::string> split_name(std::string_view raw, bool& has_dotdot) {
  std::vector<std::string> parts;
  has_dotdot = false;
  size_t i = 0;
  while (i <= raw.size()) {
    size_t j = raw.find('/', i);
    if (j == std::string_view::npos) j = raw.size();
    std::string_view c = raw.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") has_dotdot = true;
    parts.emplace_back(c);
  }
  return parts;
}

// The first n parts with slashes between them; n must not exceed the number of parts.
std::string join(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t k = 0; k < n; ++k) {
    if (k) out.push_back('/');
    out += parts[k];
  }
  return out;
}

class SafeWriter {
 public:
  // `digests`, when on, takes the digest of every regular file from the bytes as they are
  // written (see WrittenDigests).
  SafeWriter(int root, DigestLane& digests) : root_(root), digests_(digests), umask_(process_umask()) {}

  std::expected<void, std::string> entry(struct archive* a, struct archive_entry* e) {
    const char* raw = archive_entry_pathname(e);
    if (!raw) raw = archive_entry_pathname_utf8(e);
    if (!raw) return std::unexpected(std::string("an entry name cannot be read"));
    bool dotdot = false;
    auto parts = split_name(raw, dotdot);
    if (dotdot || parts.empty()) return {};  // outside names are skipped; the root exists
    // The normalized name, without "./" or doubled slashes. It is also the key of the digest, so
    // two spellings of one path share an entry.
    std::string display = join(parts, parts.size());

    const char* hard = archive_entry_hardlink(e);
    mode_t type = archive_entry_filetype(e);
    if (!hard && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) return {};  // devices, FIFOs, sockets

    // Creates missing parents, since an archive may list a file before its folder or never list
    // the folder at all.
    auto parent = open_parent(parts, parts.size() - 1, true);
    if (!parent) return std::unexpected(fmt::format("{}: {}", display, parent.error()));
    // Borrowed from the cache (or the root): another open_parent() call may close it, which is why
    // hard_link() duplicates it first.
    int pfd = *parent;
    const std::string& name = parts.back();

    if (hard) return hard_link(pfd, name, hard, display);
    if (type == AE_IFDIR) return directory(pfd, name, parts, e, display);
    if (type == AE_IFLNK) return symlink(pfd, name, parts.size() - 1, e, display);
    return regular(a, e, pfd, name, display);
  }

  // Folder times last, once nothing more is written into them.
  void finish() {
    for (const auto& d : dir_times_) {
      bool dd = false;
      auto parts = split_name(d.rel, dd);
      // Looked up again by path, without creating anything. A folder that can no longer be opened
      // is passed over, not treated as a failure.
      auto fd = open_parent(parts, parts.size(), false);
      if (!fd) continue;
      struct timespec ts[2] = {d.mtime, d.mtime};
      ::futimens(*fd, ts);
    }
  }

 private:
  // Holds a path instead of a descriptor, so the number of open files does not grow with the
  // number of folders.
  struct DirTime {
    std::string rel;
    struct timespec mtime;
  };

  // Opens parts[0..n) below the root, each step without following a link; creates missing
  // folders when asked. The descriptor stays owned by the writer.
  std::expected<int, std::string> open_parent(const std::vector<std::string>& parts, size_t n, bool create) {
    if (n == 0) return root_;
    std::string rel = join(parts, n);
    // Entries of one folder usually follow each other, so this saves the walk from the root. The
    // writer never removes a folder, so its own work does not make the cached descriptor stale.
    if (cached_ && rel == cached_rel_) return cached_.get();
    int at = root_;
    size_t start = 0;
    UniqueFd cur;
    if (cached_ && rel.starts_with(cached_rel_ + "/")) {
      // The slashes plus one give the number of parts already open: with "a/b" cached and "a/b/c"
      // wanted, start is 2 and only c is opened. The added slash in the test keeps "a/bc" from
      // matching "a/b".
      start = std::count(cached_rel_.begin(), cached_rel_.end(), '/') + 1;
      // A duplicate, so the cached descriptor survives if a later step fails.
      cur.reset(::dup(cached_.get()));
      if (!cur) return std::unexpected(io_error_text(errno));
      at = cur.get();
    }
    for (size_t k = start; k < n; ++k) {
      const char* c = parts[k].c_str();
      int fd = ::openat(at, c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT && create) {
        // EEXIST is let through because the open below decides whether what is there is a real
        // folder.
        if (::mkdirat(at, c, 0755) != 0 && errno != EEXIST) return std::unexpected(io_error_text(errno));
        fd = ::openat(at, c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        int e = errno;
        // A link under this name can show up as either error when O_NOFOLLOW and O_DIRECTORY are
        // combined.
        if (e == ELOOP || e == ENOTDIR)
          return std::unexpected(fmt::format("parent folder \"{}\" is a link or not a folder", join(parts, k + 1)));
        return std::unexpected(io_error_text(e));
      }
      cur.reset(fd);
      at = fd;
    }
    cached_ = std::move(cur);
    cached_rel_ = std::move(rel);
    return cached_.get();
  }

  // Makes room for a new non-folder entry: an existing file or link under the name is
  // removed (never written through); an existing folder is an error.
  std::expected<void, std::string> clear_name(int pfd, const std::string& name, const std::string& display) {
    struct stat st;
    if (::fstatat(pfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(fmt::format("{}: {}", display, io_error_text(errno)));
    }
    if (S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{}: a folder is in the way", display));
    // Only the name goes away. Other hard links to the same file keep their bytes, which
    // truncating it in place would destroy.
    if (::unlinkat(pfd, name.c_str(), 0) != 0 && errno != ENOENT)
      return std::unexpected(fmt::format("{}: {}", display, io_error_text(errno)));
    return {};
  }

  // For an entry without a time, UTIME_OMIT in the nanoseconds makes the kernel leave the file's
  // time alone and ignore the seconds.
  static struct timespec entry_mtime(struct archive_entry* e) {
    struct timespec ts;
    ts.tv_sec = archive_entry_mtime(e);
    ts.tv_nsec = archive_entry_mtime_is_set(e) ? archive_entry_mtime_nsec(e) : 0;
    if (!archive_entry_mtime_is_set(e)) ts.tv_nsec = UTIME_OMIT;
    return ts;
  }

  std::expected<void, std::string> directory(int pfd, const std::string& name, const std::vector<std::string>& parts,
                                             struct archive_entry* e, const std::string& display) {
    if (::mkdirat(pfd, name.c_str(), 0755) != 0) {
      if (errno != EEXIST) return std::unexpected(fmt::format("{}: {}", display, io_error_text(errno)));
      struct stat st;
      if (::fstatat(pfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(fmt::format("{}: {}", display, io_error_text(errno)));
      // An existing folder is kept with its contents. Anything else under the name is replaced,
      // including a link that points to a folder, because the stat above does not follow it.
      if (!S_ISDIR(st.st_mode)) {
        if (auto r = clear_name(pfd, name, display); !r) return r;
        if (::mkdirat(pfd, name.c_str(), 0755) != 0)
          return std::unexpected(fmt::format("{}: {}", display, io_error_text(errno)));
      }
    }
    // A file written earlier under this name may have left a digest.
    forget(display);
    dir_times_.push_back({join(parts, parts.size()), entry_mtime(e)});
    return {};
  }

  std::expected<void, std::string> regular(struct archive* a, struct archive_entry* e, int pfd, const std::string& name,
                                           const std::string& display) {
    // Only the execute bits of the archive's mode count: 0700 becomes 0755 and 0600 becomes 0644,
    // and set-user-ID bits are dropped.
    mode_t mode = (archive_entry_perm(e) & 0111) ? 0755 : 0644;
    // O_EXCL makes the open fail on an existing name, link or file, so the bytes always go into a
    // new file.
    int fd = ::openat(pfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) {
      if (auto r = clear_name(pfd, name, display); !r) return r;
      fd = ::openat(pfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    if (fd < 0) return std::unexpected(fmt::format("{}: {}", display, io_error_text(errno)));
    UniqueFd out(fd);
    // The digest follows the file's bytes: holes left by out-of-order pieces are zeros;
    // a piece that goes back over written bytes makes the digest unknown.
    bool digest = digests_.on();
    if (digest) digests_.begin();
    int64_t pos = 0;  // the end of the bytes written so far
    int64_t cur = 0;  // the descriptor's offset
    for (;;) {
      const void* buf;
      size_t size;
      la_int64_t off;
      int r = archive_read_data_block(a, &buf, &size, &off);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(std::string(archive_error_string(a)));
      if (size == 0) continue;
      // Seeks only when a piece does not start where the last one ended. Skipping forward leaves a
      // hole that reads as zeros.
      if (off != cur && ::lseek(fd, off, SEEK_SET) < 0)
        return std::unexpected(fmt::format("{}: {}", display, io_error_text(errno)));
      if (auto ec = rt::write_all(fd, std::span(static_cast<const std::byte*>(buf), size)))
        return std::unexpected(fmt::format("{}: {}", display, io_error_text(ec.value())));
      if (digest) {
        if (off < pos) {
          digest = false;
        } else {
          // If 4096 bytes are written and the next piece starts at 12288, 8192 zeros are hashed
          // first, just as a reader of the file would see them.
          if (off > pos) digests_.zeros(static_cast<uint64_t>(off - pos));
          digests_.data(buf, size);
        }
      }
      cur = off + static_cast<int64_t>(size);
      pos = std::max(pos, cur);
    }
    // A sparse file can end in a hole that no piece covers. Extending it to the recorded size adds
    // that tail, and the digest gets the same number of zeros below.
    int64_t want = archive_entry_size_is_set(e) ? archive_entry_size(e) : pos;
    if (want > pos && ::ftruncate(fd, want) != 0)
      return std::unexpected(fmt::format("{}: {}", display, io_error_text(errno)));
    // With a mask of 022 neither mode loses a bit and the call is skipped; with 077, 0755 loses
    // 055 and must be set again.
    if (mode & umask_) ::fchmod(fd, mode);  // exactly 0755 or 0644, whatever the umask
    // Set after the last write, which would otherwise move the modification time to now.
    struct timespec ts[2] = {{0, UTIME_OMIT}, entry_mtime(e)};
    ::futimens(fd, ts);
    // Released first so that UniqueFd does not close it a second time; the result is checked
    // because a write error may only surface on close.
    if (::close(out.release()) != 0) return std::unexpected(fmt::format("{}: {}", display, io_error_text(errno)));
    if (digest) {
      if (want > pos) digests_.zeros(static_cast<uint64_t>(want - pos));
      digests_.keep(display);
    } else {
      forget(display);
    }
    return {};
  }

  std::expected<void, std::string> symlink(int pfd, const std::string& name, size_t depth, struct archive_entry* e,
                                           const std::string& display) {
    const char* target = archive_entry_symlink(e);
    if (!target) target = archive_entry_symlink_utf8(e);
    if (!target || !*target) return std::unexpected(fmt::format("{}: a link without a target", display));
    std::string_view t(target);
    // The target, read from the link's own folder, must stay inside the staging folder.
    bool escapes = t.front() == '/';
    // Counts folders below the root. For a link in "lib" the level starts at 1: "../share/x" goes
    // 0, 1, 2 and passes, while "../../x" reaches -1 at the second ".." and is refused.
    long level = static_cast<long>(depth);
    size_t i = 0;
    while (!escapes && i <= t.size()) {
      size_t j = t.find('/', i);
      if (j == std::string_view::npos) j = t.size();
      std::string_view c = t.substr(i, j - i);
      i = j + 1;
      if (c.empty() || c == ".") continue;
      level += c == ".." ? -1 : 1;
      if (level < 0) escapes = true;
    }
    if (escapes) return std::unexpected(fmt::format("{}: link target \"{}\" leaves the unpack folder", display, t));
    if (::symlinkat(target, pfd, name.c_str()) != 0) {
      if (errno != EEXIST) return std::unexpected(fmt::format("{}: {}", display, io_error_text(errno)));
      if (auto r = clear_name(pfd, name, display); !r) return r;
      if (::symlinkat(target, pfd, name.c_str()) != 0)
        return std::unexpected(fmt::format("{}: {}", display, io_error_text(errno)));
    }
    // The link replaces whatever had this name, so a digest from an earlier plain file must not
    // stay.
    forget(display);
    struct timespec ts[2] = {{0, UTIME_OMIT}, entry_mtime(e)};
    ::utimensat(pfd, name.c_str(), ts, AT_SYMLINK_NOFOLLOW);
    return {};
  }

  std::expected<void, std::string> hard_link(int pfd, const std::string& name, const char* target,
                                             const std::string& display) {
    bool dotdot = false;
    auto tparts = split_name(target, dotdot);
    if (dotdot || tparts.empty())
      return std::unexpected(fmt::format("{}: hard link target \"{}\" leaves the unpack folder", display, target));
    // The new name's folder stays open by its own descriptor while the target's is looked up.
    UniqueFd keep(::dup(pfd));
    if (!keep) return std::unexpected(io_error_text(errno));
    // Nothing is created here: the target has to be unpacked already, so a missing folder on its
    // path is an error.
    auto tp = open_parent(tparts, tparts.size() - 1, false);
    if (!tp) return std::unexpected(fmt::format("{}: hard link target \"{}\": {}", display, target, tp.error()));
    int tfd = *tp;
    const std::string& tname = tparts.back();
    // With flags of 0 a target that is itself a symbolic link is linked as such, not followed.
    if (::linkat(tfd, tname.c_str(), keep.get(), name.c_str(), 0) != 0) {
      if (errno != EEXIST)
        return std::unexpected(fmt::format("{}: hard link to \"{}\": {}", display, target, io_error_text(errno)));
      if (auto r = clear_name(keep.get(), name, display); !r) return r;
      if (::linkat(tfd, tname.c_str(), keep.get(), name.c_str(), 0) != 0)
        return std::unexpected(fmt::format("{}: hard link to \"{}\": {}", display, target, io_error_text(errno)));
    }
    // The new name shares the target's bytes.
    if (digests_.on()) digests_.alias(display, join(tparts, tparts.size()));
    return {};
  }

  void forget(const std::string& display) {
    if (digests_.on()) digests_.forget(display);
  }

  // Borrowed from unpack_tar_xz, which closes it after the writer is gone.
  int root_;
  DigestLane& digests_;
  mode_t umask_;  // the bits a new file loses: only then is its mode set again
  // The folder opened last and its path below the root, always changed together. The root itself
  // is never cached, since open_parent() returns it early.
  UniqueFd cached_;
  std::string cached_rel_;
  std::vector<DirTime> dir_times_;
};

}  // namespace

// dest must already exist. On failure it is left partly filled, for the caller to remove, and
// `written` is complete only on success.
std::expected<void, std::string> unpack_tar_xz(int archive_fd, const fs::path& dest, WrittenDigests* written) {
  UniqueFd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(io_error_text(errno));
  // Declared before the archive object so that it is destroyed after it, as the read callback
  // reaches the feed through ctx.
  XzFeed feed(archive_fd);
  ReadCtx ctx{&feed};
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  // Tar is the only format enabled, and no decompression filter is, because the feed already
  // delivers decoded bytes.
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), &ctx, nullptr, &read_cb, nullptr) != ARCHIVE_OK)
    return std::unexpected(std::string(archive_error_string(a.get())));
  std::optional<Sha256> sha;
  if (written) {
    auto h = Sha256::open();
    if (!h) return std::unexpected(std::move(h.error().text));
    sha.emplace(std::move(*h));
  }
  DigestLane digests(written, std::move(sha));
  SafeWriter writer(root.get(), digests);
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      const char* msg = archive_error_string(a.get());
      return std::unexpected(std::string(msg ? msg : "tar: unreadable entry"));
    }
    if (auto w = writer.entry(a.get(), e); !w) return w;
  }
  // Read the xz stream to its end, so a damaged or extended tail is noticed too.
  for (;;) {
    // Takes over the feed directly, which recycles the buffer libarchive was last given, so the
    // archive must not be read from here on. An error found at the end of the stream arrives only
    // after the queued pieces.
    auto piece = feed.next();
    if (!piece) return std::unexpected(feed.error());
    if (piece->empty()) break;
  }
  writer.finish();
  // Joins the hashing thread, so the caller can read the finished map without a lock.
  digests.finish();
  return {};
}

std::expected<void, std::string> extract_pack(const fs::path& rd, const PackSpec& spec, const fs::path& archive,
                                              const ProgressSink& sink) {
  if (sink) sink(RuntimeProgress{fmt::format("正在解压运行环境({})…", spec.kind), "", "extract", "", 0, 0});
  // Placed in the runtime folder beside the target, so that putting it into use is a rename and
  // not a copy. The process id keeps two processes apart; a leftover under the same id is removed
  // below.
  fs::path staging = rd / fmt::format(".tmp-{}-{}", spec.kind, ::getpid());
  struct stat st;
  if (::lstat(staging.c_str(), &st) == 0) {
    if (auto r = remove_tree(staging); !r)
      return std::unexpected(fmt::format("清理临时目录失败 {}: {}", staging.string(), r.error()));
  }
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(fmt::format("创建临时目录失败 {}: {}", staging.string(), io_error_text(ec)));

  // The listed files are checked against the digests taken while they were written; a
  // listed file the unpacking did not write as a plain file is read back.
  WrittenDigests written;
  {
    UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      int e = errno;
      (void)remove_tree(staging);
      return std::unexpected(fmt::format("打开运行时包失败: {}", io_error_text(e)));
    }
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // Without listed checks the null pointer switches hashing off altogether.
    if (auto r = unpack_tar_xz(fd.get(), staging, spec.checks ? &written : nullptr); !r) {
      (void)remove_tree(staging);
      return std::unexpected(fmt::format("解压运行时包失败: {}", r.error()));
    }
  }

  // The marker is the shell's to write: an archive entry under its name (a file, or a link
  // that would make the marker overwrite another file) is refused.
  if (::lstat((staging / ".ready").c_str(), &st) == 0) {
    (void)remove_tree(staging);
    return std::unexpected(std::string("解压运行时包失败: 运行时包含有保留的标记文件 .ready"));
  }
  // Either failure discards only the staging folder; the installed pack has not been touched yet.
  if (!pack_files_present(staging, spec.kind) || !verify_pack_checks(staging, spec.checks, &written)) {
    (void)remove_tree(staging);
    return std::unexpected(fmt::format("运行时包入口校验失败({} 缺少必需文件),已放弃启用,旧版本保持可用", spec.kind));
  }
  // The next start reads only the files that changed since this check. The staging
  // folder is this process's own, so what was checked as it was written is what is recorded.
  (void)record_pack_identity(staging, spec);
  // The last file written before the swap, so the marker comes into place together with contents
  // that have passed the checks.
  if (int e = write_new_file(staging / ".ready", spec.marker))
    return std::unexpected(fmt::format("写入运行时标记失败: {}", io_error_text(e)));

  fs::path target = rd / spec.dir;
  fs::path backup = rd / fmt::format(".backup-{}", spec.dir);
  if (::lstat(backup.c_str(), &st) == 0) (void)remove_tree(backup);
  bool moved_old = false;
  // On a first install there is nothing to move aside, moved_old stays false and there is nothing
  // to roll back to.
  if (::lstat(target.c_str(), &st) == 0) {
    if (int e = rename_noreplace(target, backup))
      return std::unexpected(
          fmt::format("备份旧运行时失败 {}→{}: {}", target.string(), backup.string(), io_error_text(e)));
    moved_old = true;
  }
  // Between the two renames no pack is at the target path. When this one succeeds, the replaced
  // pack is still under the backup name on return.
  if (int e = rename_noreplace(staging, target)) {
    std::string err = io_error_text(e);
    if (!moved_old)
      return std::unexpected(fmt::format("启用新运行时失败 {}: {}（旧版本已恢复）", target.string(), err));
    (void)remove_tree(target);
    // Puts the old pack back under its name, after clearing whatever occupies it. If this fails as
    // well, the message carries both errors.
    if (int e2 = rename_noreplace(backup, target))
      return std::unexpected(fmt::format("启用新运行时失败 {}: {};回滚旧版本也失败 {}——请重新安装运行时",
                                         target.string(), err, io_error_text(e2)));
    return std::unexpected(fmt::format("启用新运行时失败 {}: {}（旧版本已恢复）", target.string(), err));
  }
  ::unlink(archive.c_str());
  // Each failure above returns before the unlink, so the archive file is removed only after a
  // completed swap.
  return {};
}

}  // namespace dravik::packs
