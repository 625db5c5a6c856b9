// Driver errors and the thin result layer over the driver table.
//
// Every driver entry point returns a 32-bit status; the device layer turns each non-zero status
// into a DriverError and passes it up. Result<T> is "a T or a DriverError"; Result<void> is
// "success or a DriverError". The wrappers below each call one entry point (completing the driver
// table first when needed) and return its outputs or the error. They bind no context, read no
// sticky error, never retry and are never metered.
#pragma once
#include <cstdint>
#include <string_view>

#include "stravel/driver/sys.h"
#include "support/result.h"
#include "support/text.h"

namespace stravel::driver::result {

namespace sys = ::stravel::driver::sys;

struct DriverError;

// "A T or a DriverError"; Result<void> is "success or a DriverError".
template <class T>
using Result = support::Result<T, DriverError>;

// The status the device layer adds: a launch whose metering step found the GPU fuel spent.
inline constexpr std::uint32_t kOutOfFuel = 1000;

// A non-zero driver status (never 0), or kOutOfFuel.
struct DriverError {
  std::uint32_t code;

  // The status name (e.g. "CUDA_ERROR_INVALID_CONTEXT"), answered locally for 1000; a failing
  // driver query gives the driver's own status as the error.
  Result<const char*> error_name() const;
  // The driver's description of the status ("ran out of fuel" for 1000, locally).
  Result<const char*> error_string() const;

  // Debug form: DriverError(NAME, "description"); alternate = the multi-line tuple form.
  void debug_fmt(support::Text& out, bool alternate = false) const;
  // Display form: always the ordinary debug form, whatever `alternate` asks for.
  void display_fmt(support::Text& out, bool alternate = false) const;
  // The display form as a new text.
  support::Text to_text() const;

