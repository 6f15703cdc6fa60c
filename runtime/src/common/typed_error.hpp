// The shape shared by the typed errors: a closed set of alternatives held in one value,
// built implicitly from any of them, and a visitor made of one lambda per alternative.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace dravik::rt {

// A visitor made of lambdas: overloaded{[](const A&) {...}, [](const B&) {...}}.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// The base of an error type whose value is one of `Alternatives`. The derived class
// inherits the constructors (`using TypedError::TypedError;`) and adds its `display()`.
template <class... Alternatives>
class TypedError {
 public:
  using Variant = std::variant<Alternatives...>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> TypedError(V&& v)
      : v_(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  template <class V>
  const V& as() const {
    return std::get<V>(v_);
  }
  const Variant& variant() const { return v_; }

  // Calls the one of `f` that takes the alternative held.
  template <class... F>
  decltype(auto) visit(F&&... f) const {
    return std::visit(overloaded{std::forward<F>(f)...}, v_);
  }

 private:
  Variant v_;
};

}  // namespace dravik::rt
