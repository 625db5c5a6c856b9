// The runtime result layer against recorders: what reaches each entry point, what comes back, and
// that out values are never taken from a failed call. The two potential-block-size queries go to
// the CPU stand-in driver and never open the runtime.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "cpu_driver/control.h"
#include "recording.h"
#include "stravel/runtime/result.h"

namespace {

namespace rt = stravel::runtime::result;
namespace proto = stravel::runtime::sys::proto;
using recording::call;
using recording::hex;

// Values the recorders write into out locations.
constexpr std::uintptr_t kDevPtr = 0xd000;
// The values differ from one another, so a result read from the wrong out location shows up as a
// wrong number instead of passing by chance. They are only compared and printed, so nothing has to
// exist at these addresses.
constexpr std::uintptr_t kStream = 0x5000;
constexpr std::uintptr_t kEvent = 0x6000;
constexpr std::uintptr_t kExtMem = 0xe000;
constexpr std::uintptr_t kMapped = 0xf000;

// The log line for this entry holds the address of the caller's out location, which changes from
// run to run. The failure test therefore checks the number of log lines for it and not their text.
cudaError fake_cudaRuntimeGetVersion(int* v) {
  *v = 4242;
  return call<cudaError>("cudaRuntimeGetVersion", v);
}
cudaError fake_cudaGetDeviceCount(int* v) {
  *v = 3;
  return call<cudaError>("cudaGetDeviceCount", v);
}
// Either location may be null, since total_mem asks for the total alone and free_mem for the free
// amount alone. The log names which of the two were given, so its text is stable and still shows a
// swap or an unwanted location.
cudaError fake_cudaMemGetInfo(size_t* free, size_t* total) {
  if (free != nullptr) *free = 111;
  if (total != nullptr) *total = 222;
  return call<cudaError>("cudaMemGetInfo", free == nullptr ? "null" : "free", total == nullptr ? "null" : "total");
}
cudaError fake_cudaGetDeviceProperties_v2(nembra_abi::cudaDeviceProp* p, int device) {
  auto* bytes = reinterpret_cast<unsigned char*>(p);
  // Fills the record with a pattern in which neighbouring bytes differ: byte 0 is 1, byte 1 is 8,
  // and byte 37 wraps from 260 to 4. A shifted or partly copied record then fails the comparison
  // in DevicePropertiesAreTheWholeProjectRecord, which repeats this formula and must change with
  // it.
  for (std::size_t i = 0; i < sizeof *p; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
  return call<cudaError>("cudaGetDeviceProperties_v2", device);
}
cudaError fake_cudaMemsetAsync(void* p, int value, size_t n, cudaStream_t s) {
  return call<cudaError>("cudaMemsetAsync", p, value, n, s);
}
cudaError fake_cudaMemset(void* p, int value, size_t n) { return call<cudaError>("cudaMemset", p, value, n); }
cudaError fake_cudaMemcpyAsync(void* d, const void* s, size_t n, cudaMemcpyKind kind, cudaStream_t st) {
  return call<cudaError>("cudaMemcpyAsync", d, s, n, kind, st);
}
cudaError fake_cudaMemcpy(void* d, const void* s, size_t n, cudaMemcpyKind kind) {
  return call<cudaError>("cudaMemcpy", d, s, n, kind);
}
// The word "out" stands in the log for the address of the out location, so the expected line can
// be written as a constant. The stream is logged last, as the runtime takes it, although
// rt::malloc_async takes it first.
cudaError fake_cudaMallocAsync(void** p, size_t n, cudaStream_t s) {
  *p = reinterpret_cast<void*>(kDevPtr);
  return call<cudaError>("cudaMallocAsync", "out", n, s);
}
cudaError fake_cudaMalloc(void** p, size_t n) {
  *p = reinterpret_cast<void*>(kDevPtr);
  return call<cudaError>("cudaMalloc", "out", n);
}
cudaError fake_cudaStreamCreateWithFlags(cudaStream_t* s, unsigned flags) {
  *s = reinterpret_cast<cudaStream_t>(kStream);
  return call<cudaError>("cudaStreamCreateWithFlags", "out", flags);
}
cudaError fake_cudaEventCreateWithFlags(cudaEvent_t* e, unsigned flags) {
  *e = reinterpret_cast<cudaEvent_t>(kEvent);
  return call<cudaError>("cudaEventCreateWithFlags", "out", flags);
}
// 1.5 has an exact binary form, so the test can compare the returned float with == and needs no
// tolerance. The two events are logged in the order received, which is what exposes a swap.
cudaError fake_cudaEventElapsedTime(float* ms, cudaEvent_t a, cudaEvent_t b) {
  *ms = 1.5f;
  return call<cudaError>("cudaEventElapsedTime", "out", a, b);
}
// The description's fields, and that everything past them is zero.
std::string describe(const cudaExternalMemoryHandleDesc& d) {
  // One nonzero reserved word is enough to clear this flag. The text then gains a suffix that no
  // expected line has, so uninitialised words in the description fail the test.
  bool rest_zero = true;
  for (unsigned r : d.reserved) rest_zero = rest_zero && r == 0;
  // The handle is a union in the runtime's header, and this reads its fd member, so the text is
  // meaningful only for descriptions that carry a file descriptor.
  return "kind=" + std::to_string(d.type) + " fd=" + std::to_string(d.handle.fd) + " size=" + std::to_string(d.size) +
         " flags=" + std::to_string(d.flags) + (rest_zero ? "" : " reserved!=0");
}
cudaError fake_cudaImportExternalMemory(cudaExternalMemory_t* m, const cudaExternalMemoryHandleDesc* d) {
  *m = reinterpret_cast<cudaExternalMemory_t>(kExtMem);
  // The description is turned into text during the call, because it belongs to the caller and may
  // be gone once the operation returns. It is dereferenced without a check, so callers must pass a
  // real one.
  return call<cudaError>("cudaImportExternalMemory", "out", describe(*d));
}
cudaError fake_cudaExternalMemoryGetMappedBuffer(void** p, cudaExternalMemory_t m,
                                                 const cudaExternalMemoryBufferDesc* d) {
  *p = reinterpret_cast<void*>(kMapped);
  // Same rule as in describe: the reserved words are mentioned only when one of them is not zero.
  bool rest_zero = true;
  for (unsigned r : d->reserved) rest_zero = rest_zero && r == 0;
  return call<cudaError>("cudaExternalMemoryGetMappedBuffer", "out", m,
                         "offset=" + std::to_string(d->offset) + " size=" + std::to_string(d->size) +
                             " flags=" + std::to_string(d->flags) + (rest_zero ? "" : " reserved!=0"));
}
// The text contains double quotes so that the printed error has to escape them. This recorder does
// not go through call, so looking up the text adds no log line, and the failure test relies on
// that when it expects exactly one.
const char* fake_cudaGetErrorString(cudaError) { return "recorded \"failure\""; }
// The operations that only pass their arguments on (and read back one value).
constexpr std::uintptr_t kFunctionHandle = 0xf100;
cudaError fake_cudaDriverGetVersion(int* v) {
  *v = 12080;
  return call<cudaError>("cudaDriverGetVersion", "out");
}
cudaError fake_cudaSetDevice(int d) { return call<cudaError>("cudaSetDevice", d); }
cudaError fake_cudaGetDevice(int* d) {
  *d = 5;
  return call<cudaError>("cudaGetDevice", "out");
}
// The runtime takes the attribute before the device, while rt::device::get_attribute takes the
// device first. With device 3 and the major capability attribute the line must read "out, 75, 3".
cudaError fake_cudaDeviceGetAttribute(int* v, cudaDeviceAttr a, int d) {
  *v = 9;
  return call<cudaError>("cudaDeviceGetAttribute", "out", a, d);
}
cudaError fake_cudaDeviceReset() { return call<cudaError>("cudaDeviceReset"); }
cudaError fake_cudaFuncSetAttribute(const void* f, cudaFuncAttribute a, int v) {
  return call<cudaError>("cudaFuncSetAttribute", f, a, v);
}
cudaError fake_cudaFuncGetAttributes(cudaFuncAttributes* a, const void* f) {
  auto* bytes = reinterpret_cast<unsigned char*>(a);
  // Uses a different formula from the device properties, starting 3, 8, 13 and wrapping at byte
  // 51, where 258 becomes 2. The get_function_attributes case recomputes it, so both places must
  // agree.
  for (std::size_t i = 0; i < sizeof *a; ++i) bytes[i] = static_cast<unsigned char>(i * 5 + 3);
  return call<cudaError>("cudaFuncGetAttributes", "out", f);
}
cudaError fake_cudaGetFuncBySymbol(cudaFunction_t* f, const void* symbol) {
  *f = reinterpret_cast<cudaFunction_t>(kFunctionHandle);
  return call<cudaError>("cudaGetFuncBySymbol", "out", symbol);
}
cudaError fake_cudaFuncSetCacheConfig(const void* f, cudaFuncCache c) {
  return call<cudaError>("cudaFuncSetCacheConfig", f, c);
}
// Block count and block size are both int, so the compiler accepts them in either order. Only the
// logged order, checked with 3 and 128, tells them apart.
cudaError fake_cudaOccupancyAvailableDynamicSMemPerBlock(size_t* n, const void* f, int blocks, int block_size) {
  *n = 2048;
  return call<cudaError>("cudaOccupancyAvailableDynamicSMemPerBlock", "out", f, blocks, block_size);
}
cudaError fake_cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* n, const void* f, int block_size, size_t bytes) {
  *n = 6;
  return call<cudaError>("cudaOccupancyMaxActiveBlocksPerMultiprocessor", "out", f, block_size, bytes);
}
// Returns 7 where the variant without flags returns 6, so the value as well as the log shows which
// of the two was called.
cudaError fake_cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* n, const void* f, int block_size,
                                                                      size_t bytes, unsigned flags) {
  *n = 7;
  return call<cudaError>("cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags", "out", f, block_size, bytes,
                         flags);
}
cudaError fake_cudaStreamSynchronize(cudaStream_t s) { return call<cudaError>("cudaStreamSynchronize", s); }
cudaError fake_cudaStreamDestroy(cudaStream_t s) { return call<cudaError>("cudaStreamDestroy", s); }
cudaError fake_cudaStreamWaitEvent(cudaStream_t s, cudaEvent_t e, unsigned flags) {
  return call<cudaError>("cudaStreamWaitEvent", s, e, flags);
}
// The event comes first here, but the stream comes first in cudaStreamWaitEvent. Each recorder
// logs in its own parameter order.
cudaError fake_cudaEventRecord(cudaEvent_t e, cudaStream_t s) { return call<cudaError>("cudaEventRecord", e, s); }
cudaError fake_cudaEventDestroy(cudaEvent_t e) { return call<cudaError>("cudaEventDestroy", e); }
cudaError fake_cudaFreeAsync(void* p, cudaStream_t s) { return call<cudaError>("cudaFreeAsync", p, s); }
cudaError fake_cudaFree(void* p) { return call<cudaError>("cudaFree", p); }

