// Driver errors and the result wrappers: one driver call each, status 0 = success.
#include "stravel/driver/result.h"

#include <cstring>

#include "stravel/driver/sys.h"
#include "stravel/fault_sites.h"
#include "stravel/lib.h"
#include "support/fault.h"

namespace stravel::driver::result {

// Every wrapper reads its slot after the completeness test of the driver table.
#define STRAVEL_SLOT(name) (sys::slot(&sys::Lib::name))

namespace {

// `error_name` and `error_string` hand out `data()` of these views as C strings, so they must stay
// views of whole literals, which end in a NUL.
constexpr std::string_view kOutOfFuelName = "NEMBRA_ERROR_OUT_OF_FUEL";
constexpr std::string_view kOutOfFuelText = "ran out of fuel";
// Stands in for the description in `debug_fmt` when the driver gives an error or a null text.
constexpr std::string_view kNoErrorString = "<Failure when calling cuGetErrorString()>";

// Brings the driver's enum to the unsigned form that the wrappers compare with 0 and store in
// `DriverError`.
std::uint32_t st(sys::CUresult r) { return static_cast<std::uint32_t>(r); }

// Appends bytes as text with every invalid UTF-8 sequence replaced by U+FFFD.
void append_utf8_lossy(support::Text& out, const unsigned char* p, std::size_t n) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      out.append(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // Bounds for the second byte only; later bytes use 80 to BF. Four lead bytes narrow them: E0
    // and F0 raise the lower bound to refuse overlong forms, ED lowers the upper one to refuse
    // surrogates, and F4 lowers it to refuse values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) { need = 2; lo = 0xA0; }
    else if (b >= 0xE1 && b <= 0xEC) need = 2;
    else if (b == 0xED) { need = 2; hi = 0x9F; }
    else if (b >= 0xEE && b <= 0xEF) need = 2;
    else if (b == 0xF0) { need = 3; lo = 0x90; }
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) { need = 3; hi = 0x8F; }
    // No sequence can start here: the byte is a stray continuation byte (80 to BF), C0, C1, or F5
    // and above. It is replaced alone, and decoding resumes at the next byte.
    if (need == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // A maximal valid prefix of a sequence is replaced by one U+FFFD.
    std::size_t j = 1;
    bool ok = true;
    for (; j <= need; ++j) {
      // The input ends inside a sequence; the bytes seen so far count as one broken prefix.
      if (i + j >= n) { ok = false; break; }
      unsigned char c = p[i + j];
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (c < l || c > h) { ok = false; break; }
    }
    if (ok) {
      out.append(std::string_view(reinterpret_cast<const char*>(p + i), need + 1));
      i += need + 1;
    } else {
      out.append(kReplacement);
      // `j` is the number of bytes accepted, at least 1, so the loop moves forward. For E2 82 41
      // the test fails at j = 2: one U+FFFD covers E2 82, and 41 is read again as "A". For ED A0
      // 80 it fails at j = 1, and the two bytes left are then replaced one by one, giving three
      // U+FFFD.
      i += j;
    }
  }
}

}  // namespace

// The out-of-fuel code is the project's own, so it is answered here without asking the driver. For
// other codes an error result carries the status of the failed lookup, not the code held by this
// object.
Result<const char*> DriverError::error_name() const {
  if (code == kOutOfFuel) return kOutOfFuelName.data();
  const char* text = nullptr;
  std::uint32_t s = st(STRAVEL_SLOT(cuGetErrorName)(static_cast<sys::CUresult>(code), &text));
  if (s != 0) return DriverError{s};
  return static_cast<const char*>(text);
}

// Follows the same path as `error_name`: a local answer for out of fuel, else the driver's text,
// which is borrowed and not to be freed. The pointer can be null on success if the driver leaves
// it unset, so callers test it.
Result<const char*> DriverError::error_string() const {
  if (code == kOutOfFuel) return kOutOfFuelText.data();
  const char* text = nullptr;
  std::uint32_t s = st(STRAVEL_SLOT(cuGetErrorString)(static_cast<sys::CUresult>(code), &text));
  if (s != 0) return DriverError{s};
  return static_cast<const char*>(text);
}

