// The GPU access package's exported metering counters and the relaxed atomic steps that change them.
#include "stravel/rtsigfuel.h"

extern "C" {
// Zero-initialised storage, changed only through relaxed atomic steps.
STRAVEL_EXPORT constinit std::uint64_t __stravel_fuel_used = 0;
STRAVEL_EXPORT constinit std::uint64_t __stravel_runtime_signature = 0;
STRAVEL_EXPORT constinit std::uint64_t __stravel_device_memory_used = 0;
STRAVEL_EXPORT constinit std::uint64_t __stravel_host_memory_used = 0;
}

namespace stravel {

// Reading and zeroing are one step, so fuel added in between is not lost.
std::uint64_t RTSigFuel::take_fuel_used() {
  return __atomic_exchange_n(&__stravel_fuel_used, 0, __ATOMIC_RELAXED);
}

void RTSigFuel::add_device_memory_used(std::uint64_t n) {
  __atomic_fetch_add(&__stravel_device_memory_used, n, __ATOMIC_RELAXED);
}

// The subtraction wraps: removing more than was added leaves a huge count.
void RTSigFuel::remove_device_memory_used(std::uint64_t n) {
  __atomic_fetch_sub(&__stravel_device_memory_used, n, __ATOMIC_RELAXED);
}

void RTSigFuel::add_host_memory_used(std::uint64_t n) {
  __atomic_fetch_add(&__stravel_host_memory_used, n, __ATOMIC_RELAXED);
}

void RTSigFuel::remove_host_memory_used(std::uint64_t n) {
  __atomic_fetch_sub(&__stravel_host_memory_used, n, __ATOMIC_RELAXED);
}

}  // namespace stravel
