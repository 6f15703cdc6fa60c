// File digests of the runtime packs: SHA-256 of one file, of many files spread over
// helper threads, and of bytes as they are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dravik::packs {

namespace fs = std::filesystem;

// Where the many-file check runs its helpers: `post` hands a job to another thread (the
// shell gives its blocking pool); `helpers` is how many such jobs one walk may post.
// Without a setting (tests, tools) a walk starts threads of its own.
using HelperPost = std::function<void(std::function<void()>)>;
void set_digest_helpers(HelperPost post, unsigned helpers);
void reset_digest_helpers();

inline constexpr size_t kDigestPiece = 1 << 20;

// A 1 MiB read buffer of one thread of a walk, mapped on first use and given back to the
// system when the thread leaves the walk (nothing stays resident between starts).
class PieceBuffer {
 public:
  PieceBuffer() = default;
  ~PieceBuffer();
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;
  unsigned char* get();  // nullptr when no memory could be mapped

 private:
  void* p_ = nullptr;
};

// Runs fn(i, buffer) for every i in [0, n) on the calling thread and on helpers; indexes
// are claimed in order. A call returning false stops the claiming of further indexes.
// True when every call returned true. Returns only once no helper runs fn any more, and
// finishes even when no helper ever gets a thread.
bool parallel_all(size_t n, const std::function<bool(size_t, PieceBuffer&)>& fn);

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(const unsigned char (&md)[32]);

// An incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void reset();
  void update(const void* p, size_t n);
  // Adds n zero bytes (the holes of a file written out of order).
  void update_zeros(uint64_t n);
  std::string hex();  // ends this digest; reset() starts another

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What reading a file for its digest failed at: opening it, or reading it; err is the errno.
struct FileDigestError {
  bool open;
  int err;
};
// The digest of a file read in 1 MiB pieces with `buf` (at least 1 MiB), following
// links as an ordinary open does.
std::expected<std::string, FileDigestError> file_digest(const fs::path& file, unsigned char* buf);

// Digests of the files an unpacking wrote, by their plain relative path ("a/b/c.js").
// A path whose content the writer could not follow (written out of order backwards, a
// link, a name reused by something else) has no entry.
using WrittenDigests = std::unordered_map<std::string, std::string>;

}  // namespace dravik::packs
