// The cuBLASLt result layer: one cuBLASLt call per function, its status turned into success or a
// CublasError (never metered). Creating functions read their out-handle only on success.
#pragma once
#include <cstdint>

#include "stravel/cublaslt/error.h"
#include "stravel/cublaslt/sys.h"

namespace stravel::cublaslt::result {

namespace sys = ::stravel::cublaslt::sys;

using Handle = ::cublasLtHandle_t;
using MatrixLayoutHandle = ::cublasLtMatrixLayout_t;
using MatmulDescHandle = ::cublasLtMatmulDesc_t;
using MatmulPrefHandle = ::cublasLtMatmulPreference_t;
using HeuristicResult = ::cublasLtMatmulHeuristicResult_t;
using Algo = ::cublasLtMatmulAlgo_t;
using Stream = ::cudaStream_t;
static_assert(sizeof(HeuristicResult) == 96);

// CUBLAS_STATUS_NOT_SUPPORTED: the heuristic found no algorithm.
inline constexpr std::uint32_t kStatusNotSupported = 15;

// Status 0 is success; every other status is its error.
inline Result<void> check(::cublasStatus_t status) {
  if (static_cast<std::uint32_t>(status) == 0) return Result<void>();
  return CublasError{status};
}

Result<Handle> create_handle();
Result<void> destroy_handle(Handle handle);

Result<MatrixLayoutHandle> create_matrix_layout(std::uint32_t data_type, std::uint64_t rows, std::uint64_t cols,
                                                std::int64_t ld);
Result<void> set_matrix_layout_attribute(MatrixLayoutHandle layout, std::uint32_t attr, const void* buf,
                                     std::size_t size);
Result<void> destroy_matrix_layout(MatrixLayoutHandle layout);

Result<MatmulDescHandle> create_matmul_desc(std::uint32_t compute_type, std::uint32_t scale_type);
Result<void> set_matmul_desc_attribute(MatmulDescHandle desc, std::uint32_t attr, const void* buf, std::size_t size);
Result<void> destroy_matmul_desc(MatmulDescHandle desc);

Result<MatmulPrefHandle> create_matmul_pref();
Result<void> set_matmul_pref_attribute(MatmulPrefHandle pref, std::uint32_t attr, const void* buf, std::size_t size);
Result<void> destroy_matmul_pref(MatmulPrefHandle pref);

// Asks for one algorithm. A success with no record is CUBLAS_STATUS_NOT_SUPPORTED; a record whose
// own state is not success is that state's error.
Result<HeuristicResult> get_matmul_algo_heuristic(Handle handle, MatmulDescHandle desc, MatrixLayoutHandle a,
                                                  MatrixLayoutHandle b, MatrixLayoutHandle c, MatrixLayoutHandle d,
                                                  MatmulPrefHandle pref);

// beta comes right after alpha here; cublasLtMatmul takes it after B's layout.
Result<void> matmul(Handle handle, MatmulDescHandle desc, const void* alpha, const void* beta, const void* a,
                MatrixLayoutHandle a_layout, const void* b, MatrixLayoutHandle b_layout, const void* c,
                MatrixLayoutHandle c_layout, void* d, MatrixLayoutHandle d_layout, const Algo* algo,
                void* workspace, std::uint64_t workspace_size, Stream stream);

}  // namespace stravel::cublaslt::result
