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

namespace stravel::cublas::result {

struct CublasError;
template <class T>
using Result = ::stravel::vendor::Result<T, CublasError>;

// A failed cuBLAS call: its status, never CUBLAS_STATUS_SUCCESS when made by the result layer.
struct CublasError {
  sys::cublasStatus_t status;

  // CublasError(<name>); alternate = the same as a multi-line tuple.
  void debug_fmt(support::Text& out, bool alternate = false) const;
  // Exactly the ordinary debug form, whatever `alternate` asks for.
  void display_fmt(support::Text& out, bool alternate = false) const;
  support::Text to_text() const;

  template <class C, class Tr>
  friend std::basic_ostream<C, Tr>& operator<<(std::basic_ostream<C, Tr>& os, const CublasError& e) {
    return vendor::print_display(os, e);
  }
  friend bool operator==(CublasError a, CublasError b) { return a.status == b.status; }
};

}  // namespace stravel::cublas::result
