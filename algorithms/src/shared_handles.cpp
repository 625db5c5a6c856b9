#include "nembra_algorithms/shared_handles.h"

#include <atomic>

namespace nembra_algorithms {
namespace {

// True when this decrement gave back the last strong reference.
bool drop_strong(std::atomic<std::uint64_t>& strong) {
  if (strong.fetch_sub(1, std::memory_order_release) != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

}  // namespace

void release_module_ref(nembra_abi::ModuleBlock* module) noexcept(false) {
  if (drop_strong(module->strong)) {
    // TODO: destroy the module on its last reference (unload the driver module, give back its
    // context reference, free the block) once the device layer's typed handles take over here.
  }
}

void release_stream_ref(nembra_abi::StreamBlock* stream) noexcept(false) {
  if (drop_strong(stream->strong)) {
    // TODO: destroy the stream on its last reference (destroy the driver stream, lower the
    // context's stream count, give back its context reference, free the block) once the device
    // layer's typed handles take over here.
  }
}

}  // namespace nembra_algorithms
