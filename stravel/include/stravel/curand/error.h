// cuRAND statuses by name, and CurandError, the error value of the cuRAND result layer.
//
// Every cuRAND entry point returns a 32-bit status, 0 for success. The result layer turns each
// other status into a CurandError holding it unchanged. Its debug form is the type name with the
// status name in parentheses, CurandError(CURAND_STATUS_ALLOCATION_FAILED); the printed form is
// that text exactly, whatever formatting options the caller gives.
#pragma once
#include <cstdint>
#include <iosfwd>

#include "stravel/vendor/result.h"
#include "support/text.h"

namespace stravel::curand::sys {

// The name of a cuRAND status ("CURAND_STATUS_TYPE_ERROR"), or null for a value that is no member.
const char* status_name(std::uint32_t status) noexcept;
// The debug form of a status: its bare name, or curandStatus_t(<n>) for a value that is no member.
void append_status_debug(support::Text& out, std::uint32_t status);

}  // namespace stravel::curand::sys

namespace stravel::curand::result {

struct CurandError {
  std::uint32_t status;

  // CurandError(NAME); alternate = the multi-line tuple form.
  void debug_fmt(support::Text& out, bool alternate = false) const;
  // Always the ordinary debug form, whatever `alternate` asks for.
  void display_fmt(support::Text& out, bool alternate = false) const;
  support::Text to_text() const;

  // The printed form on a standard stream, unformatted.
  template <class C, class Tr>
  friend std::basic_ostream<C, Tr>& operator<<(std::basic_ostream<C, Tr>& os, const CurandError& e) {
    return vendor::print_display(os, e);
  }
  friend bool operator==(CurandError a, CurandError b) { return a.status == b.status; }
};

}  // namespace stravel::curand::result
