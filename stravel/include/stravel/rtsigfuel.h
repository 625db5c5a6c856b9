// The GPU access package's own metering counters. The host reads (and may write) them around a
// call; nothing in the library reads them except take_fuel_used. Every operation is one relaxed
// atomic read-modify-write: no lock, no heap, no driver call, never metered.
#pragma once
#include <cstdint>

#define STRAVEL_EXPORT __attribute__((visibility("default")))

extern "C" {
// GPU-side fuel charged since the last launch metering step.
STRAVEL_EXPORT extern std::uint64_t __stravel_fuel_used;
// XOR of the constants folded by the package's charging code.
STRAVEL_EXPORT extern std::uint64_t __stravel_runtime_signature;
// Tracked device bytes held, across all contexts (wraps modulo 2^64).
STRAVEL_EXPORT extern std::uint64_t __stravel_device_memory_used;
// Host bytes as counted (no code of the system changes it).
STRAVEL_EXPORT extern std::uint64_t __stravel_host_memory_used;
}

namespace stravel {

struct RTSigFuel {
  RTSigFuel() = delete;
  // Exchanges __stravel_fuel_used with 0 and returns what it held.
  static std::uint64_t take_fuel_used();
  static void add_device_memory_used(std::uint64_t n);
  static void remove_device_memory_used(std::uint64_t n);
  static void add_host_memory_used(std::uint64_t n);
  static void remove_host_memory_used(std::uint64_t n);
};

}  // namespace stravel