  friend bool operator==(DriverError a, DriverError b) { return a.code == b.code; }
};

// Maps a driver status to success (0) or its error.
inline Result<void> check(std::uint32_t status) {
  if (status == 0) return Result<void>();
  return DriverError{status};
}

// The result wrappers, grouped as the driver API groups its calls.
Result<void> init();

namespace device {
Result<sys::CUdevice> get(std::int32_t ordinal);
Result<std::int32_t> get_count();
Result<std::uint64_t> total_mem(sys::CUdevice dev);
Result<std::int32_t> get_attribute(sys::CUdevice dev, std::int32_t attribute);
// The device name up to its first NUL byte, invalid UTF-8 replaced by U+FFFD, as an owned text.
// A 128-byte answer without a NUL byte is a fault.
Result<support::Text> get_name(sys::CUdevice dev);
struct Uuid {
  std::uint8_t bytes[16];
};
Result<Uuid> get_uuid(sys::CUdevice dev);
}  // namespace device

namespace primary_ctx {
Result<sys::CUcontext> retain(sys::CUdevice dev);
Result<void> release(sys::CUdevice dev);
}  // namespace primary_ctx

namespace ctx {
Result<void> set_current(sys::CUcontext c);
// Null (absent) when the thread has no current context.
Result<sys::CUcontext> get_current();
Result<void> set_flags(std::uint32_t flags);
Result<void> synchronize();
}  // namespace ctx

namespace stream {
Result<sys::CUstream> create(std::uint32_t flags);
Result<void> synchronize(sys::CUstream s);
Result<void> destroy(sys::CUstream s);
Result<void> wait_event(sys::CUstream s, sys::CUevent e, std::uint32_t flags);
}  // namespace stream

Result<sys::CUdeviceptr> malloc_async(sys::CUstream s, std::uint64_t bytes);
Result<sys::CUdeviceptr> malloc_sync(std::uint64_t bytes);
Result<void> free_async(sys::CUdeviceptr p, sys::CUstream s);
Result<void> memory_free(sys::CUdeviceptr p);
Result<void> memset_d8_async(sys::CUdeviceptr p, std::uint8_t value, std::uint64_t count, sys::CUstream s);
Result<void> memset_d8_sync(sys::CUdeviceptr p, std::uint8_t value, std::uint64_t count);
Result<void> memcpy_dtod_async(sys::CUdeviceptr dst, sys::CUdeviceptr src, std::uint64_t bytes, sys::CUstream s);
Result<void> memcpy_dtod_sync(sys::CUdeviceptr dst, sys::CUdeviceptr src, std::uint64_t bytes);
struct MemInfo {
  std::uint64_t free;
  std::uint64_t total;
};
Result<MemInfo> mem_get_info();

namespace function {
Result<void> set_function_attribute(sys::CUfunction f, sys::CUfunction_attribute attribute, std::int32_t value);
Result<void> set_function_cache_config(sys::CUfunction f, sys::CUfunc_cache config);
}  // namespace function

namespace occupancy {
Result<std::uint64_t> available_dynamic_shared_mem_per_block(sys::CUfunction f, std::int32_t num_blocks,
                                                             std::int32_t block_size);
Result<std::int32_t> max_active_block_per_multiprocessor(sys::CUfunction f, std::int32_t block_size,
                                                         std::uint64_t dynamic_smem_size);
Result<std::int32_t> max_active_block_per_multiprocessor_with_flags(sys::CUfunction f, std::int32_t block_size,
                                                                    std::uint64_t dynamic_smem_size,
                                                                    std::uint32_t flags);
struct BlockSize {
  std::int32_t min_grid_size;
  std::int32_t block_size;
};
Result<BlockSize> max_potential_block_size(sys::CUfunction f, sys::CUoccupancyB2DSize block_size_to_smem,
                                           std::uint64_t dynamic_smem_size, std::int32_t block_size_limit);
Result<BlockSize> max_potential_block_size_with_flags(sys::CUfunction f, sys::CUoccupancyB2DSize block_size_to_smem,
                                                      std::uint64_t dynamic_smem_size, std::int32_t block_size_limit,
                                                      std::uint32_t flags);
}  // namespace occupancy

namespace stream {
Result<void> attach_mem_async(sys::CUstream s, sys::CUdeviceptr p, std::uint64_t bytes, std::uint32_t flags);
Result<void> launch_host_function(sys::CUstream s, sys::CUhostFn fn, void* user_data);
Result<void> begin_capture(sys::CUstream s, sys::CUstreamCaptureMode mode);
// Null when the driver gives no graph.
Result<sys::CUgraph> end_capture(sys::CUstream s);
Result<sys::CUstreamCaptureStatus> is_capturing(sys::CUstream s);
}  // namespace stream

Result<sys::CUdeviceptr> malloc_managed(std::uint64_t bytes, std::uint32_t attach_flags);
Result<void*> malloc_host(std::uint64_t bytes, std::uint32_t flags);
Result<void> free_host(void* p);
Result<void> mem_advise(sys::CUdeviceptr p, std::uint64_t bytes, sys::CUmem_advise advice, sys::CUmemLocation location);
Result<void> mem_prefetch_async(sys::CUdeviceptr p, std::uint64_t bytes, sys::CUmemLocation location, sys::CUstream s);

namespace external_memory {
// Imports `size` bytes behind an opaque file descriptor; the driver owns the descriptor on success.
Result<sys::CUexternalMemory> import_external_memory_opaque_fd(std::int32_t fd, std::uint64_t size);
Result<void> destroy_external_memory(sys::CUexternalMemory m);
Result<sys::CUdeviceptr> get_mapped_buffer(sys::CUexternalMemory m, std::uint64_t offset, std::uint64_t size);
}  // namespace external_memory

namespace graph {
Result<sys::CUgraphExec> instantiate(sys::CUgraph g, std::uint64_t flags);
Result<void> exec_destroy(sys::CUgraphExec g);
Result<void> destroy(sys::CUgraph g);
Result<void> launch(sys::CUgraphExec g, sys::CUstream s);
}  // namespace graph

namespace module {
// `path` NUL-terminated.
Result<sys::CUmodule> load(const char* path);
Result<sys::CUmodule> load_data(const void* image);
// `name` NUL-terminated.
Result<sys::CUfunction> get_function(sys::CUmodule m, const char* name);
Result<void> unload(sys::CUmodule m);
}  // namespace module

namespace event {
Result<sys::CUevent> create(std::uint32_t flags);
Result<void> record(sys::CUevent e, sys::CUstream s);
Result<float> elapsed(sys::CUevent start, sys::CUevent end);
// Success means complete; "not ready" is an error like any other.
Result<void> query(sys::CUevent e);
Result<void> synchronize(sys::CUevent e);
Result<void> destroy(sys::CUevent e);
}  // namespace event

}  // namespace stravel::driver::result
