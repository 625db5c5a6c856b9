// The kernel groups of this library; table.cpp joins them into the exported table.
#pragma once
#include <cstdint>

#include "nembra_kernels/abi.h"

namespace nembra_kernels {

struct KernelList {
  const KernelDesc* kernels;
  std::uint32_t count;
};

KernelList generation_kernels();  // instance generation
KernelList judge_kernels();       // partition validation, part counts, connectivity metric
KernelList metering_kernels();    // finalize_kernel
KernelList solver_kernels();      // the partitioning solver's kernels

// Looks a kernel up by name in the joined table (null when absent).
const KernelDesc* find_kernel(const char* name);

}  // namespace nembra_kernels
