// Owning holders for GLib's reference-counted and allocated types, so no code path of
// the backend pairs a ref with an unref or a g_free by hand.
//
//   auto ucm = adopt_object(webkit_user_content_manager_new());  // takes the new reference
//   auto ctx = ref_object(jsc_value_get_context(value));         // adds one to a borrowed pointer
//   GCharPtr text(jsc_value_to_string(value));                   // g_free'd
//   GErrorPtr err; f(..., err.out());                            // g_error_free'd
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>
#include <utility>

namespace mirel::detail {

// How one reference-counted type is referenced and released.
template <class T>
struct RefTraits;

template <class T>
struct GObjectTraits {
  static void ref(T* p) { g_object_ref(p); }
  static void unref(T* p) { g_object_unref(p); }
};

#define MIREL_REF_TRAITS(Type, RefFn, UnrefFn) \
  template <>                                  \
  struct RefTraits<Type> {                     \
    static void ref(Type* p) { RefFn(p); }     \
    static void unref(Type* p) { UnrefFn(p); } \
  }
MIREL_REF_TRAITS(GVariant, g_variant_ref, g_variant_unref);
MIREL_REF_TRAITS(GBytes, g_bytes_ref, g_bytes_unref);
MIREL_REF_TRAITS(GMainLoop, g_main_loop_ref, g_main_loop_unref);
MIREL_REF_TRAITS(GMainContext, g_main_context_ref, g_main_context_unref);
MIREL_REF_TRAITS(GSource, g_source_ref, g_source_unref);
#undef MIREL_REF_TRAITS

// One counted reference: adopt() takes over a reference the caller owns (what *_new
// and transfer-full getters return), ref() adds one to a borrowed pointer. Copies add
// a reference, moves hand it over, destruction releases it.
template <class T, class Traits = RefTraits<T>>
class GRef {
 public:
  GRef() = default;
  GRef(std::nullptr_t) {}
  static GRef adopt(T* p) { return GRef(p); }
  static GRef ref(T* p) {
    if (p) Traits::ref(p);
    return GRef(p);
  }

  GRef(const GRef& o) : p_(o.p_) {
    if (p_) Traits::ref(p_);
  }
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GRef() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives the reference up to the caller.
  [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) Traits::unref(p);
  }

 private:
  explicit GRef(T* p) : p_(p) {}
  T* p_ = nullptr;
};

template <class T>
using GObjectPtr = GRef<T, GObjectTraits<T>>;
using GVariantPtr = GRef<GVariant>;
using GBytesPtr = GRef<GBytes>;
using GMainLoopPtr = GRef<GMainLoop>;
using GMainContextPtr = GRef<GMainContext>;
using GSourcePtr = GRef<GSource>;

template <class T>
GObjectPtr<T> adopt_object(T* p) {
  return GObjectPtr<T>::adopt(p);
}
template <class T>
GObjectPtr<T> ref_object(T* p) {
  return GObjectPtr<T>::ref(p);
}

// A string GLib allocated, released with g_free.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

// The text of a GLib string, empty when there is none.
inline std::string text_of(const GCharPtr& s) { return s ? std::string(s.get()) : std::string(); }

// A GError out-parameter that frees what it catches.
class GErrorPtr {
 public:
  GErrorPtr() = default;
  GErrorPtr(const GErrorPtr&) = delete;
  GErrorPtr& operator=(const GErrorPtr&) = delete;
  ~GErrorPtr() { g_clear_error(&e_); }

  // For a GError** parameter; frees a previous error first.
  GError** out() {
    g_clear_error(&e_);
    return &e_;
  }
  GError* get() const { return e_; }
  explicit operator bool() const { return e_ != nullptr; }
  // The error's message, or the fallback when there is no error or no message.
  std::string message(const char* fallback) const { return e_ && e_->message ? e_->message : fallback; }

 private:
  GError* e_ = nullptr;
};

}  // namespace mirel::detail
