/*
 * Checks a pack's listed files against their SHA-256 digests and keeps an identity record, so that
 * unchanged files need only a stat next time. check_pack_files tries the record first; if it can't
 * vouch for every file, it digests them through parallel_all and file_digest and, when all match,
 * writes a new record. record_pack_identity writes one from stats alone. Both call
 * IdentityRecordWriter::begin before they look at the files they record, because the record's
 * start time decides which later changes are noticed. The helper settings under g_helpers_lock are
 * the only mutable globals.
 */
#include "packs/runtime_digest.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "common/io.hpp"
#include "packs/runtime_manifest.hpp"

namespace dravik::packs {

// ---------------------------------------------------------------------------------------
// Helpers of the many-file walks

namespace {

std::mutex g_helpers_lock;
HelperPost g_post;
unsigned g_helpers = 0;

// Below this many items a walk runs on the calling thread alone.
constexpr size_t kAloneBelow = 8;

// One walk's state, held by shared_ptr because a posted job may run long after parallel_all has
// returned. `fn` points at the caller's function, so only the caller or a helper counted in
// `active` may use it; `m` guards `active` and `closed`.
struct Walk {
  size_t n = 0;
  const std::function<bool(size_t, PieceBuffer&)>* fn = nullptr;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex m;
  std::condition_variable cv;
  unsigned active = 0;
  bool closed = false;  // the caller has finished: late helpers do nothing

