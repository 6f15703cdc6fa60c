// File-system helpers of the runtime packs: error texts, link-safe removal, folder
// renames that never replace, atomic replacement of small files.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace dravik::packs {

namespace fs = std::filesystem;

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// "<system message> (os error <n>)".
std::string io_error_text(int err);
std::string io_error_text(const std::error_code& ec);

// Metadata can be read for the path, following links.
bool path_exists(const fs::path& p);

// Removes the path and, for a folder, everything below it. Links are removed, never
// followed. A path that is already gone counts as removed.
std::expected<void, std::string> remove_tree(const fs::path& p);

// Renames a folder (or file) to a name that must be free: 0 or the errno.
int rename_noreplace(const fs::path& from, const fs::path& to);

// The whole file as bytes, or the errno.
std::expected<std::string, int> read_file_bytes(const fs::path& p);

// Writes the bytes to `tmp` (created or truncated), syncs it, renames it over `target` and
// syncs the folder. On a failed write the error is {stage 0, errno}; on a failed rename
// {stage 1, errno} and the temporary file is gone.
struct AtomicWriteError {
  int stage;
  int err;
};
std::expected<void, AtomicWriteError> write_file_atomic(const fs::path& target, const fs::path& tmp,
                                                        std::string_view bytes);

// Writes the bytes in place (create or truncate): 0 or the errno.
int write_file_plain(const fs::path& p, std::string_view bytes);
// Writes the bytes to a file that must not exist yet; never follows a link: 0 or the errno.
int write_new_file(const fs::path& p, std::string_view bytes);

}  // namespace dravik::packs
