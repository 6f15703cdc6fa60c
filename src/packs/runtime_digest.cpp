#include "packs/runtime_digest.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "common/io.hpp"

namespace dravik::packs {

// ---------------------------------------------------------------------------------------
// Helpers of the many-file walks

namespace {

std::mutex g_helpers_lock;
HelperPost g_post;
unsigned g_helpers = 0;

// Below this many items a walk runs on the calling thread alone.
constexpr size_t kAloneBelow = 8;

struct Walk {
  size_t n = 0;
  const std::function<bool(size_t, PieceBuffer&)>* fn = nullptr;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex m;
  std::condition_variable cv;
  unsigned active = 0;
  bool closed = false;  // the caller has finished: late helpers do nothing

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
      unsigned hw = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
      for (unsigned k = 0; k + 1 < hw && k + 1 < n; ++k) own.emplace_back([w] { help(w); });
    }
  }
  w->work();
  {
    std::unique_lock g(w->m);
    w->closed = true;
    w->cv.wait(g, [&] { return w->active == 0; });
  }
  for (auto& t : own) t.join();
  return !w->failed.load();
}

// ---------------------------------------------------------------------------------------
// SHA-256

namespace {

const EVP_MD* sha256_md() {
  // Fetched once: an implicit fetch on every file costs a lookup under a lock.
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m ? m : EVP_sha256();
  }();
  return md;
}

}  // namespace

std::string sha256_hex(const unsigned char (&md)[32]) {
  static const char* hex = "0123456789abcdef";
  std::string out(64, '0');
  for (int i = 0; i < 32; ++i) {
    out[2 * i] = hex[md[i] >> 4];
    out[2 * i + 1] = hex[md[i] & 15];
  }
  return out;
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { reset(); }
Sha256::~Sha256() = default;

void Sha256::reset() { EVP_DigestInit_ex(impl_->ctx, sha256_md(), nullptr); }

void Sha256::update(const void* p, size_t n) {
  if (n) EVP_DigestUpdate(impl_->ctx, p, n);
}

void Sha256::update_zeros(uint64_t n) {
  static const unsigned char zeros[64 * 1024] = {};
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, sizeof zeros));
    EVP_DigestUpdate(impl_->ctx, zeros, k);
    n -= k;
  }
}

std::string Sha256::hex() {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  return sha256_hex(md);
}

std::expected<std::string, FileDigestError> file_digest(const fs::path& file, unsigned char* buf) {
  // No access-time update: the check reads every file of a pack at every start.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileDigestError{true, errno});
  rt::unique_fd own(fd);
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(kDigestPiece))
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 h;
  for (;;) {
    auto n = rt::read_some(fd, std::as_writable_bytes(std::span(buf, kDigestPiece)));
    if (!n) return std::unexpected(FileDigestError{false, n.error().value()});
    if (*n == 0) break;
    h.update(buf, *n);
  }
  return h.hex();
}

}  // namespace dravik::packs