// Builds one table row from an entry point's name, its recorder and the function that installs
// overrides. The static_cast to the declared prototype has to stay: it makes a recorder with the
// wrong signature a compile error, whereas the reinterpret_cast to void* alone would accept any
// function pointer.
#define SERVE(name)                                                                    \
  recording::Served{#name, reinterpret_cast<void*>(static_cast<proto::name*>(&fake_##name)), \
                    &nembra_fake_runtime_set_override}
const std::vector<recording::Served> kServed = {
    SERVE(cudaRuntimeGetVersion),  SERVE(cudaGetDeviceCount),     SERVE(cudaMemGetInfo),
    SERVE(cudaGetDeviceProperties_v2), SERVE(cudaMemsetAsync),     SERVE(cudaMemset),
    SERVE(cudaMemcpyAsync),        SERVE(cudaMemcpy),             SERVE(cudaMallocAsync),
    SERVE(cudaMalloc),             SERVE(cudaStreamCreateWithFlags), SERVE(cudaEventCreateWithFlags),
    SERVE(cudaEventElapsedTime),   SERVE(cudaImportExternalMemory), SERVE(cudaExternalMemoryGetMappedBuffer),
    SERVE(cudaGetErrorString),
    SERVE(cudaDriverGetVersion),   SERVE(cudaSetDevice),          SERVE(cudaGetDevice),
    SERVE(cudaDeviceGetAttribute), SERVE(cudaDeviceReset),        SERVE(cudaFuncSetAttribute),
    SERVE(cudaFuncGetAttributes),  SERVE(cudaGetFuncBySymbol),    SERVE(cudaFuncSetCacheConfig),
    SERVE(cudaOccupancyAvailableDynamicSMemPerBlock), SERVE(cudaOccupancyMaxActiveBlocksPerMultiprocessor),
    SERVE(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags), SERVE(cudaStreamSynchronize),
    SERVE(cudaStreamDestroy),      SERVE(cudaStreamWaitEvent),    SERVE(cudaEventRecord),
    SERVE(cudaEventDestroy),       SERVE(cudaFreeAsync),          SERVE(cudaFree),
};
#undef SERVE
// The initialiser is here for its side effect, registering the recorders before the tests run. It
// must stay below kServed, because objects in one source file are initialised in order of
// definition and the vector would otherwise be read before it is built.
const bool kAdded = recording::add(kServed);

