// The GPU device layer: contexts, streams, events, kernel modules and functions, and typed device
// buffers with their memory operations.
//
// Shared handles. CudaContext, CudaStream and CudaModule ARE the heap blocks that host and library
// share (112, 40 and 32 bytes): a 64-bit strong count, a 64-bit weak count, then the value. A
// reference is the block's address. Arc<T> is one owning reference: copy with clone(), give it
// away with into_raw(), take over a raw reference (e.g. one the host passed) with Arc<T>::adopt().
// The last release runs the value's release and frees the block.
//
// Owned values. CudaEvent (16 bytes, optional when its context is null), CudaFunction (16 bytes),
// CudaSlice<T> (56 bytes) are moved, never copied, and release what they own when destroyed.
//
// Errors. Operations return Result<T> / Result<void> (stravel/driver/result.h). Failures inside
// releases and deferred actions never reach the caller: they are stored in the context's sticky
// error, which the next operation that binds the context reports (once).
//
// Metering. The buffer operations (alloc, alloc_zeros, memset_zeros, memcpy_stod, memcpy_dtov,
// clone_dtod), the CudaSlice release and the launch builder (launch.h) are templates / inline
// code: a metered package that uses them gets metered copies. Everything else lives in the
// unmetered stravel library.
//
// Typical use (library side):
//   StreamRef stream = StreamRef::adopt(raw_stream);          // take over the host's reference
//   auto buf = stream->alloc_zeros<std::uint32_t>(n);          // Result<CudaSlice<uint32_t>>
//   NEMBRA_TRY(buf);
//   auto f = module->load_function("fill");                    // Result<CudaFunction>
//   auto r = stream->launch_builder(f.value()).arg(n).arg_mut(buf.value()).launch(shape);
//   auto host = stream->memcpy_dtov(buf.value());              // Result<support::Vec<uint32_t>>
// Host side:
//   auto ctx = CudaContext::create(0);                         // Result<ContextRef>
//   StreamRef s = ctx.value()->fuel_check_stream();
//   auto m = ctx.value()->load_module(Ptx::source(image_text)); // Result<ModuleRef>
//   void* raw = s.clone().into_raw();                          // a counted reference to hand over
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "nembra_abi/device.h"
#include "stravel/driver/result.h"
#include "stravel/driver/sys.h"
#include "stravel/fault_sites.h"
#include "stravel/rtsigfuel.h"
#include "support/fault.h"
#include "support/heap.h"
#include "support/print.h"
#include "support/text.h"
#include "support/vec.h"
#include "stravel/vendor_fault.h"

