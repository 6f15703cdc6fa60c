// A shared library opened when a feature first needs it, rather than linked into the
// executable: its pages are mapped only in a process that uses it. Each owner holds its
// own handle; opening a library that is already loaded only counts up the loader's
// reference, and the library stays mapped once loaded (a later open costs a lookup).
#pragma once

#include <expected>
#include <string>

namespace dravik::rt {

// A library or one of its functions that could not be loaded: the text names the library
// (and the function) and gives the loader's own reason.
struct LibraryError {
  std::string text;
};

class SharedLibrary {
 public:
  static std::expected<SharedLibrary, LibraryError> open(const char* soname);
  SharedLibrary(SharedLibrary&& o) noexcept;
  SharedLibrary& operator=(SharedLibrary&& o) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  const std::string& soname() const { return soname_; }

  // Resolves the function `name` into `fn`.
  template <class F>
  std::expected<void, LibraryError> bind(F*& fn, const char* name) const {
    auto p = symbol(name);
    if (!p) return std::unexpected(std::move(p.error()));
    fn = reinterpret_cast<F*>(*p);
    return {};
  }

 private:
  SharedLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  std::expected<void*, LibraryError> symbol(const char* name) const;
  void* handle_ = nullptr;
  std::string soname_;
};

}  // namespace dravik::rt