  // Each thread claims the next index until they run out or a call fails; calls already running
  // still finish. Relaxed order is enough, because a helper's results reach the caller through `m`
  // when it leaves the walk.
  void work() {
    PieceBuffer buf;
    while (!failed.load(std::memory_order_relaxed)) {
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      if (!(*fn)(i, buf)) failed.store(true, std::memory_order_relaxed);
    }
  }
};

void help(const std::shared_ptr<Walk>& w) {
  {
    std::lock_guard g(w->m);
    // Check and count happen under one lock: either the caller sees this helper and waits for it,
    // or the helper sees `closed` and never touches `fn`, which may be gone by then.
    if (w->closed) return;
    ++w->active;
  }
  w->work();
  std::lock_guard g(w->m);
  if (--w->active == 0) w->cv.notify_all();
}

}  // namespace

PieceBuffer::~PieceBuffer() {
  if (p_) ::munmap(p_, kDigestPiece);
}

unsigned char* PieceBuffer::get() {
  if (!p_) {
    void* p = ::mmap(nullptr, kDigestPiece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    p_ = p;
  }
  return static_cast<unsigned char*>(p_);
}

// Affects walks started later; one under way has its own copy. An empty `post` makes walks start
// their own threads, while a set `post` with zero helpers keeps them on the calling thread.
void set_digest_helpers(HelperPost post, unsigned helpers) {
  std::lock_guard g(g_helpers_lock);
  g_post = std::move(post);
  g_helpers = helpers;
}

void reset_digest_helpers() { set_digest_helpers({}, 0); }

bool parallel_all(size_t n, const std::function<bool(size_t, PieceBuffer&)>& fn) {
  if (n == 0) return true;
  auto w = std::make_shared<Walk>();
  w->n = n;
  w->fn = &fn;
  HelperPost post;
  unsigned helpers = 0;
  {
    std::lock_guard g(g_helpers_lock);
    post = g_post;
    helpers = g_helpers;
  }
  std::vector<std::thread> own;
  if (n >= kAloneBelow) {
    if (post) {
      for (unsigned k = 0; k < helpers && k + 1 < n; ++k) post([w] { help(w); });
    } else {
      // hardware_concurrency may return 0, which the clamp turns into 1 (no extra thread); 16
      // cores become 8, so 7 threads plus the caller.
      unsigned hw = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
      for (unsigned k = 0; k + 1 < hw && k + 1 < n; ++k) own.emplace_back([w] { help(w); });
    }
  }
  w->work();
  {
    std::unique_lock g(w->m);
    // Jobs that haven't started by now will do nothing, so the wait covers just the helpers inside
    // work(), and a pool that is slow to run its jobs can't hold up the return.
    w->closed = true;
    w->cv.wait(g, [&] { return w->active == 0; });
  }
  for (auto& t : own) t.join();
  return !w->failed.load();
}

// ---------------------------------------------------------------------------------------
// SHA-256

std::expected<Sha256, rt::LibraryError> Sha256::open(CryptoRef crypto) {
  if (!crypto) {
    auto c = CryptoLibrary::load();
    if (!c) return std::unexpected(std::move(c.error()));
    crypto = std::move(*c);
  }
  EVP_MD_CTX* ctx = crypto->EVP_MD_CTX_new();
  if (!ctx) return std::unexpected(rt::LibraryError{fmt::format("SHA-256: {}", crypto->error_text())});
  Sha256 h(std::move(crypto), ctx);
  h.reset();
  return h;
}

Sha256::Sha256(Sha256&& o) noexcept : crypto_(std::move(o.crypto_)), ctx_(std::exchange(o.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& o) noexcept {
  if (this != &o) {
    // The old context is freed through the old library handle, so this must come before crypto_ is
    // replaced.
    if (ctx_) crypto_->EVP_MD_CTX_free(ctx_);
    crypto_ = std::move(o.crypto_);
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}

Sha256::~Sha256() {
  if (ctx_) crypto_->EVP_MD_CTX_free(ctx_);
}

void Sha256::reset() { crypto_->EVP_DigestInit_ex(ctx_, crypto_->sha256, nullptr); }

void Sha256::update(const void* p, size_t n) {
  if (n) crypto_->EVP_DigestUpdate(ctx_, p, n);
}

void Sha256::update_zeros(uint64_t n) {
  static const unsigned char zeros[64 * 1024] = {};
  while (n > 0) {
    // Feeds the zeros in blocks of up to 64 KiB: 150000 bytes go in as 65536, 65536 and 18928.
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, sizeof zeros));
    crypto_->EVP_DigestUpdate(ctx_, zeros, k);
    n -= k;
  }
}

std::string Sha256::hex() {
  unsigned char md[32];
  unsigned int len = 0;
  crypto_->EVP_DigestFinal_ex(ctx_, md, &len);
  return sha256_hex(md);
}

std::expected<std::string, FileDigestError> file_digest(const fs::path& file, unsigned char* buf,
                                                        const CryptoRef& crypto, struct stat* opened) {
  // No access-time update: the check reads every file of a pack at every start.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
  // Linux allows O_NOATIME only to the file's owner or a privileged process and answers EPERM to
  // others, so the open is repeated without it.
  if (fd < 0 && errno == EPERM) fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileDigestError{true, errno});
  rt::unique_fd own(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(FileDigestError{false, errno});
  // Taken from the open descriptor before the first read, so a change made during the reading
  // differs from this identity at a later check.
  if (opened) *opened = st;
  if (st.st_size > static_cast<off_t>(kDigestPiece)) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto h = Sha256::open(crypto);
  if (!h) return std::unexpected(FileDigestError{false, ENOMEM});
  for (;;) {
    auto n = rt::read_some(fd, std::as_writable_bytes(std::span(buf, kDigestPiece)));
    if (!n) return std::unexpected(FileDigestError{false, n.error().value()});
    if (*n == 0) break;
    h->update(buf, *n);
  }
  return h->hex();
}

// ---------------------------------------------------------------------------------------
// Identity record

namespace {

constexpr std::string_view kRecordHead = "dravik-pack-identity 1\n";
// A record larger than this is not one of ours (about 70 bytes a file).
constexpr off_t kRecordMaxBytes = 256 << 20;

int64_t ns_of(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

namespace {

std::string digest_of(std::string_view bytes) { return sha256_text(bytes); }

// The spec's listed files, checked as the full check checks them: a path or digest that
// breaks the rules fails the pack.
struct Listed {
  fs::path file;
  std::string want;
};
// Keeps the order of `checks`, because index i later ties a listed file to its entry in the
// record. `*lists_record` is only ever set, so the caller must clear it first.
std::optional<std::vector<Listed>> listed_files(const fs::path& dir, const PackChecks& checks, bool* lists_record) {
  std::vector<Listed> out;
  out.reserve(checks.size());
  for (const auto& [path, digest] : checks) {
    auto rel = normalized_check_path(path);
    if (!rel) return std::nullopt;
    auto want = expected_digest(digest);
    if (!want) return std::nullopt;
    // A pack that lists the record's own name can't have a record: writing one would replace a
    // file whose digest is checked.
    if (*rel == kIdentityRecordName) *lists_record = true;
    out.push_back(Listed{dir / *rel, std::move(*want)});
  }
  return out;
}

// Parses a whole decimal number that ends at `end` or at a single space.
template <class T>
bool take_number(std::string_view& s, T& v, char sep) {
  // The digits must be followed by `sep`, which is consumed too: from "12 34" with a space as
  // `sep`, v becomes 12 and s "34". An empty number, or one too large for T, is refused and s
  // stays as it was.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data() || p == s.data() + s.size() || *p != sep) return false;
  s.remove_prefix(static_cast<size_t>(p - s.data()) + 1);
  return true;
}

bool take_word(std::string_view& s, std::string_view word) {
  if (!s.starts_with(word)) return false;
  s.remove_prefix(word.size());
  return true;
}

bool take_hex64(std::string_view& s, std::string& out) {
  if (s.size() < 65 || s[64] != '\n') return false;
  for (char c : s.substr(0, 64))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  out.assign(s.substr(0, 64));
  s.remove_prefix(65);
  return true;
}

struct ReadRecord {
  IdentityRecord record;
  dev_t dev = 0;  // the device the record lives on
};

std::optional<ReadRecord> read_record(const fs::path& dir) {
  rt::unique_fd fd(::open((dir / kIdentityRecordName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOATIME));
  if (!fd && errno == EPERM) fd.reset(::open((dir / kIdentityRecordName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kRecordMaxBytes) return std::nullopt;
  auto text = rt::read_to_end(fd.get());
  if (!text) return std::nullopt;
  auto rec = parse_identity_record(*text);
  if (!rec) return std::nullopt;
  return ReadRecord{std::move(*rec), st.st_dev};
}

// The most a record writer waits for the clock to pass the files it records.
constexpr auto kSettleBound = std::chrono::milliseconds(1500);

}  // namespace

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

std::string pack_spec_digest(const PackSpec& spec) {
  // Every field as its length and bytes, so no two specs share a text.
  std::string text = "dravik-pack-spec 1\n";
  // "ab" is stored as 2:ab, so the fields "ab", "c" and "a", "bc" give different texts.
  auto field = [&](std::string_view v) { fmt::format_to(std::back_inserter(text), "{}:{}\n", v.size(), v); };
  field(spec.kind);
  field(spec.dir);
  field(spec.file);
  field(spec.marker);
  // The sign tells a missing digest (-) from one that is present but empty (+).
  field(spec.sha256 ? "+" + *spec.sha256 : "-");
  if (spec.checks) {
    field(fmt::format("{}", spec.checks->size()));
    for (const auto& [path, digest] : *spec.checks) {
      field(path);
      field(digest);
    }
  } else {
    field("-");
  }
  return digest_of(text);
}

std::string identity_record_text(const IdentityRecord& r) {
  std::string text(kRecordHead);
  text.reserve(text.size() + 200 + r.files.size() * 72);
  auto out = std::back_inserter(text);
  fmt::format_to(out, "spec {}\nbegun {}\nfiles {}\n", r.spec, r.begun_ns, r.files.size());
  for (const auto& f : r.files) fmt::format_to(out, "{} {} {} {} {}\n", f.dev, f.ino, f.size, f.mtime_ns, f.ctime_ns);
  std::string sum = digest_of(text);
  text += "sum ";
  text += sum;
  text += '\n';
  return text;
}

std::optional<IdentityRecord> parse_identity_record(std::string_view text) {
  // The last line is the digest of everything before it.
  constexpr size_t kSumLine = 4 + 64 + 1;
  if (text.size() < kRecordHead.size() + kSumLine) return std::nullopt;
  // The sum line has a fixed length (4 + 64 + 1 = 69 bytes), so the body is found by counting back
  // from the end. A cut or altered text fails the sum before a field is parsed.
  std::string_view body = text.substr(0, text.size() - kSumLine);
  std::string_view tail = text.substr(body.size());
  std::string sum;
  if (!take_word(tail, "sum ") || !take_hex64(tail, sum) || !tail.empty() || sum != digest_of(body))
    return std::nullopt;

  IdentityRecord r;
  std::string_view s = body;
  uint64_t n = 0;
  if (!take_word(s, kRecordHead) || !take_word(s, "spec ") || !take_hex64(s, r.spec) || !take_word(s, "begun ") ||
      !take_number(s, r.begun_ns, '\n') || !take_word(s, "files ") || !take_number(s, n, '\n'))
    return std::nullopt;
  // Each file takes at least ten bytes: a count beyond that is a lie.
  if (n > s.size() / 10) return std::nullopt;
  // The count is bounded first because this allocates for it up front: 720 bytes of remaining text
  // allow at most 72 files.
  r.files.resize(n);
  for (auto& f : r.files) {
    if (!take_number(s, f.dev, ' ') || !take_number(s, f.ino, ' ') || !take_number(s, f.size, ' ') ||
        !take_number(s, f.mtime_ns, ' ') || !take_number(s, f.ctime_ns, '\n'))
      return std::nullopt;
  }
  if (!s.empty()) return std::nullopt;
  return r;
}

namespace {

// Removes the temporary record files that a process which no longer runs left behind.
void remove_stale_record_files(const fs::path& pack_dir) {
  const std::string prefix = fmt::format("{}.tmp-", kIdentityRecordName);
  std::error_code ec;
  for (fs::directory_iterator it(pack_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    pid_t pid = 0;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    // The rest of the name is process and thread id, as in "4120-4125": parsing stops at the dash
    // and gives 4120. The own process is skipped because another of its threads may be writing a
    // record.
    auto [p, e] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (e != std::errc() || pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 only asks whether the process exists. EPERM means it does, so just ESRCH lets the
    // file go.
    if (::kill(pid, 0) != 0 && errno == ESRCH) ::unlink(it->path().c_str());
  }
}

}  // namespace

std::optional<IdentityRecordWriter> IdentityRecordWriter::begin(const fs::path& pack_dir) {
  remove_stale_record_files(pack_dir);
  fs::path tmp = pack_dir / fmt::format("{}.tmp-{}-{}", kIdentityRecordName, ::getpid(), ::gettid());
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  // The file system's own clock, as it stamps the files: anything changed from now on
  // carries a time no earlier than this.
  int64_t begun = std::min(ns_of(st.st_mtim), ns_of(st.st_ctim));
  return IdentityRecordWriter(pack_dir, fd, std::move(tmp), begun);
}

IdentityRecordWriter::IdentityRecordWriter(IdentityRecordWriter&& o) noexcept
    : dir_(std::move(o.dir_)), fd_(std::exchange(o.fd_, -1)), tmp_(std::move(o.tmp_)), begun_ns_(o.begun_ns_) {
  // A moved-from path needn't be empty, and a leftover name would let the source's destructor
  // delete the file the new writer still uses.
  o.tmp_.clear();
}

IdentityRecordWriter::~IdentityRecordWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

// Works once: the descriptor is given up, so a second call returns false. The caller's begun_ns is
// overwritten with the time taken in begin.
bool IdentityRecordWriter::commit(IdentityRecord r) {
  if (fd_ < 0) return false;
  r.begun_ns = begun_ns_;
  std::string text = identity_record_text(r);
  rt::unique_fd fd(std::exchange(fd_, -1));
  // The text is synced before the rename, so that after a crash the final name doesn't stand for
  // content that never reached the disk. On failure tmp_ is still set and the destructor deletes
  // the file.
  if (rt::write_all(fd.get(), text) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) return false;
  if (::rename(tmp_.c_str(), (dir_ / kIdentityRecordName).c_str()) != 0) return false;
  tmp_.clear();
  if (rt::unique_fd d(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d) ::fsync(d.get());
  return true;
}

PackFilesCheck check_pack_files(const fs::path& pack_dir, const PackSpec& spec) {
  PackFilesCheck out;
  if (!spec.checks || spec.checks->empty()) {
    out.ok = true;
    return out;
  }
  bool lists_record = false;
  auto listed = listed_files(pack_dir, *spec.checks, &lists_record);
  if (!listed) return out;
  const size_t n = listed->size();
  const std::string spec_digest = pack_spec_digest(spec);

  // A record for this spec vouches for every file still exactly as it recorded it, and
  // last changed before the record was begun, on the record's own file system.
  if (!lists_record) {
    // The count is compared so that r.files[i] exists for each listed file; the spec digest ties
    // both lists to the same order.
    if (auto rec = read_record(pack_dir); rec && rec->record.spec == spec_digest && rec->record.files.size() == n) {
      const IdentityRecord& r = rec->record;
      bool vouched = parallel_all(n, [&](size_t i, PieceBuffer&) {
        struct stat st;
        // begun_ns comes from the clock of the record's file system, so times on another device
        // can't be compared with it.
        if (::stat((*listed)[i].file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != rec->dev) return false;
        FileIdentity id = identity_of(st);
        // Strictly earlier: with begun_ns 1000, a file stamped 1000 is doubted, since another
        // change in the same clock tick would leave its stamp as it is.
        return id == r.files[i] && id.mtime_ns < r.begun_ns && id.ctime_ns < r.begun_ns;
      });
      if (vouched) {
        out.ok = true;
        return out;
      }
    }
  }

  // The full check: every file read and compared, spread over threads, the largest first
  // so no large file is left alone at the end. The record is begun before the first file
  // is looked at, and each file's identity is the one it had when it was opened.
  out.full = true;
  auto crypto = CryptoLibrary::load();
  if (!crypto) {
    out.error = std::move(crypto.error().text);
    return out;
  }
  // Having no writer (a read-only folder, say) doesn't fail the check; it just leaves no new
  // record. begin must stay ahead of the stats and reads below, or a change in between could pass
  // as old.
  auto writer = lists_record ? std::nullopt : IdentityRecordWriter::begin(pack_dir);
  std::vector<uint64_t> sizes(n, 0);
  if (!parallel_all(n, [&](size_t i, PieceBuffer&) {
        struct stat st;
        if (::stat((*listed)[i].file.c_str(), &st) != 0) return false;
        sizes[i] = static_cast<uint64_t>(st.st_size);
        return true;
      }))
    return out;
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes[a] > sizes[b]; });
  std::vector<FileIdentity> ids(n);
  std::atomic<size_t> reads{0};
  bool ok = parallel_all(n, [&](size_t k, PieceBuffer& buf) {
    // k is the place in the size order, i the place in the spec: sizes 5, 900, 40 give the order
    // 1, 2, 0. Identities must go under i to match the record.
    const size_t i = order[k];
    unsigned char* piece = buf.get();
    if (!piece) return false;
    struct stat st;
    reads.fetch_add(1, std::memory_order_relaxed);
    auto d = file_digest((*listed)[i].file, piece, *crypto, &st);
    if (!d || *d != (*listed)[i].want) return false;
    ids[i] = identity_of(st);
    return true;
  });
  out.files_read = reads.load();
  out.ok = ok;
  if (ok && writer) writer->commit(IdentityRecord{spec_digest, 0, std::move(ids)});
  return out;
}

bool record_pack_identity(const fs::path& pack_dir, const PackSpec& spec) {
  if (!spec.checks || spec.checks->empty()) return false;
  bool lists_record = false;
  auto listed = listed_files(pack_dir, *spec.checks, &lists_record);
  if (!listed || lists_record) return false;
  const size_t n = listed->size();
  const auto settle_by = std::chrono::steady_clock::now() + kSettleBound;
  for (;;) {
    // Each round begins a new record to get a newer start time; the writer of the round before has
    // already deleted its temporary file.
    auto writer = IdentityRecordWriter::begin(pack_dir);
    if (!writer) return false;
    std::vector<FileIdentity> ids(n);
    std::atomic<bool> settled{true};
    if (!parallel_all(n, [&](size_t i, PieceBuffer&) {
          struct stat st;
          if (::stat((*listed)[i].file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
          ids[i] = identity_of(st);
          // Only the change time is waited out: a modification time in the future (a
          // pack made on a machine whose clock ran ahead) would never settle.
          if (ids[i].ctime_ns >= writer->begun_ns()) settled.store(false, std::memory_order_relaxed);
          return true;
        }))
      return false;
    // At the deadline the record is written even if unsettled; check_pack_files then doubts it and
    // reads the files, so the cost is time, not a wrong result.
    if (settled.load() || std::chrono::steady_clock::now() >= settle_by)
      return writer->commit(IdentityRecord{pack_spec_digest(spec), 0, std::move(ids)});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace dravik::packs
