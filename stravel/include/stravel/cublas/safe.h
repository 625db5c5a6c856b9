// CudaBlas: a cuBLAS handle tied to one stream, kept alive while the handle uses it. Every cuBLAS
// call it makes is metered like its binding.
//
//   auto blas = CudaBlas::create(stream.clone());   // binds the stream's context to this thread
//   blas.value().set_stream(other.clone());
//   result::sgemm(blas.value().handle, ...);
#pragma once
#include <cstdint>

#include "stravel/cublas/result.h"
#include "stravel/vendor_fault.h"
#include "stravel/driver/safe/core.h"

namespace stravel::cublas::safe {

namespace dsafe = ::stravel::driver::safe;
using result::CublasError;
template <class T>
using Result = result::Result<T>;

class CudaBlas {
 public:
  // Binds the stream's context (failures kept as its sticky error), makes the handle and ties it
  // to the stream. The reference passes in; on failure it is given up.
  static Result<CudaBlas> create(dsafe::StreamRef stream);

  CudaBlas(CudaBlas&& o) noexcept : handle(o.handle), stream(std::move(o.stream)), bound_(std::move(o.bound_)) {
    o.handle = nullptr;
  }
  CudaBlas(const CudaBlas&) = delete;
  CudaBlas& operator=(const CudaBlas&) = delete;
  // Destroys the handle (a failure faults); the stream references are given up in every case.
  ~CudaBlas() noexcept(false);

  // Ties the handle to `stream` (the reference passes in). The object holds the new stream even
  // when cuBLAS refuses it; the stream the handle stays tied to is then kept until the release.
  Result<void> set_stream(dsafe::StreamRef stream);
  Result<void> set_pointer_mode(::cublasPointerMode_t mode) const;
  Result<::cublasPointerMode_t> get_pointer_mode() const;

  result::Handle handle;
  dsafe::StreamRef stream;

 private:
  CudaBlas(result::Handle h, dsafe::StreamRef&& s) : handle(h), stream(std::move(s)) {}
  // The stream the vendor handle was last tied to, while that is not `stream` (after a refused
  // set_stream).
  dsafe::StreamRef bound_;
};

}  // namespace stravel::cublas::safe
