// The challenge package's owned error value: an inner error (a message text or a DriverError)
// with a chain of outer context messages, and Outcome<T>, "a T or an ErrorReport".
#pragma once
#include <cstdint>
#include <string_view>
#include <utility>

#include "stravel/driver/result.h"
#include "support/result.h"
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
  static ErrorReport from(DriverError error) { return ErrorReport(error); }
  // A failed driver step's report.
  explicit ErrorReport(DriverError error) : driver_code_(error.code) {}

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

// A T or an ErrorReport. A DriverError returned as an Outcome becomes its report.
template <class T>
using Outcome = support::Result<T, ErrorReport>;

}  // namespace nembra_challenges