void DriverError::debug_fmt(support::Text& out, bool alternate) const {
  support::Text name;
  sys::append_status_name(name, code);
  std::string_view desc = kNoErrorString;
  if (code == kOutOfFuel) {
    desc = kOutOfFuelText;
  } else {
    Result<const char*> s = error_string();
    // The null test must come before the assignment, since a string_view cannot be built from a
    // null pointer. `desc` may outlive `s`, because `s` holds only the pointer and not the
    // characters. A failed lookup is dropped here and the fallback text stays, so formatting an
    // error does not produce a second one.
    if (s.ok() && s.value() != nullptr) desc = s.value();
  }
  if (alternate) {
    out.append("DriverError(\n    ").append(name.view()).append(",\n    ");
    loader::append_quoted_bytes(out, desc);
    out.append(",\n)");
  } else {
    out.append("DriverError(").append(name.view()).append(", ");
    loader::append_quoted_bytes(out, desc);
    out.append(")");
  }
}

// The alternate flag is ignored: the display form is the single-line debug form.
void DriverError::display_fmt(support::Text& out, bool) const { debug_fmt(out, false); }

support::Text DriverError::to_text() const {
  support::Text t;
  display_fmt(t);
  return t;
}

// The driver requires this call before nearly all its other functions, and it accepts no flags
// value but 0.
Result<void> init() { return check(st(STRAVEL_SLOT(cuInit)(0))); }

namespace device {

// Valid ordinals run from 0 to `get_count()` - 1; others come back as the driver's error status.
Result<sys::CUdevice> get(std::int32_t ordinal) {
  sys::CUdevice d = 0;
  std::uint32_t s = st(STRAVEL_SLOT(cuDeviceGet)(&d, ordinal));
  if (s != 0) return DriverError{s};
  return static_cast<sys::CUdevice>(d);
}

Result<std::int32_t> get_count() {
  int n = 0;
  std::uint32_t s = st(STRAVEL_SLOT(cuDeviceGetCount)(&n));
  if (s != 0) return DriverError{s};
  return static_cast<std::int32_t>(n);
}

Result<std::uint64_t> total_mem(sys::CUdevice dev) {
  std::size_t bytes = 0;
  std::uint32_t s = st(STRAVEL_SLOT(cuDeviceTotalMem_v2)(&bytes, dev));
  if (s != 0) return DriverError{s};
  return static_cast<std::uint64_t>(bytes);
}

// The attribute number is cast without a range check, so a number the driver does not know is
// reported through its status.
Result<std::int32_t> get_attribute(sys::CUdevice dev, std::int32_t attribute) {
  int v = 0;
  std::uint32_t s = st(STRAVEL_SLOT(cuDeviceGetAttribute)(&v, static_cast<sys::CUdevice_attribute>(attribute), dev));
  if (s != 0) return DriverError{s};
  return static_cast<std::int32_t>(v);
}

Result<support::Text> get_name(sys::CUdevice dev) {
  // The size passed to the driver below must match this buffer. The NUL search covers the same 128
  // bytes, so a name can hold at most 127.
  char buf[128] = {};
  std::uint32_t s = st(STRAVEL_SLOT(cuDeviceGetName)(buf, 128, dev));
  if (s != 0) return DriverError{s};
  const void* nul = std::memchr(buf, 0, sizeof buf);
  // Without a NUL the length of the name is unknown, and this is raised as a fault, not returned
  // as a driver error.
  if (nul == nullptr) {
    // The debug form of the failed conversion: which failure, and the bytes seen.
    support::Text msg;
    msg.append("No null byte was present: FromBytesUntilNulError(())");
    support::panic(sites::driver_result::kDeviceNameNoNul, std::move(msg));
  }
  support::Text out;
  // Only the bytes before the NUL are converted: with the NUL at buf + 10, ten bytes are passed.
  // Invalid UTF-8 in the name is replaced and does not make the call fail.
  append_utf8_lossy(out, reinterpret_cast<const unsigned char*>(buf),
                    static_cast<std::size_t>(static_cast<const char*>(nul) - buf));
  return out;
}

Result<Uuid> get_uuid(sys::CUdevice dev) {
  sys::CUuuid u{};
  std::uint32_t s = st(STRAVEL_SLOT(cuDeviceGetUuid)(&u, dev));
  if (s != 0) return DriverError{s};
  Uuid out{};
  // A CUuuid is a plain array of 16 bytes, so the raw copy keeps the byte order the driver gave.
  std::memcpy(out.bytes, &u, 16);
  return std::move(out);
}

}  // namespace device

