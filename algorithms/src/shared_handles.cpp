// Releases of the shared module and stream handles the host hands to the solver.
#include "nembra_algorithms/shared_handles.h"

#include "stravel/driver/safe/core.h"

namespace nembra_algorithms {

// The device layer's shared-handle release: the last reference destroys the object and frees
// its block.
void release_module_ref(nembra_abi::ModuleBlock* module) noexcept(false) {
  stravel::driver::safe::ModuleRef::release(reinterpret_cast<stravel::driver::safe::CudaModule*>(module));
}

void release_stream_ref(nembra_abi::StreamBlock* stream) noexcept(false) {
  stravel::driver::safe::StreamRef::release(reinterpret_cast<stravel::driver::safe::CudaStream*>(stream));
}

}  // namespace nembra_algorithms
