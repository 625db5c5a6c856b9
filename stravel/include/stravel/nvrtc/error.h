// NVRTC result codes by name, and NvrtcError, the error value of the NVRTC result layer.
//
// Every NVRTC entry point returns a 32-bit result code, 0 for success. The result layer turns each
// other code into an NvrtcError holding it unchanged. Its debug form is the type name with the
// code's name in parentheses, NvrtcError(NVRTC_ERROR_COMPILATION); the printed form is that text
// exactly, whatever formatting options the caller gives.
#pragma once
#include <cstdint>
#include <iosfwd>

#include "stravel/vendor/result.h"
#include "support/text.h"

namespace stravel::nvrtc::sys {

// The name of a result code ("NVRTC_ERROR_INVALID_OPTION"), or null for a code past the table.
const char* result_name(std::uint32_t code) noexcept;
// The debug form of a code: its bare name, or nvrtcResult(<n>) for a code past the table.
void append_result_debug(support::Text& out, std::uint32_t code);

}  // namespace stravel::nvrtc::sys

namespace stravel::nvrtc::result {

struct NvrtcError {
  std::uint32_t code;

  // NvrtcError(NAME); alternate = the multi-line tuple form.
  void debug_fmt(support::Text& out, bool alternate = false) const;
  // Always the ordinary debug form, whatever `alternate` asks for.
  void display_fmt(support::Text& out, bool alternate = false) const;
  support::Text to_text() const;

  // The printed form on a standard stream, unformatted.
  template <class C, class Tr>
  friend std::basic_ostream<C, Tr>& operator<<(std::basic_ostream<C, Tr>& os, const NvrtcError& e) {
    return vendor::print_display(os, e);
  }
  friend bool operator==(NvrtcError a, NvrtcError b) { return a.code == b.code; }
};

}  // namespace stravel::nvrtc::result