// The log lives in recording's shared state and not in the fixture, so it is cleared before each
// test to keep lines from an earlier one out of the comparisons.
class RecordedRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    recording::reset();
    recording::install();
  }
  // Returns a reference to the live log, not a copy, so its contents change with the next recorded
  // call or reset.
  const std::vector<std::string>& log() { return recording::state().log; }
};

// Recognisable numbers used as pointers and handles. The recorders print them and do not
// dereference them, so they need not point at real memory.
void* const kP = reinterpret_cast<void*>(0xa000);
void* const kQ = reinterpret_cast<void*>(0xb000);
cudaStream_t const kS = reinterpret_cast<cudaStream_t>(0xc000);
cudaEvent_t const kE = reinterpret_cast<cudaEvent_t>(kEvent);
const void* const kF = reinterpret_cast<const void*>(0xf000);

TEST_F(RecordedRuntime, ArgumentsReachTheRuntimeAsItDeclaresThem) {
  // One row of the table: an operation together with the complete log it must leave.
  struct Case {
    const char* name;
    std::function<bool()> run;  // the operation; true when it succeeded with the expected value
    std::string line;
  };
  // Argument values are picked so that a mistake changes the line. The memset values 255 and 128
  // would appear as -1 and -128 if they passed through a signed byte, and the two pointers swap
  // places between the asynchronous and synchronous copy.
  const std::vector<Case> cases = {
      {"total_mem", [] { auto r = rt::device::total_mem(); return r.ok() && r.value() == 222; },
       "cudaMemGetInfo(null, total)"},
      {"free_mem", [] { auto r = rt::device::free_mem(); return r.ok() && r.value() == 111; },
       "cudaMemGetInfo(free, null)"},
      {"memset_d8_async 255", [] { return rt::memset_d8_async(kP, 255, 64, kS).ok(); },
       "cudaMemsetAsync(0xa000, 255, 64, 0xc000)"},
      {"memset_d8_sync 128", [] { return rt::memset_d8_sync(kP, 128, 8).ok(); }, "cudaMemset(0xa000, 128, 8)"},
      {"memcpy_dtod_async", [] { return rt::memcpy_dtod_async(kP, kQ, 16, kS).ok(); },
       "cudaMemcpyAsync(0xa000, 0xb000, 16, 3, 0xc000)"},
      {"memcpy_dtod_sync", [] { return rt::memcpy_dtod_sync(kQ, kP, 32).ok(); },
       "cudaMemcpy(0xb000, 0xa000, 32, 3)"},
      {"malloc_async", [] { auto r = rt::malloc_async(kS, 4096); return r.ok() && r.value() == reinterpret_cast<void*>(kDevPtr); },
       "cudaMallocAsync(out, 4096, 0xc000)"},
      {"malloc_sync", [] { auto r = rt::malloc_sync(24); return r.ok() && r.value() == reinterpret_cast<void*>(kDevPtr); },
       "cudaMalloc(out, 24)"},
      {"import opaque fd",
       [] {
         // The size is 2 to the power 33, or 8589934592, which does not fit in 32 bits. Narrowing
         // it on the way would log size=0.
         auto r = rt::external_memory::import_external_memory_opaque_fd(7, std::uint64_t{1} << 33);
         return r.ok() && r.value() == reinterpret_cast<cudaExternalMemory_t>(kExtMem);
       },
       "cudaImportExternalMemory(out, kind=1 fd=7 size=8589934592 flags=0)"},
      {"mapped buffer",
       [] {
         auto r = rt::external_memory::get_mapped_buffer(reinterpret_cast<cudaExternalMemory_t>(kExtMem), 16, 48);
         return r.ok() && r.value() == reinterpret_cast<void*>(kMapped);
       },
       "cudaExternalMemoryGetMappedBuffer(out, 0xe000, offset=16 size=48 flags=0)"},
      {"stream::create", [] { auto r = rt::stream::create(1); return r.ok() && r.value() == reinterpret_cast<cudaStream_t>(kStream); },
       "cudaStreamCreateWithFlags(out, 1)"},
      {"event::elapsed", [] { auto r = rt::event::elapsed(reinterpret_cast<cudaEvent_t>(kEvent), nullptr); return r.ok() && r.value() == 1.5f; },
       "cudaEventElapsedTime(out, 0x6000, null)"},
      // Same-typed neighbours (block count and block size, the two events' places) must not swap.
      {"version::get_driver_version", [] { auto r = rt::version::get_driver_version(); return r.ok() && r.value() == 12080; },
       "cudaDriverGetVersion(out)"},
      {"device::set", [] { return rt::device::set(2).ok(); }, "cudaSetDevice(2)"},
      {"device::get", [] { auto r = rt::device::get(); return r.ok() && r.value() == 5; }, "cudaGetDevice(out)"},
      {"device::get_attribute",
       [] { auto r = rt::device::get_attribute(3, cudaDevAttrComputeCapabilityMajor); return r.ok() && r.value() == 9; },
       "cudaDeviceGetAttribute(out, 75, 3)"},
      {"device::reset", [] { return rt::device::reset().ok(); }, "cudaDeviceReset()"},
      {"function::set_function_attribute",
       [] { return rt::function::set_function_attribute(kF, cudaFuncAttributeMaxDynamicSharedMemorySize, 4096).ok(); },
       "cudaFuncSetAttribute(0xf000, 8, 4096)"},
      {"function::get_function_attributes",
       [] {
         auto r = rt::function::get_function_attributes(kF);
         if (!r.ok()) return false;
         // Ties the literal 144 in the loop below to the real size of the record, so a change in
         // its layout stops the build instead of leaving bytes unchecked.
         static_assert(sizeof(r.value()) == 144);
         const auto* bytes = reinterpret_cast<const unsigned char*>(&r.value());
         for (std::size_t i = 0; i < 144; ++i)
           if (bytes[i] != static_cast<unsigned char>(i * 5 + 3)) return false;
         return true;
       },
       "cudaFuncGetAttributes(out, 0xf000)"},
      {"function::get_function_by_symbol",
       [] {
         auto r = rt::function::get_function_by_symbol(kQ);
         return r.ok() && r.value() == reinterpret_cast<cudaFunction_t>(kFunctionHandle);
       },
       "cudaGetFuncBySymbol(out, 0xb000)"},
      {"function::set_function_cache_config",
       [] { return rt::function::set_function_cache_config(kF, cudaFuncCachePreferShared).ok(); },
       "cudaFuncSetCacheConfig(0xf000, 1)"},
      {"available_dynamic_shared_mem_per_block",
       [] { auto r = rt::occupancy::available_dynamic_shared_mem_per_block(kF, 3, 128); return r.ok() && r.value() == 2048; },
       "cudaOccupancyAvailableDynamicSMemPerBlock(out, 0xf000, 3, 128)"},
      {"max_active_block_per_multiprocessor",
       [] { auto r = rt::occupancy::max_active_block_per_multiprocessor(kF, 256, 1024); return r.ok() && r.value() == 6; },
       "cudaOccupancyMaxActiveBlocksPerMultiprocessor(out, 0xf000, 256, 1024)"},
      {"max_active_block_per_multiprocessor_with_flags",
       [] {
         // Block size, byte count and flags are all integers that convert to one another silently,
         // so each gets its own value: 64, 512 and 1.
         auto r = rt::occupancy::max_active_block_per_multiprocessor_with_flags(kF, 64, 512, 1);
         return r.ok() && r.value() == 7;
       },
       "cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(out, 0xf000, 64, 512, 1)"},
      {"stream::synchronize", [] { return rt::stream::synchronize(kS).ok(); }, "cudaStreamSynchronize(0xc000)"},
      {"stream::destroy", [] { return rt::stream::destroy(kS).ok(); }, "cudaStreamDestroy(0xc000)"},
      {"stream::wait_event", [] { return rt::stream::wait_event(kS, kE, 1).ok(); },
       "cudaStreamWaitEvent(0xc000, 0x6000, 1)"},
      {"event::record", [] { return rt::event::record(kE, kS).ok(); }, "cudaEventRecord(0x6000, 0xc000)"},
      {"event::destroy", [] { return rt::event::destroy(kE).ok(); }, "cudaEventDestroy(0x6000)"},
      {"free_async", [] { return rt::free_async(kP, kS).ok(); }, "cudaFreeAsync(0xa000, 0xc000)"},
      {"free_sync", [] { return rt::free_sync(kQ).ok(); }, "cudaFree(0xb000)"},
  };
  // Clearing the log for each row lets the comparison with a one-element vector prove two things:
  // the line is right, and the operation made exactly one recorded call. EXPECT is used so that
  // one bad row does not hide the rest.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recording::reset();
    EXPECT_TRUE(c.run());
    EXPECT_EQ(log(), std::vector<std::string>{c.line});
  }
}

