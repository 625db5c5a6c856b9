// Occupancy queries and attribute settings on a kernel function. They ask the driver about the
// function alone: no context is bound and a pending sticky error is neither reported nor taken.
#include "stravel/driver/result.h"
#include "stravel/driver/safe/core.h"
#include "stravel/driver/safe/launch.h"

namespace stravel::driver::safe {

namespace {

// The driver's launch configuration of a shape on a stream, without launch attributes.
sys::CUlaunchConfig launch_config(const LaunchShape& shape, const CudaStream& stream) {
  // Cleared first so that fields this function never assigns reach the driver as zero and not as
  // leftover stack bytes.
  sys::CUlaunchConfig config;
  zero_fill(config);
  config.gridDimX = shape.grid_x;
  config.gridDimY = shape.grid_y;
  config.gridDimZ = shape.grid_z;
  config.blockDimX = shape.block_x;
  config.blockDimY = shape.block_y;
  config.blockDimZ = shape.block_z;
  config.sharedMemBytes = shape.shared_mem_bytes;
  // The raw handle is borrowed. The config must not outlive the stream, which holds here because
  // both callers use it for one driver call and then drop it.
  config.hStream = stream.stream_handle;
  config.attrs = nullptr;
  config.numAttrs = 0;
  return config;
}

// The driver takes signed counts. Values up to 2147483647 pass unchanged and larger ones wrap, so
// 4294967295 arrives as -1; no range check is made on this side.
std::int32_t as_int(std::uint32_t v) { return static_cast<std::int32_t>(v); }

}  // namespace

// Both counts go through as_int, so a value above the signed range reaches the driver as a
// negative number and the answer for it is the driver's to give.
Result<std::uint64_t> CudaFunction::occupancy_available_dynamic_smem_per_block(std::uint32_t num_blocks,
                                                                               std::uint32_t block_size) const {
  return result::occupancy::available_dynamic_shared_mem_per_block(function_handle, as_int(num_blocks),
                                                                   as_int(block_size));
}

// Absent flags are sent as 0, so passing nullopt and passing 0 give the same query. The shared
// memory size stays 64 bits wide and is not narrowed like the block size.
Result<std::int32_t> CudaFunction::occupancy_max_active_blocks_per_multiprocessor(
    std::uint32_t block_size, std::uint64_t dynamic_smem_size, std::optional<std::uint32_t> flags) const {
  return result::occupancy::max_active_block_per_multiprocessor_with_flags(function_handle, as_int(block_size),
                                                                           dynamic_smem_size, flags.value_or(0));
}

// The shape and stream are packed into one launch configuration because the driver call takes them
// that way. The query launches nothing.
Result<std::int32_t> CudaFunction::occupancy_max_active_clusters(const LaunchShape& shape,
                                                                 const CudaStream& stream) const {
  const sys::CUlaunchConfig config = launch_config(shape, stream);
  int count = 0;
  // This entry point is called through the driver table directly, so the raw status has to be
  // turned into a Result here. A nonzero status becomes the DriverError and count is then ignored.
  auto status = static_cast<std::uint32_t>(sys::slot(&sys::Lib::cuOccupancyMaxActiveClusters)(&count, function_handle, &config));
  if (status != 0) return DriverError{status};
  return static_cast<std::int32_t>(count);
}

// The block size limit is already signed and goes through untouched, unlike the unsigned sizes in
// the other queries. Missing flags count as 0.
Result<result::occupancy::BlockSize> CudaFunction::occupancy_max_potential_block_size(
    sys::CUoccupancyB2DSize block_size_to_dynamic_smem, std::uint64_t dynamic_smem_size,
    std::int32_t block_size_limit, std::optional<std::uint32_t> flags) const {
  return result::occupancy::max_potential_block_size_with_flags(function_handle, block_size_to_dynamic_smem,
                                                                dynamic_smem_size, block_size_limit,
                                                                flags.value_or(0));
}

// Works like occupancy_max_active_clusters: same configuration, same status handling, but the
// number returned is a cluster size and not a count of clusters.
Result<std::int32_t> CudaFunction::occupancy_max_potential_cluster_size(const LaunchShape& shape,
                                                                        const CudaStream& stream) const {
  const sys::CUlaunchConfig config = launch_config(shape, stream);
  int size = 0;
  auto status =
      static_cast<std::uint32_t>(sys::slot(&sys::Lib::cuOccupancyMaxPotentialClusterSize)(&size, function_handle, &config));
  if (status != 0) return DriverError{status};
  return static_cast<std::int32_t>(size);
}

// The method is const because only the driver's state behind function_handle changes. The new
// value therefore holds for everyone who uses the same handle.
Result<void> CudaFunction::set_attribute(sys::CUfunction_attribute attribute, std::int32_t value) const {
  return result::function::set_function_attribute(function_handle, attribute, value);
}

Result<void> CudaFunction::set_function_cache_config(sys::CUfunc_cache config) const {
  return result::function::set_function_cache_config(function_handle, config);
}

}  // namespace stravel::driver::safe
