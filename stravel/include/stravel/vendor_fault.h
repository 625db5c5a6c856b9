// The two fault forms of the vendor libraries' owning layers: a required-result fault (an operation
// whose success is required returned an error) and an expectation fault (a fixed text), each
// ending with ": " and the error's debug form.
#pragma once
#include <string_view>
#include <utility>

#include "support/fault.h"
#include "support/text.h"

namespace stravel::vendor {

// The runtime's fixed text of the required-result fault.
inline constexpr std::string_view kRequiredResultText = "called `Result::unwrap()` on an `Err` value";

// Raises a fault at `at` whose message is `text`, ": " and the debug form of `e`.
template <class E>
[[noreturn]] void panic_with_error(const support::Location& at, std::string_view text, const E& e) {
  support::Text msg;
  msg.append(text).append(": ");
  e.debug_fmt(msg);
  support::panic(at, std::move(msg));
}

}  // namespace stravel::vendor