TEST_F(RecordedRuntime, BothMemInfoNamesGiveFreeThenTotal) {
  // The braced list compiles only if both names have the same function pointer type, so this loop
  // also holds their signatures equal.
  for (auto* op : {&rt::get_mem_info, &rt::mem_get_info}) {
    recording::reset();
    auto r = op();
    // ASSERT leaves the test here on failure, so value() is not read from a failed result.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().first, 111u);
    EXPECT_EQ(r.value().second, 222u);
    EXPECT_EQ(log(), std::vector<std::string>{"cudaMemGetInfo(free, total)"});
  }
}

TEST_F(RecordedRuntime, DevicePropertiesAreTheWholeProjectRecord) {
  auto r = rt::device::get_device_prop(2);
  ASSERT_TRUE(r.ok());
  // Fixes the record at 1032 bytes, the bound used by the loop below. Both must change together if
  // the record grows.
  static_assert(sizeof(r.value()) == 1032);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&r.value());
  // Stops at the first wrong byte and prints its index, because a shifted record would otherwise
  // report hundreds of failures.
  for (std::size_t i = 0; i < 1032; ++i) ASSERT_EQ(bytes[i], static_cast<unsigned char>(i * 7 + 1)) << "byte " << i;
  EXPECT_EQ(log(), std::vector<std::string>{"cudaGetDeviceProperties_v2(2)"});
}

