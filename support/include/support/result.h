// The library's one result type, Result<T, E>: "a T or an E", what every operation that can fail
// returns; Result<void, E> is "success or an E". Each layer names its own error type and an alias
// (a driver result carries a DriverError, a solver step an error report), and NEMBRA_TRY passes a
// failure up to the caller.
#pragma once
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace support {

namespace detail {
// An error of another type F that E is made from: a failure of a lower layer that this layer's
// error wraps (a driver status becoming a report). Never a T or an E itself.
template <class F, class T, class E>
concept WrapsInto = std::is_class_v<std::remove_cvref_t<F>> && !std::is_same_v<std::remove_cvref_t<F>, E> &&
                    std::is_constructible_v<E, F&&> && (std::is_void_v<T> || !std::is_constructible_v<T, F&&>);

// A small trivially copyable error is handed out by value, any other by reference.
template <class E>
using ErrorView = std::conditional_t<std::is_trivially_copyable_v<E>, E, const E&>;
}  // namespace detail

// "A T or an E". Move-only when T or E is; test with ok() before touching value() or error().
// A release that may fault (a destroy whose failure is a fault) unwinds out of the holder too.
template <class T, class E>
class [[nodiscard]] Result {
  static constexpr bool kNothrowDestructible = std::is_nothrow_destructible_v<T> && std::is_nothrow_destructible_v<E>;

 public:
  Result(T&& v) : ok_(true) { ::new (&value_) T(std::move(v)); }  // NOLINT: implicit on purpose
  Result(const T& v) requires std::is_trivially_copyable_v<T> : ok_(true) { ::new (&value_) T(v); }  // NOLINT
  Result(E&& e) : ok_(false) { ::new (&err_) E(std::move(e)); }                                      // NOLINT
  Result(const E& e) requires std::is_trivially_copyable_v<E> : ok_(false) { ::new (&err_) E(e); }   // NOLINT
  template <detail::WrapsInto<T, E> F>
  Result(F&& f) : ok_(false) {  // NOLINT
    ::new (&err_) E(std::forward<F>(f));
  }
  Result(Result&& o) : ok_(o.ok_) {
    if (ok_) ::new (&value_) T(std::move(o.value_));
    else ::new (&err_) E(std::move(o.err_));
  }
  Result& operator=(Result&& o) {
    if (this != &o) {
      destroy();
      ok_ = o.ok_;
      if (ok_) ::new (&value_) T(std::move(o.value_));
      else ::new (&err_) E(std::move(o.err_));
    }
    return *this;
  }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result() noexcept(kNothrowDestructible) { destroy(); }

  bool ok() const { return ok_; }
  bool is_err() const { return !ok_; }
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  // Moves the value out (the Result keeps a moved-from T).
  T take() { return std::move(value_); }
  detail::ErrorView<E> error() const { return err_; }
  // Moves the error out (the Result keeps a moved-from E).
  E take_error() { return std::move(err_); }

 private:
  void destroy() {
    if (ok_) value_.~T();
    else err_.~E();
  }

  bool ok_;
  union {
    T value_;
    E err_;
  };
};

template <class E>
class [[nodiscard]] Result<void, E> {
  static_assert(std::is_trivially_copyable_v<E>);

 public:
  Result() = default;
  Result(E e) : ok_(false), err_(e) {}  // NOLINT
  template <detail::WrapsInto<void, E> F>
  Result(F&& f) : ok_(false), err_(std::forward<F>(f)) {}  // NOLINT
  bool ok() const { return ok_; }
  bool is_err() const { return !ok_; }
  E error() const { return err_; }
  E take_error() { return err_; }
  // The status number, 0 for success (for an error that carries one as `code`).
  std::uint32_t code() const { return ok_ ? 0 : err_.code; }

 private:
  bool ok_ = true;
  E err_{};
};

}  // namespace support

// Ends the enclosing function with the error of a failed result: `expr` is a result (a call or a
// named one), and its error becomes the function's own result (wrapped where the types differ).
// A successful result's value stays where it is. Results of calls live until the end of the check.
#define NEMBRA_TRY(expr)                                                     \
  do {                                                                       \
    auto&& nembra_try_result_ = (expr);                                      \
    if (nembra_try_result_.is_err()) return nembra_try_result_.take_error(); \
  } while (0)
