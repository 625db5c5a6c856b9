// The cuBLASLt layer's error value: a type of its own, of the same form as cuBLAS's CublasError,
// naming the status by the cuBLAS status names (stravel/cublas/error.h).
#pragma once
#include "stravel/cublas/error.h"
#include "stravel/cublaslt/sys.h"
#include "stravel/vendor/result.h"

namespace stravel::cublaslt::result {

// A failed cuBLASLt call.
using CublasError = ::stravel::cublas::detail::StatusError<1>;
template <class T>
using Result = ::support::Result<T, CublasError>;

}  // namespace stravel::cublaslt::result
