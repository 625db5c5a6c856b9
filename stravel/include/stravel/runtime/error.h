// The CUDA runtime's status names and its error value.
//
// A cudaError (stravel::runtime::sys) prints as its bare name; a RuntimeError prints as
// RuntimeError(<name>, "<the runtime's description>"), the description fetched from the runtime
// library on every print and escaped byte by byte.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "stravel/runtime/sys.h"
#include "stravel/vendor/result.h"
#include "support/text.h"

namespace stravel::runtime::sys {

inline constexpr std::size_t kErrorNameCount = 132;

// The status's name, or null for a value up to 999 that has none; every value above 999 is
// cudaErrorApiFailureBase.
const char* error_name(std::uint32_t status) noexcept;
// The debug form of a status: its bare name, or cudaError(<n>) for a value without one.
void append_error_debug(support::Text& out, std::uint32_t status);

}  // namespace stravel::runtime::sys

namespace stravel::runtime::result {

struct RuntimeError;
template <class T>
using Result = ::support::Result<T, RuntimeError>;

// A failed runtime call: its status, never cudaSuccess when made by the result layer. Held as a
// plain 32-bit value: the vendor's enumeration cannot hold every status a library may return.
struct RuntimeError {
  std::uint32_t status;

  // The runtime's name and description of the status (cudaGetErrorName, cudaGetErrorString),
  // borrowed from the library. Always success; the first use may load the runtime library.
  Result<vendor::CStr> error_name() const;
  Result<vendor::CStr> error_string() const;

  // RuntimeError(<name>, "<description>"); alternate = the same as a multi-line tuple.
  void debug_fmt(support::Text& out, bool alternate = false) const;
  // Exactly the ordinary debug form, whatever `alternate` asks for.
  void display_fmt(support::Text& out, bool alternate = false) const;
  support::Text to_text() const;

  template <class C, class Tr>
  friend std::basic_ostream<C, Tr>& operator<<(std::basic_ostream<C, Tr>& os, const RuntimeError& e) {
    return vendor::print_display(os, e);
  }
  friend bool operator==(RuntimeError a, RuntimeError b) { return a.status == b.status; }
};

}  // namespace stravel::runtime::result
