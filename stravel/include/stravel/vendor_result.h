// "A value or a vendor library's error", shared by the result layers of the runtime, cuBLAS and
// cuBLASLt. E is a small error value (one status) with `void debug_fmt(support::Text&) const`.
// Test with ok() before touching value(); a void result is success or an error.
#pragma once
#include <new>
#include <string_view>
#include <utility>

#include "support/fault.h"
#include "support/text.h"

namespace stravel {

template <class T, class E>
class [[nodiscard]] VendorResult {
 public:
  VendorResult(T&& v) : ok_(true) { ::new (&value_) T(std::move(v)); }  // NOLINT: implicit on purpose
  VendorResult(E e) : ok_(false) { ::new (&err_) E(e); }                // NOLINT
  VendorResult(VendorResult&& o) : ok_(o.ok_) {
    if (ok_) ::new (&value_) T(std::move(o.value_));
    else ::new (&err_) E(o.err_);
  }
  VendorResult(const VendorResult&) = delete;
  VendorResult& operator=(const VendorResult&) = delete;
  ~VendorResult() noexcept(noexcept(std::declval<T&>().~T())) {
    if (ok_) value_.~T();
  }

  bool ok() const { return ok_; }
  bool is_err() const { return !ok_; }
  E error() const { return err_; }
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  // Moves the value out (the result keeps a moved-from T).
  T take() { return std::move(value_); }

 private:
  bool ok_;
  union {
    T value_;
    E err_;
  };
};

template <class E>
class [[nodiscard]] VendorResult<void, E> {
 public:
  VendorResult() : ok_(true), err_{} {}
  VendorResult(E e) : ok_(false), err_(e) {}  // NOLINT
  bool ok() const { return ok_; }
  bool is_err() const { return !ok_; }
  E error() const { return err_; }

 private:
  bool ok_;
  E err_;
};

// The runtime's fixed text of the required-result fault (an operation whose success is required
// returned an error); the message goes on with ": " and the error's debug form.
inline constexpr std::string_view kRequiredResultText = "called `Result::unwrap()` on an `Err` value";

// Raises a fault at `at` whose message is `text`, ": " and the debug form of `e`.
template <class E>
[[noreturn]] void panic_with_error(const support::Location& at, std::string_view text, const E& e) {
  support::Text msg;
  msg.append(text).append(": ");
  e.debug_fmt(msg);
  support::panic(at, static_cast<support::Text&&>(msg));
}

}  // namespace stravel
