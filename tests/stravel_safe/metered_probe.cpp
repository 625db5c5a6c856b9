// Compiled with the meter pass: the device layer's buffer operations instantiated here are
// metered copies, as in the challenge and the solver.
#include <cstdint>

#include "stravel/driver/safe/core.h"

extern "C" void stravel_safe_metered_alloc(void* stream_block, std::uint64_t bytes) {
  auto* s = static_cast<stravel::driver::safe::CudaStream*>(stream_block);
  auto r = s->alloc<std::uint8_t>(bytes);
  (void)r.ok();
}
