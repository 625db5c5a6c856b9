// The cuBLAS result layer: each operation is one metered cuBLAS call (exactly as its binding: the
// charge, the fold, the table check, the call) with the status turned into success or a
// CublasError. Arguments pass through unchanged and in the vendor's order.
#pragma once
#include <cstdint>

#include "stravel/cublas/error.h"
#include "stravel/cublas/sys.h"

namespace stravel::cublas::result {

namespace sys = ::stravel::cublas::sys;

using Handle = ::cublasHandle_t;
using Stream = ::cudaStream_t;

// Status 0 is success; every other status is its error.
inline Result<void> check(sys::cublasStatus_t status) {
  if (static_cast<std::uint32_t>(status) == 0) return Result<void>();
  return CublasError{status};
}

Result<Handle> create_handle();
Result<void> destroy_handle(Handle handle);
Result<void> set_stream(Handle handle, Stream stream);

namespace detail {
// The operation over a binding F: F's own parameters, its status mapped.
template <auto F>
struct Op;
template <class... P, sys::cublasStatus_t (*F)(P...)>
struct Op<F> {
  static Result<void> call(P... args) { return check(F(args...)); }
};
}  // namespace detail

namespace loaded = ::stravel::cublas::sys::loaded;

// handle, trans, m, n, alpha, A, lda, x, incx, beta, y, incy
inline constexpr auto sgemv = &detail::Op<&loaded::cublasSgemv_v2>::call;
inline constexpr auto dgemv = &detail::Op<&loaded::cublasDgemv_v2>::call;
// handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc (sgemm charges 5*m*n*k)
inline constexpr auto sgemm = &detail::Op<&loaded::cublasSgemm_v2>::call;
inline constexpr auto dgemm = &detail::Op<&loaded::cublasDgemm_v2>::call;
// ... as gemm with strideA, strideB, strideC after the leading dimensions, then batchCount
inline constexpr auto sgemm_strided_batched = &detail::Op<&loaded::cublasSgemmStridedBatched>::call;
inline constexpr auto dgemm_strided_batched = &detail::Op<&loaded::cublasDgemmStridedBatched>::call;
// Untyped data with a data type after each matrix, then computeType and algo.
inline constexpr auto gemm_ex = &detail::Op<&loaded::cublasGemmEx>::call;
inline constexpr auto gemm_strided_batched_ex = &detail::Op<&loaded::cublasGemmStridedBatchedEx>::call;

}  // namespace stravel::cublas::result
