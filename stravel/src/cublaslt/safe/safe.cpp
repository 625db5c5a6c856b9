// The cuBLASLt handle and the descriptor owners.
#include "stravel/cublaslt/safe.h"

namespace stravel::cublaslt::safe {

// A bias adds 4 to an activation's code: Relu goes from 2 to 6 and Gelu from 32 to 36. The case
// without an activation does not follow that sum, since a bias turns its 1 into 4, not 5.
std::uint32_t epilogue_code(std::optional<Activation> activation, bool bias) {
  if (!activation) return bias ? 4 : 1;
  switch (*activation) {
    case Activation::Relu: return bias ? 6 : 2;
    // Gelu leaves the switch for the return below it, so the function still ends in a return after
    // the switch.
    case Activation::Gelu: break;
  }
  return bias ? 36 : 32;
}

// --- CudaBlasLT ----------------------------------------------------------------------------------

Result<CudaBlasLT> CudaBlasLT::create(dsafe::StreamRef stream) {
  Result<result::Handle> handle = result::create_handle();
  NEMBRA_TRY(handle);  // `stream` is given back
  // The workspace gets a clone because `stream` itself is moved into the finished object at the
  // end.
  dsafe::Result<Workspace> workspace = Workspace::create(stream.clone());
  if (workspace.is_err()) {
    // The handle would be lost with the fault: destroy it first (its own status no longer matters).
    (void)result::destroy_handle(handle.value());
    // A workspace failure is raised, not returned, so an error result from this function can only
    // have come from `create_handle`.
    vendor::panic_with_error(sites::cublaslt::kWorkspaceCreate, vendor::kRequiredResultText, workspace.error());
  }
  return CudaBlasLT(handle.value(), workspace.take(), std::move(stream));
}

CudaBlasLT::~CudaBlasLT() noexcept(false) {
  result::Handle h = handle;
  // Cleared before the destroy, so a fault leaves no stale handle in the object. A null handle
  // skips the destroy but still gives up the workspace and the stream.
  handle = nullptr;
  // When the destroy faults, the workspace and the stream reference still go as members.
  if (h != nullptr) {
    Result<void> r = result::destroy_handle(h);
    if (r.is_err()) vendor::panic_with_error(sites::cublaslt::kHandleRelease, vendor::kRequiredResultText, r.error());
  }
  workspace.buffer.release();
  stream.reset();
}

// --- MatrixLayout --------------------------------------------------------------------------------

Result<MatrixLayout> MatrixLayout::create(std::uint32_t data_type, std::uint64_t rows, std::uint64_t cols,
                                          std::int64_t ld) {
  Result<result::MatrixLayoutHandle> h = result::create_matrix_layout(data_type, rows, cols, ld);
  NEMBRA_TRY(h);
  return MatrixLayout(h.value());
}


// The count goes first. If it fails, the stride is not sent; if the stride fails, the new count
// stays set on the layout.
Result<void> MatrixLayout::set_batch(std::int32_t count, std::int64_t stride) {
  NEMBRA_TRY(result::set_matrix_layout_attribute(handle, kLayoutBatchCount, &count, sizeof count));
  return result::set_matrix_layout_attribute(handle, kLayoutBatchStride, &stride, sizeof stride);
}

// --- MatmulDesc ----------------------------------------------------------------------------------

Result<MatmulDesc> MatmulDesc::create(std::uint32_t compute_type, std::uint32_t scale_type) {
  Result<result::MatmulDescHandle> h = result::create_matmul_desc(compute_type, scale_type);
  NEMBRA_TRY(h);
  return MatmulDesc(h.value());
}


Result<void> MatmulDesc::set_transpose(std::uint32_t transpose, Operand operand) {
  // The operand's numeric value is the offset from `kDescTransA`, so the enumerators must keep the
  // order of the library's attribute numbers. An operand of value 1 selects the attribute right
  // after `kDescTransA`.
  const std::uint32_t attr = kDescTransA + static_cast<std::uint32_t>(operand);
  return result::set_matmul_desc_attribute(handle, attr, &transpose, sizeof transpose);
}

// `bias` points to the 8-byte value that is stored as the bias pointer attribute; null means no
// bias, and `stride` is then ignored. The epilogue is written last, so a failure in an earlier
// step leaves the descriptor's epilogue as it was.
Result<void> MatmulDesc::set_epilogue(std::optional<Activation> activation, const std::uint64_t* bias,
                                  std::optional<std::int64_t> stride) {
  const std::uint32_t code = epilogue_code(activation, bias != nullptr);
  if (bias != nullptr) {
    Result<void> r = result::set_matmul_desc_attribute(handle, kDescBiasPointer, bias, sizeof *bias);
    NEMBRA_TRY(r);
    if (stride) {
      const std::int64_t s = *stride;
      r = result::set_matmul_desc_attribute(handle, kDescBiasBatchStride, &s, sizeof s);
      NEMBRA_TRY(r);
    }
  }
  return result::set_matmul_desc_attribute(handle, kDescEpilogue, &code, sizeof code);
}

// --- MatmulPref ----------------------------------------------------------------------------------

Result<MatmulPref> MatmulPref::create() {
  Result<result::MatmulPrefHandle> h = result::create_matmul_pref();
  NEMBRA_TRY(h);
  return MatmulPref(h.value());
}


Result<void> MatmulPref::set_workspace_size(std::uint64_t size) {
  return result::set_matmul_pref_attribute(handle, kPrefMaxWorkspaceBytes, &size, sizeof size);
}

}  // namespace stravel::cublaslt::safe
