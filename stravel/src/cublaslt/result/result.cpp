// The cuBLASLt result layer over the bindings.
#include "stravel/cublaslt/result.h"

namespace stravel::cublaslt::result {

namespace loaded = ::stravel::cublaslt::sys::loaded;

namespace {
// Wraps the cuBLASLt calls so that a nonzero status comes back as a CublasError and zero as
// success or a value. Creating calls share one template that lends the library a local handle to
// fill; calls without an output hand their status to check. Integer codes are cast to the vendor
// enums as they are, which leaves judging them to the library. Handles are plain values at this
// level, so the caller pairs each successful create with the matching destroy.
bool failed(::cublasStatus_t s) { return static_cast<std::uint32_t>(s) != 0; }

// A creating call: the new handle only on success.
template <class H, class Call>
Result<H> made(Call&& call) {
  // Handed out only after a zero status; whatever a failing call may have written here is dropped.
  H h = nullptr;
  const ::cublasStatus_t s = call(&h);
  if (failed(s)) return CublasError{s};
  return h;
}
}  // namespace

Result<Handle> create_handle() {
  return made<Handle>([](Handle* h) { return loaded::cublasLtCreate(h); });
}

Result<void> destroy_handle(Handle handle) { return check(loaded::cublasLtDestroy(handle)); }

Result<MatrixLayoutHandle> create_matrix_layout(std::uint32_t data_type, std::uint64_t rows, std::uint64_t cols,
                                                std::int64_t ld) {
  // Capturing by reference is enough because made runs the lambda before it returns.
  return made<MatrixLayoutHandle>([&](MatrixLayoutHandle* h) {
    return loaded::cublasLtMatrixLayoutCreate(h, static_cast<::cudaDataType_t>(data_type), rows, cols, ld);
  });
}

Result<void> set_matrix_layout_attribute(MatrixLayoutHandle layout, std::uint32_t attr, const void* buf,
                                         std::size_t size) {
  // The value travels as an untyped address and a byte count, so the caller has to match both to
  // the attribute.
  return check(
      loaded::cublasLtMatrixLayoutSetAttribute(layout, static_cast<::cublasLtMatrixLayoutAttribute_t>(attr), buf, size));
}

Result<void> destroy_matrix_layout(MatrixLayoutHandle layout) {
  return check(loaded::cublasLtMatrixLayoutDestroy(layout));
}

Result<MatmulDescHandle> create_matmul_desc(std::uint32_t compute_type, std::uint32_t scale_type) {
  return made<MatmulDescHandle>([&](MatmulDescHandle* h) {
    return loaded::cublasLtMatmulDescCreate(h, static_cast<::cublasComputeType_t>(compute_type),
                                            static_cast<::cudaDataType_t>(scale_type));
  });
}

Result<void> set_matmul_desc_attribute(MatmulDescHandle desc, std::uint32_t attr, const void* buf, std::size_t size) {
  return check(
      loaded::cublasLtMatmulDescSetAttribute(desc, static_cast<::cublasLtMatmulDescAttributes_t>(attr), buf, size));
}

Result<void> destroy_matmul_desc(MatmulDescHandle desc) { return check(loaded::cublasLtMatmulDescDestroy(desc)); }

Result<MatmulPrefHandle> create_matmul_pref() {
  return made<MatmulPrefHandle>([](MatmulPrefHandle* h) { return loaded::cublasLtMatmulPreferenceCreate(h); });
}

Result<void> set_matmul_pref_attribute(MatmulPrefHandle pref, std::uint32_t attr, const void* buf, std::size_t size) {
  return check(loaded::cublasLtMatmulPreferenceSetAttribute(
      pref, static_cast<::cublasLtMatmulPreferenceAttributes_t>(attr), buf, size));
}

Result<void> destroy_matmul_pref(MatmulPrefHandle pref) {
  return check(loaded::cublasLtMatmulPreferenceDestroy(pref));
}

Result<HeuristicResult> get_matmul_algo_heuristic(Handle handle, MatmulDescHandle desc, MatrixLayoutHandle a,
                                                  MatrixLayoutHandle b, MatrixLayoutHandle c, MatrixLayoutHandle d,
                                                  MatmulPrefHandle pref) {
  // One candidate is asked for (the 1 in the call below), so record is the only slot to fill.
  int returned = 0;
  HeuristicResult record{};
  const ::cublasStatus_t s = loaded::cublasLtMatmulAlgoGetHeuristic(handle, desc, a, b, c, d, pref, 1, &record, &returned);
  if (failed(s)) return CublasError{s};
  // A zero status with no candidate leaves record zero-filled; reporting it as not supported keeps
  // callers from running with an empty algorithm.
  if (returned == 0) return CublasError{static_cast<::cublasStatus_t>(kStatusNotSupported)};
  // The candidate carries a status of its own, which means something only once an entry was
  // returned, hence the last place.
  if (failed(record.state)) return CublasError{record.state};
  return record;
}

Result<void> matmul(Handle handle, MatmulDescHandle desc, const void* alpha, const void* beta, const void* a,
                    MatrixLayoutHandle a_layout, const void* b, MatrixLayoutHandle b_layout, const void* c,
                    MatrixLayoutHandle c_layout, void* d, MatrixLayoutHandle d_layout, const Algo* algo,
                    void* workspace, std::uint64_t workspace_size, Stream stream) {
  // The argument order changes here: beta moves from beside alpha to after b's layout. Both are
  // const void*, like a, b and c, so a swap would still compile.
  return check(loaded::cublasLtMatmul(handle, desc, alpha, a, a_layout, b, b_layout, beta, c, c_layout, d, d_layout,
                                      algo, workspace, workspace_size, stream));
}

}  // namespace stravel::cublaslt::result
