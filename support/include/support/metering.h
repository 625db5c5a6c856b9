// Execution metering counters. The exported counters are read (and __fuel_remaining set) by the
// host; the thread-local pair is run up by the per-block step that the meter pass inserts and is
// flushed by __commit_tls before every normal return of a metered function.
#pragma once
#include <cstdint>

#define NEMBRA_EXPORT __attribute__((visibility("default")))
#define NEMBRA_TLS_IE __attribute__((tls_model("initial-exec")))

extern "C" {
NEMBRA_EXPORT extern std::int64_t __fuel_remaining;
NEMBRA_EXPORT extern std::uint64_t __runtime_signature;
NEMBRA_EXPORT extern std::int64_t __curr_memory_usage;
NEMBRA_EXPORT extern std::int64_t __total_memory_usage;
NEMBRA_EXPORT extern std::int64_t __max_memory_usage;

extern thread_local std::int64_t __thread_local_fuel_used NEMBRA_TLS_IE;
extern thread_local std::uint64_t __thread_local_runtime_signature NEMBRA_TLS_IE;

// Flushes the calling thread's pending fuel (through __check_fuel) and signature.
void __commit_tls(void);
// Takes amount from the budget; a budget left below zero prints the signature and exits with 87.
void __check_fuel(std::uint64_t amount);
}

namespace support {
// Value of __runtime_signature at load: a fixed non-zero constant of the build.
inline constexpr std::uint64_t kInitialRuntimeSignature = 0x9e3779b97f4a7c15ull;
inline constexpr std::int64_t kInitialFuel = 10000;
inline constexpr int kExitOutOfFuel = 87;
}  // namespace support
