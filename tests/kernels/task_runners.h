// Task runners for the partitioner's tests that spread pieces differently from the serial
// default: every piece on its own plain thread at once (which ThreadSanitizer can see), and every
// piece in reverse order on the caller.
#pragma once
#include <cstdint>
#include <thread>
#include <vector>

#include "nembra_kernels/abi.h"

namespace task_runners {

inline void run_threaded(void*, std::uint64_t count, void* ctx, void (*body)(void*, std::uint64_t)) {
  std::vector<std::thread> threads;
  for (std::uint64_t i = 0; i < count; ++i) threads.emplace_back(body, ctx, i);
  for (std::thread& t : threads) t.join();
}
inline void run_reversed(void*, std::uint64_t count, void* ctx, void (*body)(void*, std::uint64_t)) {
  for (std::uint64_t i = count; i-- > 0;) body(ctx, i);
}
inline const nembra_kernels::Tasks kThreaded{nullptr, run_threaded};
inline const nembra_kernels::Tasks kReversed{nullptr, run_reversed};

}  // namespace task_runners