namespace primary_ctx {
// Each successful retain needs one `release` for the same device. The context is not made current
// by this call; that takes `ctx::set_current`.
Result<sys::CUcontext> retain(sys::CUdevice dev) {
  sys::CUcontext c = nullptr;
  std::uint32_t s = st(STRAVEL_SLOT(cuDevicePrimaryCtxRetain)(&c, dev));
  if (s != 0) return DriverError{s};
  return static_cast<sys::CUcontext>(c);
}
Result<void> release(sys::CUdevice dev) { return check(st(STRAVEL_SLOT(cuDevicePrimaryCtxRelease_v2)(dev))); }
}  // namespace primary_ctx

namespace ctx {
// The binding belongs to the calling thread, so every thread that uses the context needs its own
// call. A null context unbinds the current one.
Result<void> set_current(sys::CUcontext c) { return check(st(STRAVEL_SLOT(cuCtxSetCurrent)(c))); }
// Success with a null context means that none is bound to this thread, so `ok()` alone does not
// prove there is one.
Result<sys::CUcontext> get_current() {
  sys::CUcontext c = nullptr;
  std::uint32_t s = st(STRAVEL_SLOT(cuCtxGetCurrent)(&c));
  if (s != 0) return DriverError{s};
  return static_cast<sys::CUcontext>(c);
}
Result<void> set_flags(std::uint32_t flags) { return check(st(STRAVEL_SLOT(cuCtxSetFlags)(flags))); }
Result<void> synchronize() { return check(st(STRAVEL_SLOT(cuCtxSynchronize)())); }
}  // namespace ctx

namespace stream {
Result<sys::CUstream> create(std::uint32_t flags) {
  sys::CUstream h = nullptr;
  std::uint32_t s = st(STRAVEL_SLOT(cuStreamCreate)(&h, flags));
  if (s != 0) return DriverError{s};
  return static_cast<sys::CUstream>(h);
}
Result<void> synchronize(sys::CUstream h) { return check(st(STRAVEL_SLOT(cuStreamSynchronize)(h))); }
// Work still pending on the stream does not hold up this call; the driver frees the stream's
// resources once that work is done.
Result<void> destroy(sys::CUstream h) { return check(st(STRAVEL_SLOT(cuStreamDestroy_v2)(h))); }
// Holds back only work queued on `h` after this call, and the calling thread does not block.
Result<void> wait_event(sys::CUstream h, sys::CUevent e, std::uint32_t flags) {
  return check(st(STRAVEL_SLOT(cuStreamWaitEvent)(h, e, flags)));
}
}  // namespace stream

// The stream comes first here but last in the driver call. The address is returned at once, yet
// the memory may be used only by work ordered after the allocation on `h`.
Result<sys::CUdeviceptr> malloc_async(sys::CUstream h, std::uint64_t bytes) {
  sys::CUdeviceptr p = 0;
  std::uint32_t s = st(STRAVEL_SLOT(cuMemAllocAsync)(&p, bytes, h));
  if (s != 0) return DriverError{s};
  return static_cast<sys::CUdeviceptr>(p);
}

// The driver refuses a size of 0 with an error status, so callers must handle empty buffers
// themselves.
Result<sys::CUdeviceptr> malloc_sync(std::uint64_t bytes) {
  sys::CUdeviceptr p = 0;
  std::uint32_t s = st(STRAVEL_SLOT(cuMemAlloc_v2)(&p, bytes));
  if (s != 0) return DriverError{s};
  return static_cast<sys::CUdeviceptr>(p);
}

// The free takes its place in the order of `h`; work on other streams must be finished with the
// memory before that point.
Result<void> free_async(sys::CUdeviceptr p, sys::CUstream h) { return check(st(STRAVEL_SLOT(cuMemFreeAsync)(p, h))); }
Result<void> memory_free(sys::CUdeviceptr p) { return check(st(STRAVEL_SLOT(cuMemFree_v2)(p))); }

// `count` is in bytes, since the D8 form writes one 8-bit value per element.
Result<void> memset_d8_async(sys::CUdeviceptr p, std::uint8_t value, std::uint64_t count, sys::CUstream h) {
  return check(st(STRAVEL_SLOT(cuMemsetD8Async)(p, value, count, h)));
}
Result<void> memset_d8_sync(sys::CUdeviceptr p, std::uint8_t value, std::uint64_t count) {
  return check(st(STRAVEL_SLOT(cuMemsetD8_v2)(p, value, count)));
}
Result<void> memcpy_dtod_async(sys::CUdeviceptr dst, sys::CUdeviceptr src, std::uint64_t bytes, sys::CUstream h) {
  return check(st(STRAVEL_SLOT(cuMemcpyDtoDAsync_v2)(dst, src, bytes, h)));
}
Result<void> memcpy_dtod_sync(sys::CUdeviceptr dst, sys::CUdeviceptr src, std::uint64_t bytes) {
  return check(st(STRAVEL_SLOT(cuMemcpyDtoD_v2)(dst, src, bytes)));
}

