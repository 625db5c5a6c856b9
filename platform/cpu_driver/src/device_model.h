// The device the stand-in presents: what its attribute queries report and what its occupancy
// answers are computed from. Internal to the driver.
#pragma once
#include <algorithm>
#include <cstdint>

namespace cpu_driver::model {

constexpr int kMultiprocessors = 16;
constexpr int kWarpSize = 32;
constexpr int kMaxThreadsPerBlock = 1024;
constexpr int kMaxThreadsPerMultiprocessor = 2048;
constexpr int kMaxBlocksPerMultiprocessor = 32;
constexpr std::uint64_t kSharedPerBlock = 48 * 1024;
constexpr std::uint64_t kSharedPerMultiprocessor = 96 * 1024;

// Device attribute numbers of the model's values that the driver header has no names for.
constexpr int kAttrMaxSharedMemoryPerMultiprocessor = 81;
constexpr int kAttrMaxBlocksPerMultiprocessor = 106;

// Blocks of `threads` threads (1 to kMaxThreadsPerBlock) using `shared` bytes of shared memory
// each that one multiprocessor holds at once: threads count in whole warps, and a block wanting
// more shared memory than a block may have fits nowhere.
inline int resident_blocks(int threads, std::uint64_t shared) {
  if (shared > kSharedPerBlock) return 0;
  const int warps = (threads + kWarpSize - 1) / kWarpSize;
  const int by_threads = kMaxThreadsPerMultiprocessor / (warps * kWarpSize);
  const std::uint64_t by_shared = shared == 0 ? kMaxBlocksPerMultiprocessor : kSharedPerMultiprocessor / shared;
  return static_cast<int>(std::min<std::uint64_t>({static_cast<std::uint64_t>(kMaxBlocksPerMultiprocessor),
                                                    static_cast<std::uint64_t>(by_threads), by_shared}));
}

}  // namespace cpu_driver::model
