// The program's one failure model.
//
// - Bad input, refused files, a failed exchange: a value. Fallible functions return
//   `Result<T, E>` (a value or an error); the error is a `Failure<E>`, made with `fail(...)` and
//   nothing else, so an error can never be taken for a value. Where a value is itself text (the
//   type errors usually are), success must be spelled `ok(text)`: a forgotten `fail()` does not
//   compile.
// - A fault of the program or of the library below it (an allocation or a primitive of libcrypto
//   failing, a Result read the wrong way): an `InternalError`, thrown like std::bad_alloc and
//   caught only in main, which stops the run with status 101 and the text. It is never turned
//   into a verdict.
//
// (Our own type rather than std::expected, which libstdc++ 12 and clang 14 do not both offer.)
#pragma once

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qeb {

class InternalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Wraps an error so that Result<T, E> can be built from it even when T and E are the same type.
template <typename E>
struct Failure {
  E error;
};

template <typename E>
Failure<std::decay_t<E>> fail(E&& error) {
  return Failure<std::decay_t<E>>{std::forward<E>(error)};
}

inline Failure<std::string> fail(const char* error) { return Failure<std::string>{error}; }

// Wraps a value where the plain value would read like an error text.
template <typename T>
struct Success {
  T value;
};

template <typename T>
Success<std::decay_t<T>> ok(T&& value) {
  return Success<std::decay_t<T>>{std::forward<T>(value)};
}

// Placeholder value for operations that succeed without producing anything.
struct Unit {};

template <typename T, typename E = std::string>
class [[nodiscard]] Result {
  // A value that an error text converts to must come wrapped in ok(): then `return text;` in a
  // function that meant `return fail(text);` is a compile error, not a success.
  static constexpr bool kValueIsTextLike =
      std::is_convertible_v<const char*, T> || std::is_convertible_v<E, T>;

 public:
  Result(T value)  // NOLINT(google-explicit-constructor): values convert, errors never do
      requires(!kValueIsTextLike)
      : state_(std::in_place_index<0>, std::move(value)) {}
  template <typename V, typename = std::enable_if_t<std::is_constructible_v<T, V&&>>>
  Result(Success<V> success)  // NOLINT(google-explicit-constructor)
      : state_(std::in_place_index<0>, T(std::move(success.value))) {}
  template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Failure<F> failure)  // NOLINT(google-explicit-constructor)
      : state_(std::in_place_index<1>, E(std::move(failure.error))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Reading the side that is not there is a fault of the program: InternalError, in every build.
  T& value() & { return std::get<0>(checked(true)); }
  const T& value() const& { return std::get<0>(checked(true)); }
  T&& value() && { return std::get<0>(std::move(checked(true))); }
  E& error() & { return std::get<1>(checked(false)); }
  const E& error() const& { return std::get<1>(checked(false)); }
  E&& error() && { return std::get<1>(std::move(checked(false))); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, E>& checked(bool want_value) {
    if (ok() != want_value) throw_misuse(want_value);
    return state_;
  }
  const std::variant<T, E>& checked(bool want_value) const {
    if (ok() != want_value) throw_misuse(want_value);
    return state_;
  }
  [[noreturn]] static void throw_misuse(bool want_value) {
    throw InternalError(want_value ? "the value of a failed result was read"
                                   : "the error of a successful result was read");
  }

  std::variant<T, E> state_;
};

using Status = Result<Unit>;

inline Status ok_status() { return Unit{}; }

}  // namespace qeb
