// The owning cuBLAS handle.
#include "stravel/cublas/safe.h"

#include "stravel/fault_sites.h"

namespace stravel::cublas::safe {

namespace {
// The release's destroy: a failure is a required-result fault.
void destroy_or_fault(result::Handle h, const support::Location& at) {
  Result<void> r = result::destroy_handle(h);
  if (r.is_err()) vendor::panic_with_error(at, vendor::kRequiredResultText, r.error());
}
// The driver's stream handle as the vendor declares it (the same opaque pointer).
result::Stream vendor_stream(const dsafe::CudaStream& s) { return reinterpret_cast<result::Stream>(s.stream_handle); }
}  // namespace

Result<CudaBlas> CudaBlas::create(dsafe::StreamRef stream) {
  // Binds as the releases do: a pending failure stays pending, a binding failure is stored in the
  // context, and the handle is made in every case.
  stream->context->bind_for_release();
  Result<result::Handle> h = result::create_handle();
  NEMBRA_TRY(h);  // `stream` is given up
  Result<void> tied = result::set_stream(h.value(), vendor_stream(*stream));
  if (tied.is_err()) {
    destroy_or_fault(h.value(), sites::cublas::kCreateDestroy);
    return tied.error();
  }
  return CudaBlas(h.value(), std::move(stream));
}

CudaBlas::~CudaBlas() noexcept(false) {
  result::Handle h = handle;
  handle = nullptr;
  // The stream references are members: they go after the destroy, also when it faults.
  if (h != nullptr) destroy_or_fault(h, sites::cublas::kHandleRelease);
  stream.reset();
  bound_.reset();
}

Result<void> CudaBlas::set_stream(dsafe::StreamRef next) {
  dsafe::StreamRef previous = std::move(stream);
  stream = std::move(next);
  Result<void> r = result::set_stream(handle, vendor_stream(*stream));
  if (r.ok()) {
    bound_.reset();  // `previous` goes on return
  } else if (!bound_) {
    bound_ = std::move(previous);  // the handle is still tied to it
  }
  return r;
}

Result<void> CudaBlas::set_pointer_mode(::cublasPointerMode_t mode) const {
  return result::check(result::loaded::cublasSetPointerMode_v2(handle, mode));
}

Result<::cublasPointerMode_t> CudaBlas::get_pointer_mode() const {
  ::cublasPointerMode_t mode;
  const sys::cublasStatus_t s = result::loaded::cublasGetPointerMode_v2(handle, &mode);
  if (static_cast<std::uint32_t>(s) != 0) return CublasError{s};
  return std::move(mode);
}

}  // namespace stravel::cublas::safe