// Every recorder writes its out values before failing: a failed operation must still be an error
// carrying the status unchanged, printed with the runtime's text.
TEST_F(RecordedRuntime, AFailedCallIsItsStatusAndNoValue) {
  struct Case {
    const char* entry;
    std::function<std::optional<rt::RuntimeError>()> run;  // the error, or none on success
  };
  // The operations return results with different value types, so a generic lambda reduces them to
  // one type the table can hold. An empty optional means the call succeeded, which is the failure
  // this test looks for.
  auto err = [](auto&& r) -> std::optional<rt::RuntimeError> {
    if (r.ok()) return std::nullopt;
    return r.error();
  };
  const std::vector<Case> cases = {
      {"cudaRuntimeGetVersion", [&] { return err(rt::version::get()); }},
      {"cudaGetDeviceCount", [&] { return err(rt::device::get_count()); }},
      {"cudaMemGetInfo", [&] { return err(rt::device::total_mem()); }},
      {"cudaGetDeviceProperties_v2", [&] { return err(rt::device::get_device_prop(0)); }},
      {"cudaMallocAsync", [&] { return err(rt::malloc_async(kS, 8)); }},
      {"cudaStreamCreateWithFlags", [&] { return err(rt::stream::create(0)); }},
      {"cudaEventCreateWithFlags", [&] { return err(rt::event::create(0)); }},
      {"cudaImportExternalMemory", [&] { return err(rt::external_memory::import_external_memory_opaque_fd(3, 64)); }},
      {"cudaMemsetAsync", [&] { return err(rt::memset_d8_async(kP, 0, 1, kS)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    recording::reset();
    // The failure is set after the reset and before the operation runs, so the log starts empty
    // and the operation under test is the one that meets status 1.
    recording::fail(c.entry, 1);
    std::optional<rt::RuntimeError> e = c.run();
    // Must be an ASSERT, since the lines below dereference the optional.
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(static_cast<std::uint32_t>(e->status), 1u);
    // Without the C++ escapes the expected text is RuntimeError(cudaErrorInvalidValue, "recorded
    // \"failure\""): the inner quotes are printed with a backslash before each.
    EXPECT_EQ(e->to_text().view(), "RuntimeError(cudaErrorInvalidValue, \"recorded \\\"failure\\\"\")");
    EXPECT_EQ(log().size(), 1u);
  }
}

// The two driver rows reach the CPU stand-in driver and leave the runtime untouched: no runtime
// entry point is called, and a runtime table not yet filled stays unfilled.
TEST_F(RecordedRuntime, PotentialBlockSizeGoesToTheDriverOnly) {
  auto& runtime_table = stravel::runtime::sys::loaded::LIB;
  // Earlier tests in the same process may already have filled the table, so the state is compared
  // with its value at this point and not with a fixed one. The call counter below is treated the
  // same way.
  const std::uint32_t table0 = runtime_table.state.load();
  const std::uint64_t runtime_calls0 = nembra_fake_runtime_total_calls();
  // Resetting the driver and clearing its log before logging is turned on leaves only the two
  // queries below in the text, and puts the driver in the uninitialised state whose status the
  // test expects.
  nembra_cpu_driver_reset();
  nembra_cpu_driver_log_clear();
  nembra_cpu_driver_log_enable(1);
  auto a = rt::occupancy::max_potential_block_size(nullptr, nullptr, 128, 256);
  auto b = rt::occupancy::max_potential_block_size_with_flags(nullptr, nullptr, 64, 32, 1);
  // Takes a copy of the text before logging is turned off, so the searches below work on a string
  // the test owns.
  std::string text = nembra_cpu_driver_log_text();
  nembra_cpu_driver_log_enable(0);
  EXPECT_EQ(nembra_fake_runtime_total_calls(), runtime_calls0);
  EXPECT_EQ(runtime_table.state.load(), table0);
  EXPECT_TRUE(log().empty());
  // The driver is not initialised: its status comes back unchanged as a driver error.
  ASSERT_TRUE(a.is_err());
  // Both results must be errors before error() is read below.
  ASSERT_TRUE(b.is_err());
  EXPECT_EQ(a.error().code, 3u);
  EXPECT_EQ(b.error().code, 3u);
  // Two out locations, then the function and the callback (both null) and the values as given.
  const std::size_t plain = text.find("cuOccupancyMaxPotentialBlockSize(");
  // The opening parenthesis in both search strings matters: without it the shorter name would also
  // match the start of the longer one.
  const std::size_t flags = text.find("cuOccupancyMaxPotentialBlockSizeWithFlags(");
  // A missing entry ends the test here with the whole log printed, since the position found is the
  // starting point of the searches below.
  ASSERT_NE(plain, std::string::npos) << text;
  ASSERT_NE(flags, std::string::npos) << text;
  // The search starts at the entry's own position and skips the two out addresses, which vary
  // between runs. Since the two queries use different numbers, 128 and 256 against 64, 32 and 1,
  // one entry cannot satisfy the check meant for the other.
  EXPECT_NE(text.find(", 0x0, 0x0, 128, 256) -> 3", plain), std::string::npos) << text;
  EXPECT_NE(text.find(", 0x0, 0x0, 64, 32, 1) -> 3", flags), std::string::npos) << text;
}

}  // namespace
