// Occupancy queries, answered from the device model (device_model.h). The function's own resource
// use is not modelled: only its block size and shared memory count. Clusters hold one block.
#include "device_model.h"
#include "state.h"

namespace cpu_driver {
namespace {

constexpr unsigned kOccupancyDisableCachingOverride = 1;  // the one occupancy flag there is

bool function_ok(State& s, CUfunction f) { return s.functions.count(handle_value(f)) != 0; }
bool block_size_ok(int threads) { return threads > 0 && threads <= model::kMaxThreadsPerBlock; }

CUresult active_blocks(State& s, int* numBlocks, CUfunction func, int blockSize, size_t shared, unsigned flags) {
  if (numBlocks == nullptr || !block_size_ok(blockSize) || (flags & ~kOccupancyDisableCachingOverride) != 0)
    return CUDA_ERROR_INVALID_VALUE;
  if (!function_ok(s, func)) return CUDA_ERROR_INVALID_HANDLE;
  *numBlocks = model::resident_blocks(blockSize, shared);
  return CUDA_SUCCESS;
}

// Tries the limit and every whole number of warps below it; the first size reaching the most
// resident threads wins, so ties go to the larger block.
CUresult potential_block_size(State& s, int* minGridSize, int* blockSize, CUfunction func,
                              CUoccupancyB2DSize shared_of, size_t shared, int limit, unsigned flags) {
  if (minGridSize == nullptr || blockSize == nullptr || limit < 0 ||
      (flags & ~kOccupancyDisableCachingOverride) != 0)
    return CUDA_ERROR_INVALID_VALUE;
  if (!function_ok(s, func)) return CUDA_ERROR_INVALID_HANDLE;
  limit = limit == 0 ? model::kMaxThreadsPerBlock : std::min(limit, model::kMaxThreadsPerBlock);
  int best_size = 0, best_blocks = 0;
  for (int size = limit; size > 0; size = size % model::kWarpSize != 0 ? size / model::kWarpSize * model::kWarpSize
                                                                        : size - model::kWarpSize) {
    const std::uint64_t bytes = shared_of != nullptr ? shared_of(size) : shared;
    const int blocks = model::resident_blocks(size, bytes);
    if (blocks * size > best_blocks * best_size) {
      best_size = size;
      best_blocks = blocks;
    }
  }
  *minGridSize = best_blocks * model::kMultiprocessors;
  *blockSize = best_size;
  return CUDA_SUCCESS;
}

// The checks a launch configuration passes before a cluster query; its block size in `threads`.
CUresult config_ok(State& s, CUfunction func, const CUlaunchConfig* config, int& threads) {
  if (config == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!function_ok(s, func) || !stream_ok(s, config->hStream)) return CUDA_ERROR_INVALID_HANDLE;
  if (config->numAttrs != 0) return CUDA_ERROR_NOT_SUPPORTED;  // cluster shapes are not modelled
  const std::uint64_t t = std::uint64_t(config->blockDimX) * config->blockDimY * config->blockDimZ;
  if (config->gridDimX == 0 || config->gridDimY == 0 || config->gridDimZ == 0 || t == 0 ||
      t > static_cast<std::uint64_t>(model::kMaxThreadsPerBlock))
    return CUDA_ERROR_INVALID_VALUE;
  threads = static_cast<int>(t);
  return CUDA_SUCCESS;
}

}  // namespace

namespace entry {

CUresult cuOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, CUfunction func, int blockSize,
                                                     size_t dynamicSMemSize) {
  State& s = st();
  return active_blocks(s, numBlocks, func, blockSize, dynamicSMemSize, 0);
}

CUresult cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks, CUfunction func, int blockSize,
                                                              size_t dynamicSMemSize, unsigned int flags) {
  State& s = st();
  return active_blocks(s, numBlocks, func, blockSize, dynamicSMemSize, flags);
}

// The most shared memory each of `numBlocks` blocks may have with all of them on one
// multiprocessor; 0 when that many blocks never fit.
CUresult cuOccupancyAvailableDynamicSMemPerBlock(size_t* dynamicSmemSize, CUfunction func, int numBlocks,
                                                 int blockSize) {
  State& s = st();
  if (dynamicSmemSize == nullptr || numBlocks <= 0 || !block_size_ok(blockSize)) return CUDA_ERROR_INVALID_VALUE;
  if (!function_ok(s, func)) return CUDA_ERROR_INVALID_HANDLE;
  *dynamicSmemSize = numBlocks > model::resident_blocks(blockSize, 0)
                         ? 0
                         : std::min(model::kSharedPerBlock, model::kSharedPerMultiprocessor / numBlocks);
  return CUDA_SUCCESS;
}

CUresult cuOccupancyMaxPotentialBlockSize(int* minGridSize, int* blockSize, CUfunction func,
                                          CUoccupancyB2DSize blockSizeToDynamicSMemSize, size_t dynamicSMemSize,
                                          int blockSizeLimit) {
  State& s = st();
  return potential_block_size(s, minGridSize, blockSize, func, blockSizeToDynamicSMemSize, dynamicSMemSize,
                              blockSizeLimit, 0);
}

CUresult cuOccupancyMaxPotentialBlockSizeWithFlags(int* minGridSize, int* blockSize, CUfunction func,
                                                   CUoccupancyB2DSize blockSizeToDynamicSMemSize,
                                                   size_t dynamicSMemSize, int blockSizeLimit, unsigned int flags) {
  State& s = st();
  return potential_block_size(s, minGridSize, blockSize, func, blockSizeToDynamicSMemSize, dynamicSMemSize,
                              blockSizeLimit, flags);
}

// One-block clusters: as many as blocks of the configuration fit on the whole device.
CUresult cuOccupancyMaxActiveClusters(int* numClusters, CUfunction func, const CUlaunchConfig* config) {
  State& s = st();
  int threads = 0;
  if (numClusters == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (CUresult r = config_ok(s, func, config, threads); r != CUDA_SUCCESS) return r;
  *numClusters = model::resident_blocks(threads, config->sharedMemBytes) * model::kMultiprocessors;
  return CUDA_SUCCESS;
}

CUresult cuOccupancyMaxPotentialClusterSize(int* clusterSize, CUfunction func, const CUlaunchConfig* config) {
  State& s = st();
  int threads = 0;
  if (clusterSize == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (CUresult r = config_ok(s, func, config, threads); r != CUDA_SUCCESS) return r;
  *clusterSize = 1;
  return CUDA_SUCCESS;
}

}  // namespace entry
}  // namespace cpu_driver