// Both figures are in bytes and concern the device of the current context, so a context must be
// bound first.
Result<MemInfo> mem_get_info() {
  std::size_t free_bytes = 0, total = 0;
  std::uint32_t s = st(STRAVEL_SLOT(cuMemGetInfo_v2)(&free_bytes, &total));
  if (s != 0) return DriverError{s};
  return MemInfo{free_bytes, total};
}

namespace function {
Result<void> set_function_attribute(sys::CUfunction f, sys::CUfunction_attribute attribute, std::int32_t value) {
  return check(st(STRAVEL_SLOT(cuFuncSetAttribute)(f, attribute, value)));
}
Result<void> set_function_cache_config(sys::CUfunction f, sys::CUfunc_cache config) {
  return check(st(STRAVEL_SLOT(cuFuncSetCacheConfig)(f, config)));
}
}  // namespace function

namespace occupancy {
Result<std::uint64_t> available_dynamic_shared_mem_per_block(sys::CUfunction f, std::int32_t num_blocks,
                                                             std::int32_t block_size) {
  std::size_t bytes = 0;
  std::uint32_t s = st(STRAVEL_SLOT(cuOccupancyAvailableDynamicSMemPerBlock)(&bytes, f, num_blocks, block_size));
  if (s != 0) return DriverError{s};
  return static_cast<std::uint64_t>(bytes);
}
Result<std::int32_t> max_active_block_per_multiprocessor(sys::CUfunction f, std::int32_t block_size,
                                                         std::uint64_t dynamic_smem_size) {
  int n = 0;
  std::uint32_t s = st(STRAVEL_SLOT(cuOccupancyMaxActiveBlocksPerMultiprocessor)(&n, f, block_size, dynamic_smem_size));
  if (s != 0) return DriverError{s};
  return static_cast<std::int32_t>(n);
}
Result<std::int32_t> max_active_block_per_multiprocessor_with_flags(sys::CUfunction f, std::int32_t block_size,
                                                                    std::uint64_t dynamic_smem_size,
                                                                    std::uint32_t flags) {
  int n = 0;
  std::uint32_t s = st(STRAVEL_SLOT(cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags)(&n, f, block_size,
                                                                                          dynamic_smem_size, flags));
  if (s != 0) return DriverError{s};
  return static_cast<std::int32_t>(n);
}
// The driver answers with two numbers: the smallest grid that reaches full occupancy, then the
// block size. When `block_size_to_smem` is given it computes the shared memory for each block
// size, and `dynamic_smem_size` is ignored; a fixed amount needs a null callback.
Result<BlockSize> max_potential_block_size(sys::CUfunction f, sys::CUoccupancyB2DSize block_size_to_smem,
                                           std::uint64_t dynamic_smem_size, std::int32_t block_size_limit) {
  int grid = 0, block = 0;
  std::uint32_t s = st(STRAVEL_SLOT(cuOccupancyMaxPotentialBlockSize)(&grid, &block, f, block_size_to_smem,
                                                                       dynamic_smem_size, block_size_limit));
  if (s != 0) return DriverError{s};
  return BlockSize{grid, block};
}
Result<BlockSize> max_potential_block_size_with_flags(sys::CUfunction f, sys::CUoccupancyB2DSize block_size_to_smem,
                                                      std::uint64_t dynamic_smem_size, std::int32_t block_size_limit,
                                                      std::uint32_t flags) {
  int grid = 0, block = 0;
  std::uint32_t s = st(STRAVEL_SLOT(cuOccupancyMaxPotentialBlockSizeWithFlags)(
      &grid, &block, f, block_size_to_smem, dynamic_smem_size, block_size_limit, flags));
  if (s != 0) return DriverError{s};
  return BlockSize{grid, block};
}
}  // namespace occupancy

