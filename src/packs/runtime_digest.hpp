// File digests of the runtime packs: SHA-256 of one file, of many files spread over
// helper threads, and of bytes as they are written; and the identity record that lets
// the start-up check skip reading files that have not changed since they were verified.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/sha256.hpp"
#include "packs/crypto_library.hpp"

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

// SHA-256 as 64 lower-case hex digits; of bytes in memory without libcrypto (the identity
// record's own digests).
using rt::sha256_hex;
using rt::sha256_text;

// An incremental SHA-256 through libcrypto, loaded when the first one is opened.
class Sha256 {
 public:
  // With `crypto` null, loads libcrypto itself.
  static std::expected<Sha256, rt::LibraryError> open(CryptoRef crypto = nullptr);
  Sha256(Sha256&& o) noexcept;
  Sha256& operator=(Sha256&& o) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();
  void reset();
  void update(const void* p, size_t n);
  // Adds n zero bytes (the holes of a file written out of order).
  void update_zeros(uint64_t n);
  std::string hex();  // ends this digest; reset() starts another

 private:
  Sha256(CryptoRef crypto, EVP_MD_CTX* ctx) : crypto_(std::move(crypto)), ctx_(ctx) {}
  CryptoRef crypto_;
  EVP_MD_CTX* ctx_ = nullptr;
};

// What reading a file for its digest failed at: opening it, or reading it; err is the errno.
struct FileDigestError {
  bool open;
  int err;
};
// The digest of a file read in 1 MiB pieces with `buf` (at least 1 MiB) and digested with
// `crypto` (loaded by the caller, once for many files), following
// links as an ordinary open does. `opened`, when given, gets the metadata of the file as
// it was opened, before its first byte was read.
std::expected<std::string, FileDigestError> file_digest(const fs::path& file, unsigned char* buf,
                                                        const CryptoRef& crypto, struct stat* opened = nullptr);

// Digests of the files an unpacking wrote, by their plain relative path ("a/b/c.js").
// A path whose content the writer could not follow (written out of order backwards, a
// link, a name reused by something else) has no entry.
using WrittenDigests = std::unordered_map<std::string, std::string>;

// ---------------------------------------------------------------------------------------
// Identity record
//
// Once every listed file of a pack has been checked against its digest (at install, or by
// a full check at start), the pack folder gets a record of each listed file's device,
// inode, size, modification and change times (nanoseconds), with a digest of the pack's
// spec and of the record's own text. At the next start a file whose identity is
// exactly as recorded is not read again. The change time can't be set from user space, so
// a change through the file system always shows; a change below it (the disk's own
// corruption) does not. Any doubt (no record, a damaged one, one for another
// pack spec, one file whose identity differs, or a file changed no earlier than the
// record was begun) means every listed file is read, as without a record.

struct PackSpec;

inline constexpr const char* kIdentityRecordName = ".dravik-identity";

struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity identity_of(const struct stat& st);

struct IdentityRecord {
  std::string spec;                 // digest of the pack's spec
  int64_t begun_ns = 0;             // file-system time when the record was begun, before any file was looked at
  std::vector<FileIdentity> files;  // in the order of the spec's listed files
};

// The digest that binds a record to one pack spec (its listed files and their order).
std::string pack_spec_digest(const PackSpec& spec);
// The record's text (with its own digest) and the reverse; nothing for a text that is not
// exactly such a record.
std::string identity_record_text(const IdentityRecord& r);
std::optional<IdentityRecord> parse_identity_record(std::string_view text);

// A record being written: its temporary file is made first, and the time the file system
// gives it is the record's `begun_ns`. `commit` fills in the rest, syncs the file and puts
// it in place under kIdentityRecordName (mode 0600); without a commit nothing stays.
class IdentityRecordWriter {
 public:
  // Nothing when the folder can't take a file (read-only, or gone).
  static std::optional<IdentityRecordWriter> begin(const fs::path& pack_dir);
  IdentityRecordWriter(IdentityRecordWriter&&) noexcept;
  IdentityRecordWriter& operator=(IdentityRecordWriter&&) = delete;
  ~IdentityRecordWriter();
  int64_t begun_ns() const { return begun_ns_; }
  bool commit(IdentityRecord r);

 private:
  IdentityRecordWriter(fs::path dir, int fd, fs::path tmp, int64_t begun)
      : dir_(std::move(dir)), fd_(fd), tmp_(std::move(tmp)), begun_ns_(begun) {}
  fs::path dir_;
  int fd_ = -1;
  fs::path tmp_;  // empty for an unnamed temporary file
  int64_t begun_ns_ = 0;
};

// What the start-up check of a pack's listed files did.
struct PackFilesCheck {
  bool ok = false;
  size_t files_read = 0;  // listed files whose content was read
  bool full = false;      // the record could not vouch for every file: all were read
  std::string error;      // why the files could not be read at all (libcrypto not loaded)
};
// Checks the spec's listed files under `pack_dir` with the help of its identity record,
// and writes a fresh record after a full check that passed. A spec without listed files
// passes without a record.
PackFilesCheck check_pack_files(const fs::path& pack_dir, const PackSpec& spec);
// Writes the record of a pack whose listed files have just been checked (an install).
// Files changed in the same tick of the file system's clock as the record would be
// doubted at the next start, so it waits (briefly, bounded) for the clock to move past
// them. False when no record could be written (the pack is then read in full next time).
bool record_pack_identity(const fs::path& pack_dir, const PackSpec& spec);

}  // namespace dravik::packs
