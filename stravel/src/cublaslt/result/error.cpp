// The forms of the cuBLASLt layer's CublasError (the cuBLAS status names).
#include "stravel/cublaslt/error.h"

namespace stravel::cublaslt::result {

void CublasError::debug_fmt(support::Text& out, bool alternate) const {
  out.append(alternate ? "CublasError(\n    " : "CublasError(");
  ::stravel::cublas::sys::append_status_debug(out, status);
  out.append(alternate ? ",\n)" : ")");
}

void CublasError::display_fmt(support::Text& out, bool) const { debug_fmt(out, false); }

support::Text CublasError::to_text() const {
  support::Text t;
  display_fmt(t);
  return t;
}

}  // namespace stravel::cublaslt::result