namespace stream {
Result<void> attach_mem_async(sys::CUstream h, sys::CUdeviceptr p, std::uint64_t bytes, std::uint32_t flags) {
  return check(st(STRAVEL_SLOT(cuStreamAttachMemAsync)(h, p, bytes, flags)));
}
// `fn` runs later, when the stream reaches it, so `user_data` must stay valid until then. The
// callback must not call CUDA functions.
Result<void> launch_host_function(sys::CUstream h, sys::CUhostFn fn, void* user_data) {
  return check(st(STRAVEL_SLOT(cuLaunchHostFunc)(h, fn, user_data)));
}
// From here until `end_capture` on the same stream, work queued on `h` is recorded into a graph
// and not executed.
Result<void> begin_capture(sys::CUstream h, sys::CUstreamCaptureMode mode) {
  return check(st(STRAVEL_SLOT(cuStreamBeginCapture_v2)(h, mode)));
}
// The caller owns the returned graph and gives it up with `destroy` in the `graph` namespace.
Result<sys::CUgraph> end_capture(sys::CUstream h) {
  sys::CUgraph g = nullptr;
  std::uint32_t s = st(STRAVEL_SLOT(cuStreamEndCapture)(h, &g));
  if (s != 0) return DriverError{s};
  return static_cast<sys::CUgraph>(g);
}
Result<sys::CUstreamCaptureStatus> is_capturing(sys::CUstream h) {
  sys::CUstreamCaptureStatus status{};
  std::uint32_t s = st(STRAVEL_SLOT(cuStreamIsCapturing)(h, &status));
  if (s != 0) return DriverError{s};
  return static_cast<sys::CUstreamCaptureStatus>(status);
}
}  // namespace stream

// Managed memory is given back with `memory_free`, like that from `malloc_sync`.
Result<sys::CUdeviceptr> malloc_managed(std::uint64_t bytes, std::uint32_t attach_flags) {
  sys::CUdeviceptr p = 0;
  std::uint32_t s = st(STRAVEL_SLOT(cuMemAllocManaged)(&p, bytes, attach_flags));
  if (s != 0) return DriverError{s};
  return static_cast<sys::CUdeviceptr>(p);
}
// Memory from here goes back through `free_host`, not `memory_free`.
Result<void*> malloc_host(std::uint64_t bytes, std::uint32_t flags) {
  void* p = nullptr;
  std::uint32_t s = st(STRAVEL_SLOT(cuMemHostAlloc)(&p, bytes, flags));
  if (s != 0) return DriverError{s};
  return static_cast<void*>(p);
}
Result<void> free_host(void* p) { return check(st(STRAVEL_SLOT(cuMemFreeHost)(p))); }
Result<void> mem_advise(sys::CUdeviceptr p, std::uint64_t bytes, sys::CUmem_advise advice, sys::CUmemLocation location) {
  return check(st(STRAVEL_SLOT(cuMemAdvise_v2)(p, bytes, advice, location)));
}
Result<void> mem_prefetch_async(sys::CUdeviceptr p, std::uint64_t bytes, sys::CUmemLocation location, sys::CUstream h) {
  // The literal 0 is the driver's flags argument, which is reserved and must be zero.
  return check(st(STRAVEL_SLOT(cuMemPrefetchAsync_v2)(p, bytes, location, 0, h)));
}

namespace external_memory {
// A successful import passes ownership of `fd` to the driver, so the caller must not use or close
// it afterwards.
Result<sys::CUexternalMemory> import_external_memory_opaque_fd(std::int32_t fd, std::uint64_t size) {
  sys::CUDA_EXTERNAL_MEMORY_HANDLE_DESC desc;
  zero_fill(desc);  // the rest of the handle field and the reserved words stay 0
  // The type tells the driver which member of the handle union to read; it must agree with the
  // `fd` member set next.
  desc.type = sys::CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD;
  desc.handle.fd = fd;
  desc.size = size;
  desc.flags = 0;
  sys::CUexternalMemory m = nullptr;
  std::uint32_t s = st(STRAVEL_SLOT(cuImportExternalMemory)(&m, &desc));
  if (s != 0) return DriverError{s};
  return static_cast<sys::CUexternalMemory>(m);
}
Result<void> destroy_external_memory(sys::CUexternalMemory m) {
  return check(st(STRAVEL_SLOT(cuDestroyExternalMemory)(m)));
}
// The range from `offset` to `offset` + `size` must lie within the imported size. The mapped
// address is released with `memory_free`, which is due before `destroy_external_memory`.
Result<sys::CUdeviceptr> get_mapped_buffer(sys::CUexternalMemory m, std::uint64_t offset, std::uint64_t size) {
  sys::CUDA_EXTERNAL_MEMORY_BUFFER_DESC desc;
  zero_fill(desc);  // the reserved words and the tail padding stay 0
  desc.offset = offset;
  desc.size = size;
  desc.flags = 0;
  sys::CUdeviceptr p = 0;
  std::uint32_t s = st(STRAVEL_SLOT(cuExternalMemoryGetMappedBuffer)(&p, m, &desc));
  if (s != 0) return DriverError{s};
  return static_cast<sys::CUdeviceptr>(p);
}
}  // namespace external_memory

