// What the vendor libraries' result layers share besides their results (support::Result with
// the library's error type): the borrowed text a vendor library hands out (CStr), the debug forms
// of a status, and the printed form of an error value on a standard stream, which is its display
// form whatever width, fill or flags the stream holds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string_view>

#include "support/result.h"
#include "support/text.h"

namespace stravel::vendor {

// A NUL-terminated text owned by a vendor library (valid while the library stays loaded, which is
// for the rest of the process): its address and its length counted up to and including the NUL.
// A null address (the library answered with none) has length 0 and reads as an empty text.
struct CStr {
  const char* ptr;
  std::size_t len;

  static CStr borrow(const char* p) {
    if (p == nullptr) return CStr{nullptr, 0};
    return CStr{p, std::char_traits<char>::length(p) + 1};
  }
  std::string_view view() const { return ptr == nullptr ? std::string_view() : std::string_view(ptr, len - 1); }
};

// A vendor status's debug form: its name, or `<type>(<n>)` for a value the library's table lacks.
inline void append_status_debug(support::Text& out, const char* name, std::string_view type, std::uint32_t status) {
  if (name != nullptr) {
    out.append(name);
  } else {
    out.append(type).append('(').append_u64(status).append(')');
  }
}

// The debug form of an error value that holds only a status: `<type>(<status>)`, or the same as a
// multi-line tuple when `alternate`; `status_debug` writes the status.
inline void append_status_tuple(support::Text& out, std::string_view type, bool alternate,
                                void (*status_debug)(support::Text&, std::uint32_t), std::uint32_t status) {
  out.append(type).append(alternate ? "(\n    " : "(");
  status_debug(out, status);
  out.append(alternate ? ",\n)" : ")");
}

// The printed form of an error value on a standard stream: its display form, written unformatted
// (so the stream's width, fill, precision and flags change nothing); the width is used up as a
// formatted insertion would use it.
template <class OStream, class E>
OStream& print_display(OStream& os, const E& e) {
  support::Text t;
  e.display_fmt(t);
  os.width(0);
  os.write(t.data(), static_cast<std::streamsize>(t.size()));
  return os;
}

}  // namespace stravel::vendor
