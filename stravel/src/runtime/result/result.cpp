// The runtime result layer over the runtime bindings.
#include "stravel/runtime/result.h"

#include <cstring>

namespace stravel::runtime::result {

namespace loaded = ::stravel::runtime::sys::loaded;

// The runtime writes whole records through pointers to these types, so a type smaller than the
// record it fills would let it write past the local variable in out. A change of either size stops
// the build.
static_assert(sizeof(nembra_abi::cudaDeviceProp) == 1032);
static_assert(sizeof(::cudaFuncAttributes) == 144);

namespace {
// Zero is cudaSuccess; every other value counts as a failure, cudaErrorNotReady (600) included.
bool failed(sys::cudaError s) { return static_cast<std::uint32_t>(s) != 0; }

// A record the runtime fills; its bytes are only read on success.
template <class T>
T blank() {
  T v;
  // memset also clears padding and the whole of a union, which setting single members would not
  // do. The cast to void* keeps compilers from warning about types that are not trivial.
  std::memset(static_cast<void*>(&v), 0, sizeof v);
  return v;
}

// One out value: the call, then the value on success.
template <class T, class Call>
Result<T> out(Call&& call) {
  // v lives only in this frame, so the runtime must be done with the pointer when the call
  // returns. The lambda runs at once, which is why the functions below can capture their
  // parameters by reference.
  T v = blank<T>();
  const sys::cudaError s = call(&v);
  // On failure v is dropped, so a caller never sees a value the runtime did not finish writing.
  if (failed(s)) return RuntimeError{s};
  return std::move(v);
}
}  // namespace

namespace version {
Result<std::int32_t> get() {
  return out<int>([](int* v) { return loaded::cudaRuntimeGetVersion(v); });
}
Result<std::int32_t> get_driver_version() {
  return out<int>([](int* v) { return loaded::cudaDriverGetVersion(v); });
}
}  // namespace version

namespace device {
Result<void> set(std::int32_t ordinal) { return check(loaded::cudaSetDevice(ordinal)); }
// The current device belongs to the host thread, so this reflects what set chose on the same
// thread.
Result<std::int32_t> get() {
  return out<int>([](int* v) { return loaded::cudaGetDevice(v); });
}
Result<nembra_abi::cudaDeviceProp> get_device_prop(std::int32_t ordinal) {
  return out<nembra_abi::cudaDeviceProp>([&](nembra_abi::cudaDeviceProp* p) { return loaded::cudaGetDeviceProperties_v2(p, ordinal); });
}
Result<std::int32_t> get_count() {
  return out<int>([](int* v) { return loaded::cudaGetDeviceCount(v); });
}
// The runtime takes the free pointer first and the total second; null stands in for the half that
// is not wanted, and free_mem does the reverse. There is no ordinal, so the answer is for the
// current device.
Result<std::size_t> total_mem() {
  return out<std::size_t>([](std::size_t* total) { return loaded::cudaMemGetInfo(nullptr, total); });
}
Result<std::size_t> free_mem() {
  return out<std::size_t>([](std::size_t* free) { return loaded::cudaMemGetInfo(free, nullptr); });
}
Result<std::int32_t> get_attribute(std::int32_t ordinal, ::cudaDeviceAttr attribute) {
  // The runtime takes the attribute before the ordinal, the reverse of this function's parameters.
  return out<int>([&](int* v) { return loaded::cudaDeviceGetAttribute(v, attribute, ordinal); });
}
// A reset takes down the device's allocations, streams and events in this process, so handles made
// earlier must not be used afterwards.
Result<void> reset() { return check(loaded::cudaDeviceReset()); }
}  // namespace device

namespace function {
Result<void> set_function_attribute(const void* function, ::cudaFuncAttribute attribute, std::int32_t value) {
  return check(loaded::cudaFuncSetAttribute(function, attribute, value));
}
Result<::cudaFuncAttributes> get_function_attributes(const void* function) {
  return out<::cudaFuncAttributes>(
      [&](::cudaFuncAttributes* a) { return loaded::cudaFuncGetAttributes(a, function); });
}
Result<::cudaFunction_t> get_function_by_symbol(const void* symbol) {
  return out<::cudaFunction_t>([&](::cudaFunction_t* f) { return loaded::cudaGetFuncBySymbol(f, symbol); });
}
Result<void> set_function_cache_config(const void* function, ::cudaFuncCache config) {
  return check(loaded::cudaFuncSetCacheConfig(function, config));
}
}  // namespace function

namespace occupancy {
Result<std::size_t> available_dynamic_shared_mem_per_block(const void* function, std::int32_t num_blocks,
                                                           std::int32_t block_size) {
  return out<std::size_t>([&](std::size_t* n) {
    return loaded::cudaOccupancyAvailableDynamicSMemPerBlock(n, function, num_blocks, block_size);
  });
}
Result<std::int32_t> max_active_block_per_multiprocessor(const void* function, std::int32_t block_size,
                                                         std::size_t dynamic_smem_size) {
  return out<int>([&](int* n) {
    return loaded::cudaOccupancyMaxActiveBlocksPerMultiprocessor(n, function, block_size, dynamic_smem_size);
  });
}
Result<std::int32_t> max_active_block_per_multiprocessor_with_flags(const void* function, std::int32_t block_size,
                                                                    std::size_t dynamic_smem_size,
                                                                    std::uint32_t flags) {
  return out<int>([&](int* n) {
    return loaded::cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(n, function, block_size,
                                                                          dynamic_smem_size, flags);
  });
}
}  // namespace occupancy

namespace stream {
Result<::cudaStream_t> create(std::uint32_t flags) {
  return out<::cudaStream_t>([&](::cudaStream_t* s) { return loaded::cudaStreamCreateWithFlags(s, flags); });
}
Result<void> synchronize(::cudaStream_t stream) { return check(loaded::cudaStreamSynchronize(stream)); }
Result<void> destroy(::cudaStream_t stream) { return check(loaded::cudaStreamDestroy(stream)); }
Result<void> wait_event(::cudaStream_t stream, ::cudaEvent_t event, std::uint32_t flags) {
  return check(loaded::cudaStreamWaitEvent(stream, event, flags));
}
}  // namespace stream

Result<void*> malloc_async(::cudaStream_t stream, std::size_t num_bytes) {
  // The pointer comes back at once, but only work ordered after the allocation in the stream may
  // use the memory.
  return out<void*>([&](void** p) { return loaded::cudaMallocAsync(p, num_bytes, stream); });
}
Result<void*> malloc_sync(std::size_t num_bytes) {
  return out<void*>([&](void** p) { return loaded::cudaMalloc(p, num_bytes); });
}
// The release is ordered in the stream too, so work queued on it earlier may still use the memory.
Result<void> free_async(void* dptr, ::cudaStream_t stream) { return check(loaded::cudaFreeAsync(dptr, stream)); }
Result<void> free_sync(void* dptr) { return check(loaded::cudaFree(dptr)); }
Result<void> memset_d8_async(void* dptr, std::uint8_t value, std::size_t num_bytes, ::cudaStream_t stream) {
  // Widened to the int the runtime takes, but used as one byte: value 255 with num_bytes 8 sets
  // eight bytes to 0xFF.
  return check(loaded::cudaMemsetAsync(dptr, static_cast<int>(value), num_bytes, stream));
}
Result<void> memset_d8_sync(void* dptr, std::uint8_t value, std::size_t num_bytes) {
  return check(loaded::cudaMemset(dptr, static_cast<int>(value), num_bytes));
}
Result<void> memcpy_dtod_async(void* dst, const void* src, std::size_t num_bytes, ::cudaStream_t stream) {
  // The direction is fixed, so both pointers must refer to device memory. Success means the copy
  // was queued, and both buffers must live until the stream has got past it.
  return check(loaded::cudaMemcpyAsync(dst, src, num_bytes, static_cast<::cudaMemcpyKind>(kMemcpyDeviceToDevice),
                                       stream));
}
Result<void> memcpy_dtod_sync(void* dst, const void* src, std::size_t num_bytes) {
  return check(loaded::cudaMemcpy(dst, src, num_bytes, static_cast<::cudaMemcpyKind>(kMemcpyDeviceToDevice)));
}
Result<Pair<std::size_t, std::size_t>> get_mem_info() {
  // Two out values do not fit out<T>, so the same steps are written by hand. One call yields both
  // numbers, whereas total_mem and free_mem are separate calls with room for an allocation in
  // between.
  std::size_t free = 0, total = 0;
  const sys::cudaError s = loaded::cudaMemGetInfo(&free, &total);
  if (failed(s)) return RuntimeError{s};
  return Pair<std::size_t, std::size_t>{free, total};
}
Result<Pair<std::size_t, std::size_t>> mem_get_info() { return get_mem_info(); }

namespace event {
Result<::cudaEvent_t> create(std::uint32_t flags) {
  return out<::cudaEvent_t>([&](::cudaEvent_t* e) { return loaded::cudaEventCreateWithFlags(e, flags); });
}
Result<void> record(::cudaEvent_t event, ::cudaStream_t stream) {
  return check(loaded::cudaEventRecord(event, stream));
}
Result<float> elapsed(::cudaEvent_t start, ::cudaEvent_t end) {
  // The result is in milliseconds. Both events must have been recorded and completed; otherwise
  // the runtime's error comes back, cudaErrorNotReady for one still pending.
  return out<float>([&](float* ms) { return loaded::cudaEventElapsedTime(ms, start, end); });
}
Result<void> destroy(::cudaEvent_t event) { return check(loaded::cudaEventDestroy(event)); }
}  // namespace event

namespace external_memory {
Result<::cudaExternalMemory_t> import_external_memory_opaque_fd(int fd, std::uint64_t size) {
  ::cudaExternalMemoryHandleDesc desc = blank<::cudaExternalMemoryHandleDesc>();
  desc.type = static_cast<decltype(desc.type)>(kExternalMemoryOpaqueFd);
  // After a successful import the descriptor belongs to the driver, and the caller must neither
  // use nor close it; after a failure it stays the caller's.
  desc.handle.fd = fd;
  desc.size = size;
  desc.flags = 0;
  return out<::cudaExternalMemory_t>(
      [&](::cudaExternalMemory_t* m) { return loaded::cudaImportExternalMemory(m, &desc); });
}
// Buffers mapped from this object have to be freed first, which free_sync does.
Result<void> destroy_external_memory(::cudaExternalMemory_t external_memory) {
  return check(loaded::cudaDestroyExternalMemory(external_memory));
}
Result<void*> get_mapped_buffer(::cudaExternalMemory_t external_memory, std::uint64_t offset, std::uint64_t size) {
  ::cudaExternalMemoryBufferDesc desc = blank<::cudaExternalMemoryBufferDesc>();
  // offset + size must stay within the size given at import: offset 4096 with size 4096 needs an
  // import of at least 8192 bytes.
  desc.offset = offset;
  desc.size = size;
  desc.flags = 0;
  return out<void*>(
      [&](void** p) { return loaded::cudaExternalMemoryGetMappedBuffer(p, external_memory, &desc); });
}
}  // namespace external_memory

}  // namespace stravel::runtime::result
