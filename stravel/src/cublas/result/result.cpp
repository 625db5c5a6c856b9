// The cuBLAS handle operations of the result layer (metered in their bindings).
#include "stravel/cublas/result.h"

namespace stravel::cublas::result {

Result<Handle> create_handle() {
  Handle h;
  const sys::cublasStatus_t s = loaded::cublasCreate_v2(&h);
  if (static_cast<std::uint32_t>(s) != 0) return CublasError{s};
  return std::move(h);
}

Result<void> destroy_handle(Handle handle) { return check(loaded::cublasDestroy_v2(handle)); }

Result<void> set_stream(Handle handle, Stream stream) { return check(loaded::cublasSetStream_v2(handle, stream)); }

}  // namespace stravel::cublas::result
