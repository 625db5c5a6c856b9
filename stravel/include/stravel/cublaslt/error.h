// The cuBLASLt layer's error value: a type of its own, of the same form as cuBLAS's, naming the
// status by the cuBLAS status names (stravel/cublas/error.h).
#pragma once
#include <cstdint>
#include <iosfwd>

#include "stravel/cublas/error.h"
#include "stravel/cublaslt/sys.h"
#include "stravel/vendor/result.h"
#include "support/text.h"

namespace stravel::cublaslt::result {

struct CublasError;
template <class T>
using Result = ::stravel::vendor::Result<T, CublasError>;

// A failed cuBLASLt call: its cuBLAS status, never CUBLAS_STATUS_SUCCESS when made by the result
// layer.
struct CublasError {
  ::cublasStatus_t status;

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

}  // namespace stravel::cublaslt::result
