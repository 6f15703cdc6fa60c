/*
 * Opens a library and looks up its functions through the dynamic loader, with each failure
 * carrying the loader's message. The handle moves with its owner, and a moved-from object holds
 * null, which the destructor skips.
 */
#include "common/shared_library.hpp"

#include <dlfcn.h>

#include <utility>

#include <fmt/format.h>

namespace dravik::rt {

namespace {

std::string loader_reason() {
  // Reading the message also clears it, so it's fetched once and kept.
  const char* e = ::dlerror();
  return e ? e : "unknown error";
}

}  // namespace

std::expected<SharedLibrary, LibraryError> SharedLibrary::open(const char* soname) {
  ::dlerror();
  // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_NODELETE
  // keeps bound function pointers valid after dlclose.
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!h) return std::unexpected(LibraryError{fmt::format("加载 {} 失败: {}", soname, loader_reason())});
  return SharedLibrary(h, soname);
}

SharedLibrary::SharedLibrary(SharedLibrary&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)), soname_(std::move(o.soname_)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& o) noexcept {
  if (this != &o) {
    if (handle_) ::dlclose(handle_);
    handle_ = std::exchange(o.handle_, nullptr);
    soname_ = std::move(o.soname_);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (handle_) ::dlclose(handle_);
}

std::expected<void*, LibraryError> SharedLibrary::symbol(const char* name) const {
  ::dlerror();
  void* p = ::dlsym(handle_, name);
  if (!p) return std::unexpected(LibraryError{fmt::format("{} 缺少函数 {}: {}", soname_, name, loader_reason())});
  return p;
}

}  // namespace dravik::rt
