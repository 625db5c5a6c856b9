// The challenge package's owned error value: an inner error (a message text or a DriverError)
// with a chain of outer context messages, and Outcome<T>, "a T or an ErrorReport".
#pragma once
#include <cstdint>
#include <new>
#include <string_view>
#include <utility>

#include "stravel/driver/result.h"
#include "support/text.h"
#include "support/vec.h"

namespace nembra_challenges {

using stravel::driver::result::DriverError;

class ErrorReport {
 public:
  static ErrorReport msg(support::Text&& text) {
    ErrorReport e;
    e.message_ = std::move(text);
    return e;
  }
  static ErrorReport msg(std::string_view text) { return msg(support::Text(text)); }
  static ErrorReport from(DriverError error) {
    ErrorReport e;
    e.driver_code_ = error.code;
    return e;
  }

  ErrorReport(ErrorReport&&) noexcept = default;
  ErrorReport& operator=(ErrorReport&&) noexcept = default;

  // Adds an outer message; the chain prints outermost first.
  ErrorReport& context(std::string_view outer) {
    outer_.push(support::Text(outer));
    return *this;
  }

  bool is_driver_error() const { return driver_code_ != 0; }
  DriverError driver_error() const { return DriverError{driver_code_}; }
  // The inner message text (empty for a driver error).
  std::string_view message() const { return message_.view(); }
  // Outer messages, then the inner error, joined by ": "; a driver error prints in its display
  // form.
  support::Text to_text() const;

 private:
  ErrorReport() = default;
  support::Vec<support::Text> outer_;
  support::Text message_;
  std::uint32_t driver_code_ = 0;
};

// A T or an ErrorReport. Test with ok() before touching value().
template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T&& v) : ok_(true) { ::new (&value_) T(std::move(v)); }               // NOLINT
  Outcome(ErrorReport&& e) : ok_(false) { ::new (&error_) ErrorReport(std::move(e)); }  // NOLINT
  Outcome(DriverError e) : Outcome(ErrorReport::from(e)) {}                     // NOLINT
  Outcome(Outcome&& o) : ok_(o.ok_) {
    if (ok_) ::new (&value_) T(std::move(o.value_));
    else ::new (&error_) ErrorReport(std::move(o.error_));
  }
  Outcome(const Outcome&) = delete;
  Outcome& operator=(const Outcome&) = delete;
  ~Outcome() noexcept(false) {
    if (ok_) value_.~T();
    else error_.~ErrorReport();
  }

  bool ok() const { return ok_; }
  bool is_err() const { return !ok_; }
  T& value() { return value_; }
  const T& value() const { return value_; }
  T take() { return std::move(value_); }
  const ErrorReport& error() const { return error_; }
  ErrorReport take_error() { return std::move(error_); }

 private:
  bool ok_;
  union {
    T value_;
    ErrorReport error_;
  };
};

}  // namespace nembra_challenges
