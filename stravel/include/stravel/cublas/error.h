// The cuBLAS status names and the cuBLAS error value. The names are the package's own table:
// printing never calls the library.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "stravel/cublas/sys.h"
#include "stravel/vendor/result.h"
#include "support/text.h"

namespace stravel::cublas::sys {

inline constexpr std::size_t kStatusNameCount = 10;

// The status's name (CUBLAS_STATUS_...), or null for a value that is no member.
const char* status_name(std::uint32_t status) noexcept;
// The debug form of a status: its bare name, or cublasStatus_t(<n>) for a value that is no member.
void append_status_debug(support::Text& out, std::uint32_t status);

}  // namespace stravel::cublas::sys

namespace stravel::cublas::detail {

// The error value of a layer whose calls return a cuBLAS status, never CUBLAS_STATUS_SUCCESS when
// made by a result layer. cuBLAS's CublasError (Layer 0) and cuBLASLt's (Layer 1) are two types of
// this one form.
template <int Layer>
struct StatusError {
  std::uint32_t status;  // as the call returned it (the vendor's enumeration cannot hold every value)

  // CublasError(<name>); alternate = the same as a multi-line tuple.
  void debug_fmt(support::Text& out, bool alternate = false) const;
  // Exactly the ordinary debug form, whatever `alternate` asks for.
  void display_fmt(support::Text& out, bool alternate = false) const;
  support::Text to_text() const;

  template <class C, class Tr>
  friend std::basic_ostream<C, Tr>& operator<<(std::basic_ostream<C, Tr>& os, const StatusError& e) {
    return vendor::print_display(os, e);
  }
  friend bool operator==(StatusError a, StatusError b) { return a.status == b.status; }
};
extern template struct StatusError<0>;
extern template struct StatusError<1>;

}  // namespace stravel::cublas::detail

namespace stravel::cublas::result {

// A failed cuBLAS call.
using CublasError = detail::StatusError<0>;
template <class T>
using Result = ::support::Result<T, CublasError>;

}  // namespace stravel::cublas::result
