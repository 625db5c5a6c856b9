// Device memory, host memory and external memory: allocation, release, fills and copies.
#include "state.h"

namespace cpu_driver {
namespace {

// Rounds up to whole pages. With 4096-byte pages 1 gives 4096, 4096 stays as it is and 4097 gives
// 8192.
std::uint64_t page_round(std::uint64_t bytes) {
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// Allocations of at least this size get pages of their own, committed only where touched: they
// start as zero pages, and a zero fill gives whole pages back instead of writing them. Smaller ones
// come from the heap, filled with a visible pattern, since new device memory holds no particular
// value.
constexpr std::uint64_t kMappedBytes = 1ull << 20;

// Fresh zero pages without reserving swap for them: nothing is committed until touched.
std::uint8_t* map_pages(std::uint64_t bytes) {
  // mmap reports failure as MAP_FAILED, which is not null; turning it into null lets `allocate`
  // test both sources of memory the same way.
  void* p = mmap(nullptr, page_round(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

// Managed memory is host memory at its own address. It gets pages of its own, and a freed range
// stays reserved without access, so no later allocation (managed or by the host heap) can make a
// stale managed address valid again, and a host dereference of one faults.
void retire_managed(std::uint8_t* host, std::uint64_t bytes) {
  // MAP_FIXED replaces the old mapping in one step, which drops its pages and leaves no moment in
  // which another mapping could take the range.
  mmap(host, page_round(bytes), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
}

}  // namespace

// Gives back the host bytes behind an allocation; removing the record is left to the caller.
void release_host(const Allocation& a) {
  // Bytes of an external mapping belong to the import and are unmapped by cuDestroyExternalMemory,
  // so freeing one buffer leaves the others over the same import usable.
  if (a.external != 0) return;
  // Managed memory has `mapped` set as well, so it must be tested first; munmap would hand its
  // address range back for reuse.
  if (a.managed) retire_managed(a.host, a.bytes);
  else if (a.mapped) munmap(a.host, page_round(a.bytes));
  else std::free(a.host);
}

namespace {

// Shared by the plain, stream-ordered and managed entry points. Nothing is charged or recorded
// until the host memory has been obtained, so a failure leaves the accounting as it was.
CUresult allocate(State& s, CUdeviceptr* dptr, size_t bytes, bool managed) {
  if (dptr == nullptr || bytes == 0) return CUDA_ERROR_INVALID_VALUE;
  if (current_context(s) == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  // Testing `bytes` against the capacity first keeps the subtraction from wrapping. With capacity
  // 1000 and 900 in use, a request for 200 compares 900 with 800 and is refused.
  if (bytes > s.capacity || s.used_bytes > s.capacity - bytes) return CUDA_ERROR_OUT_OF_MEMORY;
  // Rounded because aligned_alloc expects a multiple of the alignment. The record and the usage
  // count keep the size asked for, so accesses are bounded by the request and not by the padding.
  std::uint64_t rounded = (bytes + kAlign - 1) / kAlign * kAlign;
  const bool mapped = managed || rounded >= kMappedBytes;
  auto* host = mapped ? map_pages(rounded) : static_cast<std::uint8_t*>(std::aligned_alloc(kAlign, rounded));
  if (host == nullptr) return CUDA_ERROR_OUT_OF_MEMORY;
  // Managed memory below the threshold gets the pattern too, although it has pages of its own.
  // Larger blocks are left alone, since writing them would commit each page.
  if (rounded < kMappedBytes) std::memset(host, 0xA5, rounded);
  Allocation a{s.next_alloc_id++, 0, bytes, host, managed};
  a.mapped = mapped;
  if (managed) {
    // A managed pointer has to work on host and device alike, so its device address is the host
    // address itself.
    a.base = handle_value(host);
  } else {
    // Other allocations get a made-up address from a counter that moves forward, with a gap of
    // kGuard after each, so running off the end of one does not land in the next. Such an address
    // must go through `resolve` before the host can touch the bytes.
    a.base = s.next_address;
    s.next_address += rounded + kGuard;
  }
  s.used_bytes += bytes;
  s.allocations.emplace(a.base, a);
  *dptr = a.base;
  return CUDA_SUCCESS;
}

// Freeing address 0 succeeds and does nothing. Otherwise the exact base is needed: an address
// inside an allocation is refused.
CUresult release(State& s, CUdeviceptr dptr) {
  if (dptr == 0) return CUDA_SUCCESS;
  auto it = s.allocations.find(dptr);
  if (it == s.allocations.end()) return CUDA_ERROR_INVALID_VALUE;  // not a live allocation's base
  // External mappings were not charged to `used_bytes` when they were made, so subtracting their
  // size here would make the count too low.
  if (it->second.external == 0) s.used_bytes -= it->second.bytes;
  // Must come before the erase, which destroys the record being read.
  release_host(it->second);
  s.allocations.erase(it);
  return CUDA_SUCCESS;
}

// Writes `n` elements, not bytes, of type T. The whole range is resolved before the first write,
// so a range that does not fit changes nothing.
template <class T>
CUresult fill(State& s, CUdeviceptr dst, T value, size_t n) {
  if (n == 0) return CUDA_SUCCESS;
  // The division guards the multiplications below: with 4-byte elements a count of 2^62 + 1 would
  // wrap to a size of 4 bytes and pass the range check.
  if (dst % sizeof(T) != 0 || n > UINT64_MAX / sizeof(T)) return CUDA_ERROR_INVALID_VALUE;
  std::uint8_t* p = resolve(s, dst, n * sizeof(T));
  if (p == nullptr) return CUDA_ERROR_INVALID_VALUE;
  // The shortcut is limited to `mapped` allocations because their pages are private and anonymous,
  // and those read as zero after MADV_DONTNEED. Pages shared with a file, as external memory has,
  // would show the file's contents again.
  if (value == 0 && n * sizeof(T) >= kMappedBytes && find_alloc(s, dst)->mapped) {
    // Whole pages go back to the system and read as zero again; only the partial pages at the
    // ends are written. Untouched pages cost nothing either way.
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    std::uint8_t* end = p + n * sizeof(T);
    // The start is rounded up and the end down, so no byte outside the fill is dropped. With
    // 4096-byte pages a fill from 0x10100 to 0x110100 returns 0x11000 to 0x110000 and writes 0xF00
    // bytes before it and 0x100 after it.
    std::uint8_t* first = reinterpret_cast<std::uint8_t*>(page_round(reinterpret_cast<std::uint64_t>(p)));
    std::uint8_t* last = reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uint64_t>(end) / page * page);
    // If the system refuses the advice, control falls through to the ordinary writes below, which
    // give the same result.
    if (first < last && madvise(first, last - first, MADV_DONTNEED) == 0) {
      std::memset(p, 0, first - p);
      std::memset(last, 0, end - last);
      return CUDA_SUCCESS;
    }
  }
  if constexpr (sizeof(T) == 1) {
    std::memset(p, value, n);
  } else {
    // Copies through memcpy because only the device address was checked for alignment; the host
    // address behind it may be unaligned, for example in an external buffer at an odd offset.
    for (size_t i = 0; i < n; ++i) std::memcpy(p + i * sizeof(T), &value, sizeof(T));
  }
  return CUDA_SUCCESS;
}

// `pitch` is in bytes and `width` in elements. With pitch 16 and three 32-bit elements each row
// writes 12 bytes and leaves the last 4 untouched.
template <class T>
CUresult fill_2d(State& s, CUdeviceptr dst, size_t pitch, T value, size_t width, size_t height) {
  if (width == 0 || height == 0) return CUDA_SUCCESS;
  if (pitch < width * sizeof(T)) return CUDA_ERROR_INVALID_VALUE;
  for (size_t row = 0; row < height; ++row) {
    CUresult r = fill<T>(s, dst + row * pitch, value, width);
    // Rows are checked one at a time, so when a later row fails the earlier ones have already been
    // written.
    if (r != CUDA_SUCCESS) return r;
  }
  return CUDA_SUCCESS;
}

// A zero length succeeds before either pointer is looked at, and the other copies do the same.
// memmove is used because a managed allocation can be the host source as well, so the ranges may
// overlap.
CUresult copy_htod(State& s, CUdeviceptr dst, const void* src, size_t n) {
  if (n == 0) return CUDA_SUCCESS;
  std::uint8_t* d = resolve(s, dst, n);
  if (d == nullptr || src == nullptr) return CUDA_ERROR_INVALID_VALUE;
  std::memmove(d, src, n);
  return CUDA_SUCCESS;
}

CUresult copy_dtoh(State& s, void* dst, CUdeviceptr src, size_t n) {
  if (n == 0) return CUDA_SUCCESS;
  std::uint8_t* p = resolve(s, src, n);
  if (p == nullptr || dst == nullptr) return CUDA_ERROR_INVALID_VALUE;
  std::memmove(dst, p, n);
  return CUDA_SUCCESS;
}

// Different device addresses can name the same bytes when two buffers are mapped from one external
// memory, so overlap cannot be ruled out by comparing addresses; memmove copes with it.
CUresult copy_dtod(State& s, CUdeviceptr dst, CUdeviceptr src, size_t n) {
  if (n == 0) return CUDA_SUCCESS;
  std::uint8_t* d = resolve(s, dst, n);
  std::uint8_t* p = resolve(s, src, n);
  if (d == nullptr || p == nullptr) return CUDA_ERROR_INVALID_VALUE;
  std::memmove(d, p, n);
  return CUDA_SUCCESS;
}

}  // namespace

namespace entry {

// Memory

CUresult cuMemAlloc_v2(CUdeviceptr* dptr, size_t bytesize) {
  State& s = st();
  return allocate(s, dptr, bytesize, false);
}

CUresult cuMemAllocAsync(CUdeviceptr* dptr, size_t bytesize, CUstream hStream) {
  State& s = st();
  if (!s.memory_pools) return CUDA_ERROR_NOT_SUPPORTED;
  if (!stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  // An allocation takes effect during the call and cannot be recorded for replay, so a capturing
  // stream gets a refusal instead.
  if (Stream* c = capturing(s, hStream)) return refuse_in_capture(*c);
  return allocate(s, dptr, bytesize, false);
}

CUresult cuMemAllocManaged(CUdeviceptr* dptr, size_t bytesize, unsigned int flags) {
  State& s = st();
  // Exactly one of the two flags must be given; zero or both together is invalid.
  if (flags != CU_MEM_ATTACH_GLOBAL && flags != CU_MEM_ATTACH_HOST) return CUDA_ERROR_INVALID_VALUE;
  return allocate(s, dptr, bytesize, true);
}

CUresult cuMemFree_v2(CUdeviceptr dptr) {
  State& s = st();
  return release(s, dptr);
}

// Any allocation may be freed in stream order, whichever call made it.
CUresult cuMemFreeAsync(CUdeviceptr dptr, CUstream hStream) {
  State& s = st();
  if (!stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  if (Stream* c = capturing(s, hStream)) return refuse_in_capture(*c);
  return release(s, dptr);
}

CUresult cuMemGetInfo_v2(size_t* free, size_t* total) {
  State& s = st();
  if (free == nullptr || total == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (current_context(s) == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  *total = s.capacity;
  *free = s.used_bytes < s.capacity ? s.capacity - s.used_bytes : 0;  // the capacity may be lowered below use
  return CUDA_SUCCESS;
}

// Accepts any address that find_alloc places in an allocation, not just its base. Either output
// may be null, and the size is the one requested, without rounding.
CUresult cuMemGetAddressRange_v2(CUdeviceptr* pbase, size_t* psize, CUdeviceptr dptr) {
  State& s = st();
  Allocation* a = find_alloc(s, dptr);
  if (a == nullptr) return CUDA_ERROR_NOT_FOUND;
  if (pbase != nullptr) *pbase = a->base;
  if (psize != nullptr) *psize = a->bytes;
  return CUDA_SUCCESS;
}

CUresult cuMemHostAlloc(void** pp, size_t bytesize, unsigned int Flags) {
  State& s = st();
  // Only the low four flag bits are accepted; they do not change how the memory is obtained.
  if (pp == nullptr || bytesize == 0 || (Flags & ~0xfu) != 0) return CUDA_ERROR_INVALID_VALUE;
  if (current_context(s) == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  void* p = std::aligned_alloc(kAlign, (bytesize + kAlign - 1) / kAlign * kAlign);
  if (p == nullptr) return CUDA_ERROR_OUT_OF_MEMORY;
  // Host memory is recorded by its pointer and does not count against the device capacity.
  s.host_allocations.emplace(p, bytesize);
  *pp = p;
  return CUDA_SUCCESS;
}

CUresult cuMemAllocHost_v2(void** pp, size_t bytesize) { return cuMemHostAlloc(pp, bytesize, 0); }

CUresult cuMemFreeHost(void* p) {
  State& s = st();
  auto it = s.host_allocations.find(p);
  // Looking the pointer up first keeps a foreign or already freed one from reaching std::free.
  if (it == s.host_allocations.end()) return CUDA_ERROR_INVALID_VALUE;
  std::free(p);
  s.host_allocations.erase(it);
  return CUDA_SUCCESS;
}

// Advice and prefetching apply to managed memory, and the whole range has to lie within it. Both
// callers stop at this check: managed memory has a single copy, so there is nothing to move.
static CUresult advise_range(State& s, CUdeviceptr devPtr, size_t count) {
  Allocation* a = find_alloc(s, devPtr);
  if (a == nullptr || !a->managed || resolve(s, devPtr, count) == nullptr) return CUDA_ERROR_INVALID_VALUE;
  return CUDA_SUCCESS;
}

CUresult cuMemAdvise_v2(CUdeviceptr devPtr, size_t count, CUmem_advise advice, CUmemLocation location) {
  State& s = st();
  if (advice < CU_MEM_ADVISE_SET_READ_MOSTLY || advice > CU_MEM_ADVISE_UNSET_ACCESSED_BY) return CUDA_ERROR_INVALID_VALUE;
  return advise_range(s, devPtr, count);
}

CUresult cuMemPrefetchAsync_v2(CUdeviceptr devPtr, size_t count, CUmemLocation location, unsigned int flags,
                               CUstream hStream) {
  State& s = st();
  if (!stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  return advise_range(s, devPtr, count);
}

CUresult cuMemsetD8_v2(CUdeviceptr d, unsigned char uc, size_t N) { State& s = st(); return fill<std::uint8_t>(s, d, uc, N); }
CUresult cuMemsetD16_v2(CUdeviceptr d, unsigned short us, size_t N) { State& s = st(); return fill<std::uint16_t>(s, d, us, N); }
CUresult cuMemsetD32_v2(CUdeviceptr d, unsigned int ui, size_t N) { State& s = st(); return fill<std::uint32_t>(s, d, ui, N); }
CUresult cuMemsetD8Async(CUdeviceptr d, unsigned char uc, size_t N, CUstream st_) {
  State& s = st();
  if (!stream_ok(s, st_)) return CUDA_ERROR_INVALID_HANDLE;
  // The stream is checked before RUN_ON, so a bad handle is reported ahead of any problem with the
  // range, which `fill` checks itself. The other stream-ordered fills and copies follow the same
  // order.
  RUN_ON(st_, fill<std::uint8_t>(s, d, uc, N));
}
CUresult cuMemsetD16Async(CUdeviceptr d, unsigned short us, size_t N, CUstream st_) {
  State& s = st();
  if (!stream_ok(s, st_)) return CUDA_ERROR_INVALID_HANDLE;
  RUN_ON(st_, fill<std::uint16_t>(s, d, us, N));
}
CUresult cuMemsetD32Async(CUdeviceptr d, unsigned int ui, size_t N, CUstream st_) {
  State& s = st();
  if (!stream_ok(s, st_)) return CUDA_ERROR_INVALID_HANDLE;
  RUN_ON(st_, fill<std::uint32_t>(s, d, ui, N));
}
CUresult cuMemsetD2D8_v2(CUdeviceptr d, size_t p, unsigned char uc, size_t w, size_t hgt) {
  State& s = st();
  return fill_2d<std::uint8_t>(s, d, p, uc, w, hgt);
}
CUresult cuMemsetD2D16_v2(CUdeviceptr d, size_t p, unsigned short us, size_t w, size_t hgt) {
  State& s = st();
  return fill_2d<std::uint16_t>(s, d, p, us, w, hgt);
}
CUresult cuMemsetD2D32_v2(CUdeviceptr d, size_t p, unsigned int ui, size_t w, size_t hgt) {
  State& s = st();
  return fill_2d<std::uint32_t>(s, d, p, ui, w, hgt);
}
CUresult cuMemsetD2D8Async(CUdeviceptr d, size_t p, unsigned char uc, size_t w, size_t hgt, CUstream st_) {
  State& s = st();
  if (!stream_ok(s, st_)) return CUDA_ERROR_INVALID_HANDLE;
  RUN_ON(st_, fill_2d<std::uint8_t>(s, d, p, uc, w, hgt));
}
CUresult cuMemsetD2D16Async(CUdeviceptr d, size_t p, unsigned short us, size_t w, size_t hgt, CUstream st_) {
  State& s = st();
  if (!stream_ok(s, st_)) return CUDA_ERROR_INVALID_HANDLE;
  RUN_ON(st_, fill_2d<std::uint16_t>(s, d, p, us, w, hgt));
}
CUresult cuMemsetD2D32Async(CUdeviceptr d, size_t p, unsigned int ui, size_t w, size_t hgt, CUstream st_) {
  State& s = st();
  if (!stream_ok(s, st_)) return CUDA_ERROR_INVALID_HANDLE;
  RUN_ON(st_, fill_2d<std::uint32_t>(s, d, p, ui, w, hgt));
}

CUresult cuMemcpyHtoD_v2(CUdeviceptr dstDevice, const void* srcHost, size_t ByteCount) {
  State& s = st();
  return copy_htod(s, dstDevice, srcHost, ByteCount);
}
CUresult cuMemcpyHtoDAsync_v2(CUdeviceptr dstDevice, const void* srcHost, size_t ByteCount, CUstream hStream) {
  State& s = st();
  if (!stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  RUN_ON(hStream, copy_htod(s, dstDevice, srcHost, ByteCount));
}
CUresult cuMemcpyDtoH_v2(void* dstHost, CUdeviceptr srcDevice, size_t ByteCount) {
  State& s = st();
  return copy_dtoh(s, dstHost, srcDevice, ByteCount);
}
CUresult cuMemcpyDtoHAsync_v2(void* dstHost, CUdeviceptr srcDevice, size_t ByteCount, CUstream hStream) {
  State& s = st();
  if (!stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  RUN_ON(hStream, copy_dtoh(s, dstHost, srcDevice, ByteCount));
}
CUresult cuMemcpyDtoD_v2(CUdeviceptr dstDevice, CUdeviceptr srcDevice, size_t ByteCount) {
  State& s = st();
  return copy_dtod(s, dstDevice, srcDevice, ByteCount);
}
CUresult cuMemcpyDtoDAsync_v2(CUdeviceptr dstDevice, CUdeviceptr srcDevice, size_t ByteCount, CUstream hStream) {
  State& s = st();
  if (!stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  RUN_ON(hStream, copy_dtod(s, dstDevice, srcDevice, ByteCount));
}
// Both arguments are resolved as device addresses. A managed pointer qualifies because its device
// address equals its host address.
CUresult cuMemcpy(CUdeviceptr dst, CUdeviceptr src, size_t ByteCount) {
  State& s = st();
  return copy_dtod(s, dst, src, ByteCount);
}
CUresult cuMemcpyAsync(CUdeviceptr dst, CUdeviceptr src, size_t ByteCount, CUstream hStream) {
  State& s = st();
  if (!stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  RUN_ON(hStream, copy_dtod(s, dst, src, ByteCount));
}

// External memory: an opaque file descriptor whose bytes are mapped into the process; mapped
// buffers are device allocations over those bytes (fresh device addresses, the same memory).

CUresult cuImportExternalMemory(CUexternalMemory* extMem_out, const CUDA_EXTERNAL_MEMORY_HANDLE_DESC* memHandleDesc) {
  State& s = st();
  if (extMem_out == nullptr || memHandleDesc == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (current_context(s) == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  if (memHandleDesc->type != CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD) return CUDA_ERROR_NOT_SUPPORTED;
  int fd = memHandleDesc->handle.fd;
  std::uint64_t bytes = memHandleDesc->size;
  if (fd < 0 || bytes == 0 || memHandleDesc->flags != 0) return CUDA_ERROR_INVALID_VALUE;
  // Bytes past the end of the file would fault on access instead of failing here.
  struct stat file;
  // A file of 4096 bytes imported with size 8192 is refused here.
  if (fstat(fd, &file) != 0 || file.st_size < 0 || bytes > static_cast<std::uint64_t>(file.st_size))
    return CUDA_ERROR_INVALID_VALUE;
  // MAP_SHARED makes writes visible to whoever else has the same memory open; a private mapping
  // would keep them in this process.
  void* host = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // On this and the earlier failures the descriptor stays with the caller; ownership passes only
  // once the import is recorded.
  if (host == MAP_FAILED) return CUDA_ERROR_INVALID_VALUE;
  std::uint64_t e = new_handle(s, kTagExternalMemory);
  s.external_memories.emplace(e, ExternalMemory{static_cast<std::uint8_t*>(host), bytes, fd});  // owns fd now
  *extMem_out = as_handle<CUexternalMemory>(e);
  return CUDA_SUCCESS;
}

CUresult cuExternalMemoryGetMappedBuffer(CUdeviceptr* devPtr, CUexternalMemory extMem,
                                         const CUDA_EXTERNAL_MEMORY_BUFFER_DESC* bufferDesc) {
  State& s = st();
  if (devPtr == nullptr || bufferDesc == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto it = s.external_memories.find(handle_value(extMem));
  if (it == s.external_memories.end()) return CUDA_ERROR_INVALID_HANDLE;
  const ExternalMemory& e = it->second;
  std::uint64_t off = bufferDesc->offset, len = bufferDesc->size;
  // An empty range gets an address of its own that no access reaches, freed like any mapping.
  if (bufferDesc->flags != 0 || off > e.bytes || len > e.bytes - off) return CUDA_ERROR_INVALID_VALUE;
  // The last field ties the buffer to its import, which tells `release` to leave the bytes alone
  // and lets cuDestroyExternalMemory find it. The offset was compared first, so `e.bytes - off`
  // cannot wrap: of 4096 bytes, offset 4000 leaves 96 and a length of 100 is refused.
  Allocation a{s.next_alloc_id++, s.next_address, len, e.host + off, false, it->first};
  s.next_address += (len + kAlign - 1) / kAlign * kAlign + kGuard;
  s.allocations.emplace(a.base, a);
  *devPtr = a.base;
  return CUDA_SUCCESS;
}

CUresult cuDestroyExternalMemory(CUexternalMemory extMem) {
  State& s = st();
  auto it = s.external_memories.find(handle_value(extMem));
  if (it == s.external_memories.end()) return CUDA_ERROR_INVALID_HANDLE;
  // Buffers still mapped from it stop being valid device memory.
  for (auto a = s.allocations.begin(); a != s.allocations.end();) {
    // Erasing returns the next element, so the iterator stays valid. No usage is subtracted, as
    // these buffers were not charged.
    if (a->second.external == it->first) a = s.allocations.erase(a);
    else ++a;
  }
  // Unmapped after the buffers are gone, so no remaining allocation points into the range. The
  // record is erased last because the mapping and descriptor are read from it.
  munmap(it->second.host, it->second.bytes);
  close(it->second.fd);
  s.external_memories.erase(it);
  return CUDA_SUCCESS;
}

}  // namespace entry
}  // namespace cpu_driver
