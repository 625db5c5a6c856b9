// Compiled with the meter pass: the device layer's buffer operations instantiated here are
// metered copies, as in the challenge and the solver.
#include <cstdint>

#include "stravel/driver/safe/core.h"
#include "stravel/driver/safe/launch.h"

extern "C" void stravel_safe_metered_alloc(void* stream_block, std::uint64_t bytes) {
  auto* s = static_cast<stravel::driver::safe::CudaStream*>(stream_block);
  auto r = s->alloc<std::uint8_t>(bytes);
  (void)r.ok();
}

// A read-back of `len` 32-bit entries, then one launch of `kernel` with `pushes` plain arguments
// (the kernel ignores them), both in metered code.
extern "C" std::uint32_t stravel_safe_metered_readback_and_launch(void* stream_block, const void* slice,
                                                                  const void* kernel, int pushes) {
  using namespace stravel::driver::safe;  // NOLINT
  auto* s = static_cast<CudaStream*>(stream_block);
  const auto& b = *static_cast<const CudaSlice<std::uint32_t>*>(slice);
  auto v = s->memcpy_dtov(b);
  if (v.is_err()) return v.error().code;
  std::uint32_t x = 0;
  LaunchArgs args = s->launch_builder(*static_cast<const CudaFunction*>(kernel));
  for (int i = 0; i < pushes; ++i) args.push_arg(x);
  (void)args;
  return 0;
}
