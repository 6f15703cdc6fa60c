/*
 * Wraps the POSIX file calls the pack code needs and reports failure as an errno or a finished
 * text. remove_tree inspects the path itself and hands a folder to clear_dir_fd, which works
 * relative to open descriptors and calls itself for subfolders. The writers share write_all_fd and
 * differ in their open flags; write_file_atomic adds a sync, a rename and a folder sync. In the
 * readers and writers UniqueFd closes the descriptor on early returns.
 */
#include "packs/runtime_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/io.hpp"

namespace dravik::packs {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string io_error_text(int err) {
  char buf[256];
  // This is the GNU strerror_r: the returned pointer is the text to use, and it need not point
  // into buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, err);
}

std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return io_error_text(ec.value());
  return fmt::format("{} ({})", ec.message(), ec.value());
}

bool path_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

namespace {

// Empties the folder open at `dfd` (which is consumed) without following any link.
int clear_dir_fd(int dfd) {
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    // Saved first, because close may overwrite errno. After a successful fdopendir the stream owns
    // dfd, and closedir closes it.
    int e = errno;
    ::close(dfd);
    return e;
  }
  int first_err = 0;
  // The names are collected before anything is removed, so deleting entries cannot disturb the
  // readdir pass.
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n(ent->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  for (const auto& n : names) {
    if (::unlinkat(::dirfd(d), n.c_str(), 0) == 0) continue;
    int e = errno;
    if (e == ENOENT) continue;
    // unlinkat without AT_REMOVEDIR answers a folder with EISDIR or EPERM; only those go on to the
    // folder branch. The first other error is kept while the remaining entries are still tried.
    if (e != EISDIR && e != EPERM) {
      if (!first_err) first_err = e;
      continue;
    }
    // With O_NOFOLLOW an entry that has become a link since the listing fails to open instead of
    // being followed.
    int sub = ::openat(::dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (!first_err) first_err = errno;
      continue;
    }
    if (int r = clear_dir_fd(sub); r && !first_err) first_err = r;
    if (::unlinkat(::dirfd(d), n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first_err) first_err = errno;
  }
  ::closedir(d);
  return first_err;
}

}  // namespace

std::expected<void, std::string> remove_tree(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(io_error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_error_text(errno));
    return {};
  }
  int dfd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(io_error_text(errno));
  int err = clear_dir_fd(dfd);
  if (::rmdir(p.c_str()) != 0 && errno != ENOENT) {
    // Success is judged by rmdir alone. If it fails, the first error from inside the folder is
    // preferred, since it names the cause where rmdir would only say "not empty".
    return std::unexpected(io_error_text(err ? err : errno));
  }
  return {};
}

int rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

std::expected<std::string, int> read_file_bytes(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  auto out = rt::read_to_end(fd.get());
  if (!out) return std::unexpected(out.error().value());
  return std::move(*out);
}

namespace {
int write_all_fd(int fd, std::string_view s) { return rt::write_all(fd, s).value(); }
}  // namespace

int write_file_plain(const fs::path& p, std::string_view bytes) {
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return errno;
  if (int e = write_all_fd(fd.get(), bytes)) return e;
  // release() hands the descriptor over, so a close error can be reported and the destructor does
  // not close it a second time.
  if (::close(fd.release()) != 0) return errno;
  return 0;
}

int write_new_file(const fs::path& p, std::string_view bytes) {
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return errno;
  if (int e = write_all_fd(fd.get(), bytes)) return e;
  if (::close(fd.release()) != 0) return errno;
  return 0;
}

std::expected<void, AtomicWriteError> write_file_atomic(const fs::path& target, const fs::path& tmp,
                                                        std::string_view bytes) {
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return std::unexpected(AtomicWriteError{0, errno});
    int e = write_all_fd(fd.get(), bytes);
    // The bytes must be on disk before the rename, or a crash could leave the target name on an
    // incomplete file.
    if (!e && ::fsync(fd.get()) != 0) e = errno;
    if (!e && ::close(fd.release()) != 0) e = errno;
    if (e) {
      ::unlink(tmp.c_str());
      return std::unexpected(AtomicWriteError{0, e});
    }
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(AtomicWriteError{1, e});
  }
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
  return {};
}

}  // namespace dravik::packs
