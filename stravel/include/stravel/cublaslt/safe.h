// Owning cuBLASLt values: a handle tied to one stream with its workspace, and the three descriptor
// kinds with the attributes this package writes into them. Every release destroys its vendor
// object; a failed destroy is a fault.
//
//   auto lt = CudaBlasLT::create(stream.clone());          // Result<CudaBlasLT>
//   auto layout = MatrixLayout::create(CUDA_R_32F, m, n, m);
//   layout.value().set_batch(3, m * n);
//   auto desc = MatmulDesc::create(CUBLAS_COMPUTE_32F, CUDA_R_32F);
//   desc.value().set_transpose(1, Operand::A);
//   desc.value().set_epilogue(Activation::Relu, &bias_ptr, std::nullopt);
// A caller hands lt.workspace.buffer.device_ptr and lt.workspace.size to result::matmul itself.
#pragma once
#include <cstdint>
#include <optional>

#include "stravel/cublaslt/result.h"
#include "stravel/cublaslt/safe/workspace.h"
#include "stravel/fault_sites.h"
#include "stravel/vendor_fault.h"

namespace stravel::cublaslt::safe {

using result::CublasError;
template <class T>
using Result = result::Result<T>;

// Attribute numbers the setters write.
inline constexpr std::uint32_t kLayoutBatchCount = 5;
inline constexpr std::uint32_t kLayoutBatchStride = 6;
inline constexpr std::uint32_t kDescTransA = 3;  // + operand
inline constexpr std::uint32_t kDescEpilogue = 7;
inline constexpr std::uint32_t kDescBiasPointer = 8;
inline constexpr std::uint32_t kDescBiasBatchStride = 10;
inline constexpr std::uint32_t kPrefMaxWorkspaceBytes = 1;

enum class Activation : std::uint8_t { Relu = 0, Gelu = 1 };
// The operand whose operation set_transpose writes (attribute 3 for A, 4 for B).
enum class Operand : std::uint8_t { A = 0, B = 1 };

// The epilogue code for an activation, with or without a bias vector.
std::uint32_t epilogue_code(std::optional<Activation> activation, bool bias);

class CudaBlasLT {
 public:
  // Makes the cuBLASLt handle and the workspace on `stream` (the reference passes in). A failed
  // create is returned; a failed workspace destroys the new handle and then faults.
  static Result<CudaBlasLT> create(dsafe::StreamRef stream);

  CudaBlasLT(CudaBlasLT&& o) noexcept
      : handle(o.handle), workspace(std::move(o.workspace)), stream(std::move(o.stream)) {
    o.handle = nullptr;
  }
  CudaBlasLT(const CudaBlasLT&) = delete;
  CudaBlasLT& operator=(const CudaBlasLT&) = delete;
  // Destroys the handle (a failure faults), then releases the workspace and the stream reference.
  ~CudaBlasLT() noexcept(false);

  result::Handle handle;
  Workspace workspace;
  dsafe::StreamRef stream;

 private:
  CudaBlasLT(result::Handle h, Workspace&& w, dsafe::StreamRef&& s)
      : handle(h), workspace(std::move(w)), stream(std::move(s)) {}
};

namespace detail {
// The expectation texts of the descriptor releases.
inline constexpr char kLayoutDestroyText[] = "Unable to destroy matrix layout";
inline constexpr char kDescDestroyText[] = "Unable to destroy matmul desc";
inline constexpr char kPrefDestroyText[] = "Unable to destroy matmul pref";

// A descriptor owner: one vendor handle, moved (never copied), destroyed at its release; a failed
// destroy is an expectation fault with `Text` at `Site`.
template <class H, Result<void> (*Destroy)(H), const char* Text, const support::Location& Site>
class Descriptor {
 public:
  Descriptor(Descriptor&& o) noexcept : handle(o.handle) { o.handle = nullptr; }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() noexcept(false) {
    H h = handle;
    handle = nullptr;
    if (h == nullptr) return;
    Result<void> r = Destroy(h);
    if (r.is_err()) vendor::panic_with_error(Site, Text, r.error());
  }

  H handle;

 protected:
  explicit Descriptor(H h) : handle(h) {}
};
}  // namespace detail

class MatrixLayout : public detail::Descriptor<result::MatrixLayoutHandle, &result::destroy_matrix_layout,
                                               detail::kLayoutDestroyText, sites::cublaslt::kLayoutRelease> {
 public:
  static Result<MatrixLayout> create(std::uint32_t data_type, std::uint64_t rows, std::uint64_t cols,
                                     std::int64_t ld);
  // The batch count, then the stride between its matrices (not tried when the count fails).
  Result<void> set_batch(std::int32_t count, std::int64_t stride);

 private:
  using Descriptor::Descriptor;
};

class MatmulDesc : public detail::Descriptor<result::MatmulDescHandle, &result::destroy_matmul_desc,
                                             detail::kDescDestroyText, sites::cublaslt::kDescRelease> {
 public:
  static Result<MatmulDesc> create(std::uint32_t compute_type, std::uint32_t scale_type);
  // The operand's operation: 0 as stored, 1 transposed (written unchanged).
  Result<void> set_transpose(std::uint32_t transpose, Operand operand);
  // With a bias: its address, its batch stride when given, then the code; without: only the code.
  Result<void> set_epilogue(std::optional<Activation> activation, const std::uint64_t* bias,
                            std::optional<std::int64_t> stride);

 private:
  using Descriptor::Descriptor;
};

class MatmulPref : public detail::Descriptor<result::MatmulPrefHandle, &result::destroy_matmul_pref,
                                             detail::kPrefDestroyText, sites::cublaslt::kPrefRelease> {
 public:
  static Result<MatmulPref> create();
  Result<void> set_workspace_size(std::uint64_t size);

 private:
  using Descriptor::Descriptor;
};

}  // namespace stravel::cublaslt::safe
