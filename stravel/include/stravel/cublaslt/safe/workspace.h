// The device buffer a cuBLASLt handle keeps as its matmul workspace: 4 MiB, or 32 MiB on devices
// whose compute-capability major number is above 8. Its memory is the device layer's tracked
// allocation, so it counts against the context's device-memory limit (exit 82 when it would pass
// it) and in __stravel_device_memory_used while memory tracking is on.
#pragma once
#include <cstdint>

#include "stravel/driver/safe/core.h"

namespace stravel::cublaslt::safe {

namespace dsafe = ::stravel::driver::safe;

inline constexpr std::uint64_t kSmallWorkspaceBytes = 4194304;   // 4 MiB
inline constexpr std::uint64_t kLargeWorkspaceBytes = 33554432;  // 32 MiB
inline constexpr std::int32_t kAttrComputeCapabilityMajor = 75;

struct Workspace {
  dsafe::CudaSlice<std::uint8_t> buffer;
  std::uint64_t size = 0;  // == buffer.len

  // Binds the stream's context, asks for the compute capability and makes the tracked allocation
  // on the stream. Takes one stream reference and gives it back before returning, on every path.
  // A pending sticky error or any driver failure is returned (the sticky error stays cleared).
  static dsafe::Result<Workspace> create(dsafe::StreamRef stream);
};

}  // namespace stravel::cublaslt::safe
