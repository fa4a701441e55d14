// Result<T, E>: the value of an operation that can fail, and the macros that
// pass failures up.  Nothing in the core throws across its interface; every
// fallible function returns one of these.
//
//   Result<int, MyError> parse(...);
//   QV_ASSIGN_OR_RETURN(auto n, parse(...));   // returns the error on failure
//   QV_TRY(check(...));                        // for Result<void, E>
//
// An error of another type converts when the outer error type is constructible
// from it, which is how an error type wraps the layer below.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv {

/// An error value on its way into a Result.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) requires(!std::is_same_v<T, E>) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) requires(!std::is_same_v<T, E>) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, E> &&
             !std::is_constructible_v<E, U&&>)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  Result(const E& e) requires(!std::is_same_v<T, E>) : v_(std::in_place_index<1>, e) {}
  Result(E&& e) requires(!std::is_same_v<T, E>) : v_(std::in_place_index<1>, std::move(e)) {}
  template <class U>
    requires std::is_constructible_v<E, U&&>
  Result(Err<U>&& e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}
  template <class U>
    requires std::is_constructible_v<E, const U&>
  Result(const Err<U>& e) : v_(std::in_place_index<1>, E(e.error)) {}

  static Result ok(T v) { return Result(std::in_place_index<0>, std::move(v)); }

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

 private:
  template <std::size_t I, class V>
  Result(std::in_place_index_t<I> i, V&& v) : v_(i, std::forward<V>(v)) {}
  std::variant<T, E> v_;
};

/// A fallible operation with no value.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(const E& e) : e_(e) {}
  Result(E&& e) : e_(std::move(e)) {}
  template <class U>
    requires std::is_constructible_v<E, U&&>
  Result(Err<U>&& e) : e_(E(std::move(e.error))) {}
  template <class U>
    requires std::is_constructible_v<E, const U&>
  Result(const Err<U>& e) : e_(E(e.error)) {}

  static Result ok() { return Result(); }

  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & { assert(!has_value()); return *e_; }
  const E& error() const& { assert(!has_value()); return *e_; }
  E&& error() && { assert(!has_value()); return std::move(*e_); }

 private:
  std::optional<E> e_;
};

}  // namespace qv

#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)

/// Evaluates a Result<void, E> (or any Result) and returns its error, wrapped
/// into the enclosing function's error type, on failure.
#define QV_TRY(expr)                                                   \
  do {                                                                 \
    auto&& qv_try_result_ = (expr);                                    \
    if (!qv_try_result_) {                                             \
      return ::qv::Err{std::move(qv_try_result_).error()};             \
    }                                                                  \
  } while (0)

/// Declares or assigns `lhs` from a Result's value, or returns its error.
/// Expands to several statements: always brace an `if` that contains it.
#define QV_ASSIGN_OR_RETURN(lhs, expr) \
  QV_ASSIGN_OR_RETURN_IMPL(QV_CONCAT(qv_result_, __LINE__), lhs, expr)
#define QV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)   \
  auto tmp = (expr);                               \
  if (!tmp) {                                      \
    return ::qv::Err{std::move(tmp).error()};      \
  }                                                \
  lhs = std::move(tmp).value()
