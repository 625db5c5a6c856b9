// The cuBLAS status names and the forms of the CublasError of cuBLAS and of cuBLASLt.
#include "stravel/cublas/error.h"

namespace stravel::cublas::sys {

// Turns a raw cuBLAS status into text: the table gives the enumerator's name, and the error type
// wraps it as `CublasError(...)`. Display and to_text both end in the single-line debug form, so
// status 1 prints as CublasError(CUBLAS_STATUS_NOT_INITIALIZED). A null return means that the
// table has no such number.
const char* status_name(std::uint32_t status) noexcept {
  switch (status) {
    case 0: return "CUBLAS_STATUS_SUCCESS";
    case 1: return "CUBLAS_STATUS_NOT_INITIALIZED";
    case 3: return "CUBLAS_STATUS_ALLOC_FAILED";
    case 7: return "CUBLAS_STATUS_INVALID_VALUE";
    case 8: return "CUBLAS_STATUS_ARCH_MISMATCH";
    case 11: return "CUBLAS_STATUS_MAPPING_ERROR";
    case 13: return "CUBLAS_STATUS_EXECUTION_FAILED";
    case 14: return "CUBLAS_STATUS_INTERNAL_ERROR";
    case 15: return "CUBLAS_STATUS_NOT_SUPPORTED";
    case 16: return "CUBLAS_STATUS_LICENSE_ERROR";
    default: return nullptr;
  }
}

// Relies on that null for unlisted numbers: status 5 comes out as cublasStatus_t(5).
void append_status_debug(support::Text& out, std::uint32_t status) {
  vendor::append_status_debug(out, status_name(status), "cublasStatus_t", status);
}

}  // namespace stravel::cublas::sys

namespace stravel::cublas::detail {

template <int Layer>
void StatusError<Layer>::debug_fmt(support::Text& out, bool alternate) const {
  vendor::append_status_tuple(out, "CublasError", alternate, &sys::append_status_debug, status);
}

// The flag is dropped, so display stays on one line whatever the caller passes.
template <int Layer>
void StatusError<Layer>::display_fmt(support::Text& out, bool) const {
  debug_fmt(out, false);
}

template <int Layer>
support::Text StatusError<Layer>::to_text() const {
  support::Text t;
  display_fmt(t);
  return t;
}

// cuBLAS's and cuBLASLt's CublasError.
template struct StatusError<0>;
// The members are defined in this source file, so another Layer value needs its own instantiation
// here to link.
template struct StatusError<1>;

}  // namespace stravel::cublas::detail