namespace stravel::driver::safe {

namespace sys = ::stravel::driver::sys;
using result::DriverError;
using result::Result;

struct CudaContext;
struct CudaStream;
struct CudaModule;
class CudaEvent;
class CudaFunction;
class LaunchArgs;
struct LaunchShape;
template <class T>
class CudaSlice;
namespace external_memory {
class ExternalMemory;
}
namespace graph {
class CudaGraph;
}

// The runtime's fixed texts for taking the value out of a failed result / an absent value.
inline constexpr std::string_view kFailedResultText = vendor::kRequiredResultText;
inline constexpr std::string_view kAbsentValueText = "called `Option::unwrap()` on a `None` value";
// Exit status of an allocation beyond the context's device-memory limit.
inline constexpr int kExitDeviceMemoryLimit = 82;

// Driver flag values the layer passes.
inline constexpr std::uint32_t kEventDisableTiming = 2;   // CU_EVENT_DISABLE_TIMING
inline constexpr std::uint32_t kStreamNonBlocking = 1;    // CU_STREAM_NON_BLOCKING
inline constexpr std::uint32_t kCtxSchedBlockingSync = 4; // CU_CTX_SCHED_BLOCKING_SYNC
inline constexpr std::int32_t kAttrMemoryPoolsSupported = 115;
inline constexpr std::uint32_t kErrorInvalidContext = 201;  // CUDA_ERROR_INVALID_CONTEXT

// ---------------------------------------------------------------------------------------------
// Shared-handle references.

template <class T>
class Arc {
 public:
  Arc() noexcept = default;
  Arc(const Arc&) = delete;
  Arc& operator=(const Arc&) = delete;
  Arc(Arc&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Arc& operator=(Arc&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~Arc() { reset(); }

  // Takes over one counted reference (a block address, e.g. one the host handed over).
  static Arc adopt(T* block) noexcept {
    Arc a;
    a.p_ = block;
    return a;
  }
  static Arc adopt(void* block) noexcept { return adopt(static_cast<T*>(block)); }
  // A new owning reference to a live block (strong count + 1).
  static Arc share(T* block) noexcept {
    retain(block);
    return adopt(block);
  }
  Arc clone() const noexcept { return share(p_); }
  // Gives the reference away without releasing it.
  T* into_raw() noexcept {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset() noexcept {
    T* p = p_;
    p_ = nullptr;
    if (p != nullptr) release(p);
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // The shared-handle protocol on a raw block.
  static void retain(T* p) noexcept {
    std::uint64_t before = p->strong.fetch_add(1, std::memory_order_relaxed);
    if (before > static_cast<std::uint64_t>(INT64_MAX)) std::abort();
  }
  // Releases never fault (failures are stored as sticky errors), so this is noexcept.
  static void release(T* p) noexcept {
    if (p->strong.fetch_sub(1, std::memory_order_release) != 1) return;
    std::atomic_thread_fence(std::memory_order_acquire);
    T::drop_value(p);
    if (p->weak.fetch_sub(1, std::memory_order_release) == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      support::heap_release(p, sizeof(T), alignof(T));
    }
  }

 private:
  T* p_ = nullptr;
};

using ContextRef = Arc<CudaContext>;
using StreamRef = Arc<CudaStream>;
using ModuleRef = Arc<CudaModule>;

// ---------------------------------------------------------------------------------------------
// The platform's reader-writer lock over one 64-bit count (24 bytes: state, writer-notify, poison
// byte, the count). A poisoned lock is a fault at the caller's position.

struct RwLockedU64 {
  std::atomic<std::uint32_t> state;          // readers, or kWriteLocked
  std::atomic<std::uint32_t> writer_notify;  // unused by this protocol, kept for the layout
  std::atomic<std::uint8_t> poison;
  std::uint8_t unused_[7];
  std::uint64_t value;

  static constexpr std::uint32_t kWriteLocked = 0x3fffffff;

  void lock_read(const support::Location& at);
  void unlock_read() { state.fetch_sub(1, std::memory_order_release); }
  void lock_write(const support::Location& at);
  void unlock_write() { state.store(0, std::memory_order_release); }
};
static_assert(sizeof(RwLockedU64) == 24);
static_assert(offsetof(RwLockedU64, poison) == 8 && offsetof(RwLockedU64, value) == 16);

// ---------------------------------------------------------------------------------------------
// CudaEvent: an owned driver event with a counted reference to its context. Absent (an optional
// event with no value) when context is null.

class CudaEvent {
 public:
  CudaEvent() noexcept = default;
  CudaEvent(ContextRef ctx, sys::CUevent e) noexcept : context(std::move(ctx)), event_handle(e) {}
  CudaEvent(CudaEvent&& o) noexcept : context(std::move(o.context)), event_handle(o.event_handle) {
    o.event_handle = nullptr;
  }
  CudaEvent& operator=(CudaEvent&& o) noexcept {
    if (this != &o) {
      reset();
      context = std::move(o.context);
      event_handle = o.event_handle;
      o.event_handle = nullptr;
    }
    return *this;
  }
  ~CudaEvent() { reset(); }

  bool present() const { return static_cast<bool>(context); }
  // Release: bind for release, destroy the driver event (failure stored as sticky), then the
  // context reference. Nothing when absent.
  void reset() noexcept;

  // Records the event on the stream (same-context test, check, bind, cuEventRecord).
  Result<void> record(const CudaStream& stream) const;
  Result<void> synchronize() const;
  // Synchronises start then end, then asks the driver for the time between them.
  static Result<float> elapsed_ms(const CudaEvent& start, const CudaEvent& end);
  // True only when the driver reports the event complete.
  bool is_complete() const;

  ContextRef context;
  sys::CUevent event_handle = nullptr;
};
static_assert(sizeof(CudaEvent) == 16);

// ---------------------------------------------------------------------------------------------
// Kernel module input: a tag and one owned byte buffer (capacity, pointer, length). The NVRTC
// layer makes the Compiled form (stravel/nvrtc/safe.h) and defines to_src.

struct Ptx {
  enum Tag : std::uint64_t { Compiled = 0, Source = 1, FilePath = 2 };
  Tag tag;
  std::size_t cap;
  std::uint8_t* ptr;
  std::size_t len;

  // Compiled image bytes, normally with NVRTC's terminating NUL counted in the length (text
  // without one is loaded from a NUL-terminated copy).
  static Ptx compiled(std::string_view image_with_nul);
  // Takes over a compiled image as NVRTC handed it out, its terminating NUL included.
  static Ptx compiled(support::Vec<std::uint8_t>&& image_with_nul);
  // Kernel text without a NUL byte.
  static Ptx source(std::string_view text);
  // Path of a kernel file (UTF-8, no NUL byte).
  static Ptx file_path(std::string_view path);

  Ptx(Ptx&& o) noexcept : tag(o.tag), cap(o.cap), ptr(o.ptr), len(o.len) {
    o.cap = 0;
    o.ptr = nullptr;
    o.len = 0;
  }
  Ptx(const Ptx&) = delete;
  ~Ptx() {
    if (cap != 0) support::heap_release(ptr, cap, 1);
  }
  std::string_view bytes() const { return {reinterpret_cast<const char*>(ptr), len}; }
  // The kernel text as an owned text: Compiled up to its first NUL (UTF-8 required), Source
  // copied, FilePath read whole from the file. Each failure is a fault.
  support::Text to_src() const;

 private:
  Ptx(Tag t, std::string_view b);
};

// ---------------------------------------------------------------------------------------------
// CudaContext: the 112-byte shared block of one device's primary context.

struct CudaContext {
  std::atomic<std::uint64_t> strong;
  std::atomic<std::uint64_t> weak;
  sys::CUcontext context_handle;  // null once released
  std::uint64_t ordinal;
  std::atomic<std::uint64_t> stream_count;  // extra streams (new_stream, fork) alive
  std::atomic<std::uint64_t> device_memory_limit;  // 0 = no limit
  RwLockedU64 device_memory_in_use;
  RwLockedU64 host_memory_in_use;
  sys::CUdevice device;
  std::atomic<std::uint32_t> sticky_error;  // deferred failure, 0 = none
  std::atomic<std::uint8_t> event_tracking;
  std::atomic<std::uint8_t> memory_tracking;
  std::atomic<std::uint8_t> async_alloc_supported;
  std::uint8_t unused_[5];

  // Host side: cuInit, device, primary context, memory-pool attribute; then binds it.
  static Result<ContextRef> create(std::uint64_t ordinal);
  static Result<std::int32_t> device_count();

  Result<support::Text> name();
  Result<result::device::Uuid> uuid();
  Result<std::int32_t> attribute(std::int32_t attribute);

  // Takes and reports the pending sticky error (once).
  Result<void> check_err();
  // check_err, then makes the context current on the calling thread when it is not.
  Result<void> bind_to_thread();
  // The first step of every release: binds unless a failure is pending (which stays pending);
  // binding failures are stored, never reported.
  void bind_for_release();
  // Stores a deferred failure, replacing any pending one.
  void store_error(std::uint32_t code) { sticky_error.store(code, std::memory_order_relaxed); }
  void store_error(DriverError e) { store_error(e.code); }

  Result<void> synchronize();
  Result<void> set_flags(std::uint32_t flags);
  Result<void> set_blocking_synchronize();

  bool is_in_multi_stream_mode() const { return stream_count.load(std::memory_order_relaxed) != 0; }
  bool is_event_tracking() const { return event_tracking.load(std::memory_order_relaxed) != 0; }
  void enable_event_tracking() { event_tracking.store(1, std::memory_order_relaxed); }
  void disable_event_tracking() { event_tracking.store(0, std::memory_order_relaxed); }
  // Turns memory tracking on with a byte limit (0 = none); only the first call has an effect.
  void enable_memory_tracking(std::uint64_t limit);
  std::uint64_t get_host_memory_usage();
  // Tracked device bytes (under the read lock).
  std::uint64_t get_device_memory_usage();

  // A new event; no flags = timing disabled.
  Result<CudaEvent> new_event();
  Result<CudaEvent> new_event(std::uint32_t flags);

  // Streams on the device's default stream (no driver call, no count).
  StreamRef default_stream();
  // The stream whose launches are metered.
  StreamRef fuel_check_stream();
  // A new non-blocking stream; the first one synchronises the context when event tracking is on.
  Result<StreamRef> new_stream();

  Result<ModuleRef> load_module(Ptx ptx);

  // Imports `size` bytes behind an opaque file descriptor, which is taken over: the driver owns it
  // after a successful import, and it is closed on any failure (external_memory.h).
  Result<external_memory::ExternalMemory> import_external_memory(std::int32_t fd, std::uint64_t size);

  // Same block, or equal device, context handle and ordinal.
  static bool same_context(const CudaContext& a, const CudaContext& b);

  // Release of the value (run by the last reference).
  static void drop_value(CudaContext* c);

 private:
  Result<CudaEvent> make_event(std::uint32_t flags);
};
static_assert(sizeof(CudaContext) == sizeof(nembra_abi::ContextBlock));
static_assert(offsetof(CudaContext, context_handle) == offsetof(nembra_abi::ContextBlock, context_handle));
static_assert(offsetof(CudaContext, ordinal) == offsetof(nembra_abi::ContextBlock, ordinal));
static_assert(offsetof(CudaContext, stream_count) == offsetof(nembra_abi::ContextBlock, stream_count));
static_assert(offsetof(CudaContext, device_memory_limit) == offsetof(nembra_abi::ContextBlock, device_memory_limit));
static_assert(offsetof(CudaContext, device_memory_in_use) == 48);
static_assert(offsetof(CudaContext, host_memory_in_use) == 72);
static_assert(offsetof(CudaContext, device) == 96);
static_assert(offsetof(CudaContext, sticky_error) == 100);
static_assert(offsetof(CudaContext, event_tracking) == 104);
static_assert(offsetof(CudaContext, memory_tracking) == 105);
static_assert(offsetof(CudaContext, async_alloc_supported) == 106);
static_assert(alignof(CudaContext) == 8);

// ---------------------------------------------------------------------------------------------
// SyncOnDrop: the deferred action an access leaves for its end.

struct SyncOnDrop {
  enum Tag : std::uint32_t { RecordEvent = 0, SynchronizeStream = 1 };
  Tag tag;
  const CudaEvent* event;  // RecordEvent: optional
  CudaStream* stream;      // RecordEvent: the stream; SynchronizeStream: optional

  static SyncOnDrop record(const CudaEvent* e, CudaStream* s) { return {RecordEvent, e, s}; }
  static SyncOnDrop synchronize(CudaStream* s) { return {SynchronizeStream, nullptr, s}; }
  // The guard of host memory: does nothing when released.
  static SyncOnDrop host() { return {SynchronizeStream, nullptr, nullptr}; }
  // Runs the action once (failure stored as sticky in the stream's context).
  inline void release();
};

// ---------------------------------------------------------------------------------------------
// CudaStream: the 40-byte shared block of one stream of a context.

struct CudaStream {
  std::atomic<std::uint64_t> strong;
  std::atomic<std::uint64_t> weak;
  CudaContext* context;  // owning reference
  sys::CUstream stream_handle;  // null = the device's default stream
  std::uint8_t fuel_check;      // 1: launches run the metering step
  std::uint8_t unused_[7];

  // A new stream that starts after the work queued so far on this one.
  Result<StreamRef> fork();
  Result<void> synchronize();
  // Makes this stream wait for the event (same-context test, check, bind, cuStreamWaitEvent).
  Result<void> wait(const CudaEvent& event);
  Result<CudaEvent> record_event();
  Result<CudaEvent> record_event(std::uint32_t flags);
  // This stream waits for the work queued so far on `other`.
  Result<void> join(const CudaStream& other);

  // Memory operations (templates; queued on this stream, none synchronises).
  template <class T>
  Result<CudaSlice<T>> alloc(std::uint64_t len);
  template <class T>
  Result<CudaSlice<T>> alloc_zeros(std::uint64_t len);
  template <class T>
  Result<void> memset_zeros(CudaSlice<T>& buffer);
  template <class T>
  Result<CudaSlice<T>> memcpy_stod(const T* src, std::size_t count);
  template <class T>
  Result<CudaSlice<T>> memcpy_stod(const support::Vec<T>& src) { return memcpy_stod(src.data(), src.size()); }
  template <class T, std::size_t N>
  Result<CudaSlice<T>> memcpy_stod(const T (&src)[N]) { return memcpy_stod(&src[0], N); }
  // Copies back into a new host vector; the vector holds the contents when this returns.
  template <class T>
  Result<support::Vec<T>> memcpy_dtov(const CudaSlice<T>& src);
  template <class T>
  Result<CudaSlice<T>> clone_dtod(const CudaSlice<T>& src);

  // The launch builder of one launch on this stream (launch.h).
  inline LaunchArgs launch_builder(const CudaFunction& function);

  // Stream capture (graph.h). end_capture instantiates what was captured; absent when the driver
  // gives no graph.
  Result<void> begin_capture(sys::CUstreamCaptureMode mode);
  Result<std::optional<graph::CudaGraph>> end_capture(std::uint32_t instantiate_flags);
  Result<sys::CUstreamCaptureStatus> capture_status();

  // Buffer-access steps shared by the memory operations and releases.
  // Waits in multi-stream mode of `owner` (the buffer's stream's context), failures stored.
  inline SyncOnDrop begin_read(const CudaEvent& read_event, const CudaEvent& write_event, const CudaContext& owner);
  inline SyncOnDrop begin_write(const CudaEvent& read_event, const CudaEvent& write_event, const CudaContext& owner);
  // A wait whose failure is stored as sticky in this stream's context.
  void wait_or_store(const CudaEvent& event);
  // The wait before a free: binds as a release does (not while a failure is pending, which stays
  // pending), then waits in every case; its own failure is stored.
  void wait_for_release(const CudaEvent& event);

  static void drop_value(CudaStream* s);
};
static_assert(sizeof(CudaStream) == sizeof(nembra_abi::StreamBlock));
static_assert(offsetof(CudaStream, context) == offsetof(nembra_abi::StreamBlock, context));
static_assert(offsetof(CudaStream, stream_handle) == offsetof(nembra_abi::StreamBlock, stream_handle));
static_assert(offsetof(CudaStream, fuel_check) == offsetof(nembra_abi::StreamBlock, fuel_check));

// ---------------------------------------------------------------------------------------------
// CudaModule (32-byte shared block) and CudaFunction (owned, holds a module reference).

struct CudaModule {
  std::atomic<std::uint64_t> strong;
  std::atomic<std::uint64_t> weak;
  CudaContext* context;  // owning reference
  sys::CUmodule module_handle;

  // Looks a kernel up by name (binds nothing, touches no sticky error). Unknown name: 500.
  Result<CudaFunction> load_function(std::string_view name);

  static void drop_value(CudaModule* m);
};
static_assert(sizeof(CudaModule) == sizeof(nembra_abi::ModuleBlock));
static_assert(offsetof(CudaModule, context) == offsetof(nembra_abi::ModuleBlock, context));
static_assert(offsetof(CudaModule, module_handle) == offsetof(nembra_abi::ModuleBlock, module_handle));

class CudaFunction {
 public:
  CudaFunction() noexcept = default;
  CudaFunction(ModuleRef m, sys::CUfunction f) noexcept : module(std::move(m)), function_handle(f) {}
  CudaFunction(CudaFunction&& o) noexcept = default;
  CudaFunction& operator=(CudaFunction&& o) noexcept = default;

  // Occupancy queries and settings (function.cpp): none checks the sticky error or binds; absent
  // occupancy flags are passed as 0.
  Result<std::uint64_t> occupancy_available_dynamic_smem_per_block(std::uint32_t num_blocks,
                                                                   std::uint32_t block_size) const;
  Result<std::int32_t> occupancy_max_active_blocks_per_multiprocessor(
      std::uint32_t block_size, std::uint64_t dynamic_smem_size,
      std::optional<std::uint32_t> flags = std::nullopt) const;
  Result<std::int32_t> occupancy_max_active_clusters(const LaunchShape& shape, const CudaStream& stream) const;
  Result<result::occupancy::BlockSize> occupancy_max_potential_block_size(
      sys::CUoccupancyB2DSize block_size_to_dynamic_smem, std::uint64_t dynamic_smem_size,
      std::int32_t block_size_limit, std::optional<std::uint32_t> flags = std::nullopt) const;
  Result<std::int32_t> occupancy_max_potential_cluster_size(const LaunchShape& shape,
                                                            const CudaStream& stream) const;
  Result<void> set_attribute(sys::CUfunction_attribute attribute, std::int32_t value) const;
  Result<void> set_function_cache_config(sys::CUfunc_cache config) const;

  ModuleRef module;
  sys::CUfunction function_handle = nullptr;
};
static_assert(sizeof(CudaFunction) == 16);

// ---------------------------------------------------------------------------------------------
// CudaSlice<T>: a typed device buffer of `len` elements on one stream (56 bytes, the host builds
// these inside every Challenge). Users read `len` and `device_ptr`; kernels get it through the
// launch builder.

template <class T>
class CudaSlice {
 public:
  CudaSlice() noexcept = default;
  CudaSlice(StreamRef s, sys::CUdeviceptr p, std::uint64_t n, CudaEvent r, CudaEvent w) noexcept
      : stream(std::move(s)), device_ptr(p), len(n), read_event(std::move(r)), write_event(std::move(w)) {}
  CudaSlice(CudaSlice&& o) noexcept
      : stream(std::move(o.stream)),
        device_ptr(o.device_ptr),
        len(o.len),
        read_event(std::move(o.read_event)),
        write_event(std::move(o.write_event)) {
    o.device_ptr = 0;
    o.len = 0;
  }
  CudaSlice& operator=(CudaSlice&& o) noexcept(false) {
    if (this != &o) {
      release();
      stream = std::move(o.stream);
      device_ptr = o.device_ptr;
      len = o.len;
      read_event = std::move(o.read_event);
      write_event = std::move(o.write_event);
      o.device_ptr = 0;
      o.len = 0;
    }
    return *this;
  }
  CudaSlice(const CudaSlice&) = delete;
  ~CudaSlice() noexcept(false) { release(); }

  std::uint64_t size() const { return len; }
  std::uint64_t num_bytes() const { return len * sizeof(T); }
  // A device-side copy on the buffer's own stream; a failure is a fault.
  CudaSlice clone() const;
  // Stream-ordered free on its own stream after waiting for both events; counts lowered; events
  // and the stream reference released. A moved-from buffer releases nothing.
  void release() noexcept(false);

  StreamRef stream;
  sys::CUdeviceptr device_ptr = 0;
  std::uint64_t len = 0;
  CudaEvent read_event;
  CudaEvent write_event;
};
static_assert(sizeof(CudaSlice<std::uint32_t>) == sizeof(nembra_abi::SliceRaw));
static_assert(offsetof(CudaSlice<std::uint32_t>, stream) == offsetof(nembra_abi::SliceRaw, stream));
static_assert(offsetof(CudaSlice<std::uint32_t>, device_ptr) == offsetof(nembra_abi::SliceRaw, device_ptr));
static_assert(offsetof(CudaSlice<std::uint32_t>, len) == offsetof(nembra_abi::SliceRaw, len));
static_assert(offsetof(CudaSlice<std::uint32_t>, read_event) == offsetof(nembra_abi::SliceRaw, read_event));
static_assert(offsetof(CudaSlice<std::uint32_t>, write_event) == offsetof(nembra_abi::SliceRaw, write_event));
static_assert(offsetof(CudaEvent, context) == offsetof(nembra_abi::EventRaw, context));
static_assert(offsetof(CudaEvent, event_handle) == offsetof(nembra_abi::EventRaw, event_handle));

// ---------------------------------------------------------------------------------------------
// Out-of-line pieces shared by the templates (unmetered, in the stravel library).
namespace detail {
// The poisoned-lock fault.
[[noreturn]] void panic_poisoned(const support::Location& at);
// A failed-result fault: the fixed text, ": " and the error's debug form.
[[noreturn]] void panic_failed_result(const support::Location& at, DriverError e);
[[noreturn]] void panic_capacity_overflow();
[[noreturn]] void panic_dst_shorter(const support::Location& at);
// The fault of a NUL byte at `pos` inside a text that must become NUL-terminated: the failed-result
// text, ": " and NulError(pos, [the text's bytes]). Shared by every layer that makes such copies.
[[noreturn]] void panic_interior_nul(const support::Location& at, std::string_view s, std::size_t pos);
// The same fault when `s` holds a NUL byte.
void check_no_nul(const support::Location& at, std::string_view s);
// The first invalid UTF-8 sequence of a text: its offset (the text's size when all of it is valid)
// and its length, 0 when the text ends inside the sequence.
struct [[nodiscard]] Utf8Check {
  std::size_t valid_up_to;
  std::size_t error_len;
  std::size_t size;
  bool ok() const { return valid_up_to == size; }
};
Utf8Check check_utf8(std::string_view s);
// Lowers the context's tracked count by at most n (under the write lock), then the exported
// counter by n.
void untrack_device_memory(CudaContext& c, std::uint64_t n, const support::Location& at);
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Inline and template definitions.

inline void SyncOnDrop::release() {
  if (tag == RecordEvent) {
    const CudaEvent* e = event;
    event = nullptr;
    if (e == nullptr || !e->present()) return;
    Result<void> r = e->record(*stream);
    if (r.is_err()) stream->context->store_error(r.error());
  } else {
    CudaStream* s = stream;
    stream = nullptr;
    if (s == nullptr) return;
    Result<void> r = s->synchronize();
    if (r.is_err()) s->context->store_error(r.error());
  }
}

inline SyncOnDrop CudaStream::begin_read(const CudaEvent& read_event, const CudaEvent& write_event,
                                         const CudaContext& owner) {
  if (owner.is_in_multi_stream_mode()) wait_or_store(write_event);
  return SyncOnDrop::record(&read_event, this);
}

inline SyncOnDrop CudaStream::begin_write(const CudaEvent& read_event, const CudaEvent& write_event,
                                          const CudaContext& owner) {
  if (owner.is_in_multi_stream_mode()) {
    wait_or_store(read_event);
    wait_or_store(write_event);
  }
  return SyncOnDrop::record(&write_event, this);
}

template <class T>
Result<CudaSlice<T>> CudaStream::alloc(std::uint64_t len) {
  CudaContext& c = *context;
  const std::uint64_t n = len * sizeof(T);
  // 1. Limit check, before anything else (also before a pending sticky error is reported).
  if (c.memory_tracking.load(std::memory_order_acquire) != 0) {
    const std::uint64_t limit = c.device_memory_limit.load(std::memory_order_acquire);
    if (limit != 0) {
      c.device_memory_in_use.lock_read(sites::core::kAllocLimitRead);
      const std::uint64_t in_use = c.device_memory_in_use.value;
      c.device_memory_in_use.unlock_read();
      // Never overflows: exactly reaching the limit passes.
      if (in_use > limit || n > limit - in_use) support::orderly_exit(kExitDeviceMemoryLimit);
    }
  }
  // 2. Bind.
  NEMBRA_TRY(c.bind_to_thread());
  // 3. Allocate.
  Result<sys::CUdeviceptr> mem = c.async_alloc_supported.load(std::memory_order_relaxed) != 0
                                     ? result::malloc_async(stream_handle, n)
                                     : result::malloc_sync(n);
  NEMBRA_TRY(mem);
  const sys::CUdeviceptr ptr = mem.value();
  // 4. Tracking.
  bool counted = false;
  if (c.memory_tracking.load(std::memory_order_acquire) != 0) {
    c.device_memory_in_use.lock_write(sites::core::kAllocTrackWrite);
    c.device_memory_in_use.value += n;
    c.device_memory_in_use.unlock_write();
    RTSigFuel::add_device_memory_used(n);
    counted = true;
  }
  // 5. Events; a failure gives the allocation back first.
  CudaEvent read_event;
  CudaEvent write_event;
  if (c.is_event_tracking()) {
    auto undo = [&]() {
      Result<void> freed = result::free_async(ptr, stream_handle);
      if (freed.is_err()) c.store_error(freed.error());
      if (counted) detail::untrack_device_memory(c, n, sites::core::kAllocTrackWrite);
    };
    Result<CudaEvent> r = c.new_event();
    if (r.is_err()) {
      undo();
      return r.error();
    }
    read_event = r.take();
    Result<CudaEvent> w = c.new_event();
    if (w.is_err()) {
      undo();
      read_event.reset();
      return w.error();
    }
    write_event = w.take();
  }
  // 6. The buffer owns a new reference to this stream.
  return CudaSlice<T>(StreamRef::share(this), ptr, len, std::move(read_event), std::move(write_event));
}

template <class T>
Result<void> CudaStream::memset_zeros(CudaSlice<T>& buffer) {
  SyncOnDrop guard = begin_write(buffer.read_event, buffer.write_event, *buffer.stream->context);
  Result<void> r = result::memset_d8_async(buffer.device_ptr, 0, buffer.len * sizeof(T), stream_handle);
  guard.release();
  return r;
}

template <class T>
Result<CudaSlice<T>> CudaStream::alloc_zeros(std::uint64_t len) {
  Result<CudaSlice<T>> buf = alloc<T>(len);
  NEMBRA_TRY(buf);
  Result<void> filled = memset_zeros(buf.value());
  if (filled.is_err()) {
    buf.value().release();
    return filled.error();
  }
  return buf;
}

template <class T>
Result<CudaSlice<T>> CudaStream::memcpy_stod(const T* src, std::size_t count) {
  Result<CudaSlice<T>> buf = alloc<T>(count);
  NEMBRA_TRY(buf);
  CudaSlice<T>& dst = buf.value();
  if (dst.len < count) detail::panic_dst_shorter(sites::core::kHostCopyDstShorter);
  SyncOnDrop host_guard = SyncOnDrop::host();
  SyncOnDrop dst_guard = begin_write(dst.read_event, dst.write_event, *dst.stream->context);
  std::uint32_t status = static_cast<std::uint32_t>(
      sys::loaded::cuMemcpyHtoDAsync_v2(dst.device_ptr, src, count * sizeof(T), stream_handle));
  dst_guard.release();
  host_guard.release();
  if (status != 0) {
    dst.release();
    return DriverError{status};
  }
  return buf;
}

template <class T>
Result<support::Vec<T>> CudaStream::memcpy_dtov(const CudaSlice<T>& src) {
  const std::uint64_t len = src.len;
  if (len > (static_cast<std::uint64_t>(INT64_MAX) - sizeof(T) + 1) / sizeof(T)) detail::panic_capacity_overflow();
  const std::uint64_t n = len * sizeof(T);
  support::Vec<T> out;
  out.reserve_exact(len);
  SyncOnDrop src_guard = begin_read(src.read_event, src.write_event, *src.stream->context);
  SyncOnDrop host_guard = SyncOnDrop::host();
  std::uint32_t status = static_cast<std::uint32_t>(
      sys::loaded::cuMemcpyDtoHAsync_v2(out.data(), src.device_ptr, n, stream_handle));
  host_guard.release();
  src_guard.release();
  if (status != 0) return DriverError{status};
  out.assume_init_len(len);
  return out;
}

template <class T>
Result<CudaSlice<T>> CudaStream::clone_dtod(const CudaSlice<T>& src) {
  Result<CudaSlice<T>> buf = alloc<T>(src.len);
  NEMBRA_TRY(buf);
  CudaSlice<T>& dst = buf.value();
  if (dst.len < src.len) detail::panic_dst_shorter(sites::core::kCloneDstShorter);
  SyncOnDrop src_guard = begin_read(src.read_event, src.write_event, *src.stream->context);
  SyncOnDrop dst_guard = begin_write(dst.read_event, dst.write_event, *dst.stream->context);
  Result<void> r = result::memcpy_dtod_async(dst.device_ptr, src.device_ptr, src.len * sizeof(T), stream_handle);
  dst_guard.release();
  src_guard.release();
  if (r.is_err()) {
    dst.release();
    return r.error();
  }
  return buf;
}

template <class T>
CudaSlice<T> CudaSlice<T>::clone() const {
  Result<CudaSlice<T>> r = stream->clone_dtod(*this);
  if (r.is_err()) detail::panic_failed_result(sites::core::kCloneFailed, r.error());
  return r.take();
}

template <class T>
void CudaSlice<T>::release() noexcept(false) {
  if (!stream) return;
  // Taken out first, so the buffer releases nothing twice even if a step below faults; while a
  // fault unwinds, the locals go in the order read event, write event, stream.
  StreamRef own_stream = std::move(stream);
  CudaEvent own_write = std::move(write_event);
  CudaEvent own_read = std::move(read_event);
  const sys::CUdeviceptr ptr = device_ptr;
  const std::uint64_t n = len * sizeof(T);
  device_ptr = 0;
  len = 0;
  CudaStream& t = *own_stream;
  CudaContext& d = *t.context;
  // 1. The stream waits for the buffer's last read and write, in every mode.
  t.wait_for_release(own_read);
  t.wait_for_release(own_write);
  // 2. Stream-ordered free.
  Result<void> freed = result::free_async(ptr, t.stream_handle);
  if (freed.is_err()) d.store_error(freed.error());
  // 3. Tracking: nothing when the count is 0.
  if (d.memory_tracking.load(std::memory_order_acquire) != 0) {
    d.device_memory_in_use.lock_read(sites::core::kReleaseCountRead);
    const std::uint64_t counted = d.device_memory_in_use.value;
    d.device_memory_in_use.unlock_read();
    if (counted != 0) detail::untrack_device_memory(d, n, sites::core::kReleaseUntrackWrite);
  }
  // 4, 5. Events, then the stream reference.
  own_read.reset();
  own_write.reset();
  own_stream.reset();
}

}  // namespace stravel::driver::safe
