// The metering counters and the flush routines. This file is never metered: __commit_tls and
// __check_fuel carry no per-block step of their own.
#include "support/metering.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" {
NEMBRA_EXPORT std::int64_t __fuel_remaining = support::kInitialFuel;
NEMBRA_EXPORT std::uint64_t __runtime_signature = support::kInitialRuntimeSignature;
NEMBRA_EXPORT std::int64_t __curr_memory_usage = 0;
NEMBRA_EXPORT std::int64_t __total_memory_usage = 0;
NEMBRA_EXPORT std::int64_t __max_memory_usage = 0;

__attribute__((visibility("hidden"))) thread_local std::int64_t __thread_local_fuel_used NEMBRA_TLS_IE = 0;
__attribute__((visibility("hidden"))) thread_local std::uint64_t __thread_local_runtime_signature NEMBRA_TLS_IE = 0;

__attribute__((visibility("hidden"))) void __check_fuel(std::uint64_t amount) {
  // One atomic step per attempt. A budget that is already negative (down to -2^63) is spent: the
  // subtraction saturates at the most negative value instead of wrapping round to a large budget,
  // so the test below sees it negative whatever the host stored.
  const std::int64_t take = static_cast<std::int64_t>(amount);
  std::int64_t old = __atomic_load_n(&__fuel_remaining, __ATOMIC_RELAXED);
  std::int64_t left;
  do {
    if (__builtin_sub_overflow(old, take, &left)) left = INT64_MIN;
  } while (!__atomic_compare_exchange_n(&__fuel_remaining, &old, left, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
  if (left < 0) {
    std::uint64_t sig = __atomic_load_n(&__runtime_signature, __ATOMIC_RELAXED);
    std::printf("\nRuntime signature: %lu\n", static_cast<unsigned long>(sig));
    std::exit(support::kExitOutOfFuel);
  }
}

__attribute__((visibility("hidden"))) void __commit_tls(void) {
  std::int64_t fuel = __thread_local_fuel_used;
  if (fuel >= 1) {
    __check_fuel(static_cast<std::uint64_t>(fuel));
    __thread_local_fuel_used = 0;
  }
  std::uint64_t sig = __thread_local_runtime_signature;
  if (sig != 0) {
    __atomic_fetch_xor(&__runtime_signature, sig, __ATOMIC_RELAXED);
    __thread_local_runtime_signature = 0;
  }
}
}
