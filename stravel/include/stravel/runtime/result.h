// The CUDA runtime's result layer: typed operations, one runtime call each (the two potential
// block-size queries go to the driver instead and never load the runtime). A non-zero status is
// returned unchanged as a RuntimeError (the driver rows: a DriverError); out values are read only
// on success. Nothing is checked, retried, cached or allocated; every handle or allocation an
// operation returns is the caller's to release with the matching operation.
#pragma once
#include <cstddef>
#include <cstdint>

#include "stravel/driver/result.h"
#include "nembra_abi/cuda_device_prop.h"
#include "stravel/runtime/error.h"
#include "stravel/runtime/sys.h"

namespace stravel::runtime::result {

namespace sys = ::stravel::runtime::sys;

// Status 0 is success; every other status is its error.
inline Result<void> check(sys::cudaError status) {
  if (static_cast<std::uint32_t>(status) == 0) return Result<void>();
  return RuntimeError{status};
}

// The copy kind of the device-to-device copies.
inline constexpr std::uint32_t kMemcpyDeviceToDevice = 3;
// The external-memory handle kind of an opaque file descriptor.
inline constexpr std::uint32_t kExternalMemoryOpaqueFd = 1;

template <class A, class B>
struct Pair {
  A first;
  B second;
};

namespace version {
Result<std::int32_t> get();
Result<std::int32_t> get_driver_version();
}  // namespace version

namespace device {
Result<void> set(std::int32_t ordinal);
Result<std::int32_t> get();
// The whole 1032-byte record.
Result<nembra_abi::cudaDeviceProp> get_device_prop(std::int32_t ordinal);
Result<std::int32_t> get_count();
Result<std::size_t> total_mem();
Result<std::size_t> free_mem();
Result<std::int32_t> get_attribute(std::int32_t ordinal, ::cudaDeviceAttr attribute);
Result<void> reset();
}  // namespace device

namespace function {
Result<void> set_function_attribute(const void* function, ::cudaFuncAttribute attribute, std::int32_t value);
Result<::cudaFuncAttributes> get_function_attributes(const void* function);
Result<::cudaFunction_t> get_function_by_symbol(const void* symbol);
Result<void> set_function_cache_config(const void* function, ::cudaFuncCache config);
}  // namespace function

namespace occupancy {
Result<std::size_t> available_dynamic_shared_mem_per_block(const void* function, std::int32_t num_blocks,
                                                           std::int32_t block_size);
Result<std::int32_t> max_active_block_per_multiprocessor(const void* function, std::int32_t block_size,
                                                         std::size_t dynamic_smem_size);
Result<std::int32_t> max_active_block_per_multiprocessor_with_flags(const void* function, std::int32_t block_size,
                                                                    std::size_t dynamic_smem_size,
                                                                    std::uint32_t flags);
// Driver rows: (minimum grid size, block size) or a DriverError; the callback may be null.
using ::stravel::driver::result::occupancy::BlockSize;
using ::stravel::driver::result::occupancy::max_potential_block_size;
using ::stravel::driver::result::occupancy::max_potential_block_size_with_flags;
}  // namespace occupancy

namespace stream {
Result<::cudaStream_t> create(std::uint32_t flags);
Result<void> synchronize(::cudaStream_t stream);
Result<void> destroy(::cudaStream_t stream);
Result<void> wait_event(::cudaStream_t stream, ::cudaEvent_t event, std::uint32_t flags);
}  // namespace stream

// The stream first, the byte count second (the runtime takes them the other way round).
Result<void*> malloc_async(::cudaStream_t stream, std::size_t num_bytes);
Result<void*> malloc_sync(std::size_t num_bytes);
Result<void> free_async(void* dptr, ::cudaStream_t stream);
Result<void> free_sync(void* dptr);
// The byte value reaches the runtime as 0 to 255.
Result<void> memset_d8_async(void* dptr, std::uint8_t value, std::size_t num_bytes, ::cudaStream_t stream);
Result<void> memset_d8_sync(void* dptr, std::uint8_t value, std::size_t num_bytes);
Result<void> memcpy_dtod_async(void* dst, const void* src, std::size_t num_bytes, ::cudaStream_t stream);
Result<void> memcpy_dtod_sync(void* dst, const void* src, std::size_t num_bytes);
// (free bytes, total bytes); mem_get_info is the same operation.
Result<Pair<std::size_t, std::size_t>> get_mem_info();
Result<Pair<std::size_t, std::size_t>> mem_get_info();

namespace event {
Result<::cudaEvent_t> create(std::uint32_t flags);
Result<void> record(::cudaEvent_t event, ::cudaStream_t stream);
Result<float> elapsed(::cudaEvent_t start, ::cudaEvent_t end);
Result<void> destroy(::cudaEvent_t event);
}  // namespace event

namespace external_memory {
Result<::cudaExternalMemory_t> import_external_memory_opaque_fd(int fd, std::uint64_t size);
Result<void> destroy_external_memory(::cudaExternalMemory_t external_memory);
Result<void*> get_mapped_buffer(::cudaExternalMemory_t external_memory, std::uint64_t offset,
                                std::uint64_t size);
}  // namespace external_memory

}  // namespace stravel::runtime::result