namespace graph {
// The executable graph is a snapshot: later changes to `g` do not reach it, and it needs its own
// `exec_destroy`.
Result<sys::CUgraphExec> instantiate(sys::CUgraph g, std::uint64_t flags) {
  sys::CUgraphExec e = nullptr;
  std::uint32_t s = st(STRAVEL_SLOT(cuGraphInstantiateWithFlags)(&e, g, flags));
  if (s != 0) return DriverError{s};
  return static_cast<sys::CUgraphExec>(e);
}
Result<void> exec_destroy(sys::CUgraphExec g) { return check(st(STRAVEL_SLOT(cuGraphExecDestroy)(g))); }
Result<void> destroy(sys::CUgraph g) { return check(st(STRAVEL_SLOT(cuGraphDestroy)(g))); }
Result<void> launch(sys::CUgraphExec g, sys::CUstream h) { return check(st(STRAVEL_SLOT(cuGraphLaunch)(g, h))); }
}  // namespace graph

namespace module {
Result<sys::CUmodule> load(const char* path) {
  sys::CUmodule m = nullptr;
  std::uint32_t s = st(STRAVEL_SLOT(cuModuleLoad)(&m, path));
  if (s != 0) return DriverError{s};
  return static_cast<sys::CUmodule>(m);
}
// No length is passed, so the image must mark its own end: a cubin or fatbin by its headers, PTX
// text by a NUL.
Result<sys::CUmodule> load_data(const void* image) {
  sys::CUmodule m = nullptr;
  std::uint32_t s = st(STRAVEL_SLOT(cuModuleLoadData)(&m, image));
  if (s != 0) return DriverError{s};
  return static_cast<sys::CUmodule>(m);
}
// `name` must match the symbol in the module, which for a C++ kernel not declared extern "C" is
// the mangled name. The function belongs to the module and is invalid after `unload`.
Result<sys::CUfunction> get_function(sys::CUmodule m, const char* name) {
  sys::CUfunction f = nullptr;
  std::uint32_t s = st(STRAVEL_SLOT(cuModuleGetFunction)(&f, m, name));
  if (s != 0) return DriverError{s};
  return static_cast<sys::CUfunction>(f);
}
Result<void> unload(sys::CUmodule m) { return check(st(STRAVEL_SLOT(cuModuleUnload)(m))); }
}  // namespace module

namespace event {
Result<sys::CUevent> create(std::uint32_t flags) {
  sys::CUevent e = nullptr;
  std::uint32_t s = st(STRAVEL_SLOT(cuEventCreate)(&e, flags));
  if (s != 0) return DriverError{s};
  return static_cast<sys::CUevent>(e);
}
Result<void> record(sys::CUevent e, sys::CUstream h) { return check(st(STRAVEL_SLOT(cuEventRecord)(e, h))); }
// The result is in milliseconds. Both events must have been recorded and completed, otherwise the
// driver returns an error status.
Result<float> elapsed(sys::CUevent start, sys::CUevent end) {
  float ms = 0.0f;
  std::uint32_t s = st(STRAVEL_SLOT(cuEventElapsedTime)(&ms, start, end));
  if (s != 0) return DriverError{s};
  return static_cast<float>(ms);
}
// An event whose work is still running gives the driver's not-ready status, which arrives here as
// an error. Callers that poll must tell it apart from a real failure; `synchronize` blocks the
// thread until the work is done.
Result<void> query(sys::CUevent e) { return check(st(STRAVEL_SLOT(cuEventQuery)(e))); }
Result<void> synchronize(sys::CUevent e) { return check(st(STRAVEL_SLOT(cuEventSynchronize)(e))); }
Result<void> destroy(sys::CUevent e) { return check(st(STRAVEL_SLOT(cuEventDestroy_v2)(e))); }
}  // namespace event

}  // namespace stravel::driver::result
