// Faults of the device layer: the report on standard error names the layer's source position and
// the message; each runs in a child process.
#include <cstring>

#include "harness.h"

namespace stravel_safe_test {
namespace {

// Provokes faults in the device layer and compares the report each one leaves on standard error
// with the expected text. A table pairs a faulting body with its source position and message, and
// one parameterized test runs each entry in a forked child, so poisoned counters and injected
// failures stay in the child's copy of the context. Two further tests query the device name: one
// swaps the driver's function slot for a fake, the other stores a pending error first.
struct FaultCase {
  const char* name;
  std::function<void(ContextRef& ctx)> body;
  const char* position;
  // Matched as a prefix, so an entry may stop early; FailedClone ends at the opening quote because
  // the driver's own description follows.
  const char* message;
};

// A read-back of a hand-made buffer claiming `len` 4-byte entries (no such memory exists).
void read_back_of_length(ContextRef& ctx, std::uint64_t len) {
  StreamRef s = ctx->default_stream();
  // The byte size is len * 4: 2^61 entries give 2^63 bytes, and 2^62 give 2^64, which wraps to 0
  // in 64 bits.
  CudaSlice<std::uint32_t> fake(s.clone(), 0x1000, len, CudaEvent(), CudaEvent());
  auto v = s->memcpy_dtov(fake);
}

// The parameter is an index into fault_cases(), used for both the body and the test's name.
class Faults : public DriverTest, public ::testing::WithParamInterface<int> {};

const std::vector<FaultCase>& fault_cases() {
  // Built on the first call, which happens while tests are being registered; being static, it
  // keeps the references handed out valid.
  static const std::vector<FaultCase> cases = {
      {"PoisonedLimitCheck",
       [](ContextRef& ctx) {
         // One 4-byte entry is far below the limit of 1000, so only the poison can make this
         // allocation fault.
         ctx->enable_memory_tracking(1000);
         ctx->device_memory_in_use.poison.store(1);
         auto b = ctx->default_stream()->alloc<std::uint32_t>(1);
       },
       "stravel/src/driver/safe/core:1236:46",
       "called `Result::unwrap()` on an `Err` value: PoisonError { .. }"},
      {"PoisonedTrackingStep",
       [](ContextRef& ctx) {
         // With a limit of 0 the expected position moves from 1236 to 1250, so the poison is met
         // at the tracking step instead of the limit check.
         ctx->enable_memory_tracking(0);
         ctx->device_memory_in_use.poison.store(1);
         auto b = ctx->default_stream()->alloc<std::uint32_t>(1);
       },
       "stravel/src/driver/safe/core:1250:44",
       "called `Result::unwrap()` on an `Err` value: PoisonError { .. }"},
      {"PoisonedReleaseRead",
       [](ContextRef& ctx) {
         StreamRef s = ctx->default_stream();
         ctx->enable_memory_tracking(0);
         // Allocate before poisoning, or the allocation itself would fault and the release would
         // never be reached.
         auto b = s->alloc<std::uint32_t>(1).take();
         ctx->device_memory_in_use.poison.store(1);
         b.release();
       },
       "stravel/src/driver/safe/core:531:88",
       "called `Result::unwrap()` on an `Err` value: PoisonError { .. }"},
      {"PoisonedHostCount",
       [](ContextRef& ctx) {
         ctx->host_memory_in_use.poison.store(1);
         (void)ctx->get_host_memory_usage();
       },
       "stravel/src/driver/safe/core:1126:40",
       "called `Result::unwrap()` on an `Err` value: PoisonError { .. }"},
      {"NulInSource",
       [](ContextRef& ctx) { auto m = ctx->load_module(Ptx::source(std::string_view("ab\0c", 4))); },
       "stravel/src/driver/safe/core:1768:47",
       "called `Result::unwrap()` on an `Err` value: NulError(2, [97, 98, 0, 99])"},
      {"PathNotUtf8",
       [](ContextRef& ctx) { auto m = ctx->load_module(Ptx::file_path("/tmp/\xff.img")); },
       "stravel/src/driver/safe/core:1772:57",
       "called `Option::unwrap()` on a `None` value"},
      {"NulInPath",
       [](ContextRef& ctx) { auto m = ctx->load_module(Ptx::file_path(std::string_view("/a\0", 3))); },
       "stravel/src/driver/safe/core:1772:67",
       "called `Result::unwrap()` on an `Err` value: NulError(2, [47, 97, 0])"},
      {"NulInKernelName",
       [](ContextRef& ctx) {
         ModuleRef m = ctx->load_module(Ptx::source(module_image())).take();
         // The explicit length 5 keeps the bytes after the NUL; the report gives the NUL's index,
         // 2, and then all five bytes.
         auto f = m->load_function(std::string_view("fi\0ll", 5));
       },
       "stravel/src/driver/safe/core:1797:47",
       "called `Result::unwrap()` on an `Err` value: NulError(2, [102, 105, 0, 108, 108])"},
      // A read-back whose byte size is just past the largest allocation (2^63 - 4 for 4-byte
      // entries), and one whose byte size does not fit in 64 bits.
      {"ReadBackJustPastTheLargestSize",
       [](ContextRef& ctx) { read_back_of_length(ctx, std::uint64_t{1} << 61); },
       "stravel/src/driver/safe/core:1320:23", "capacity overflow"},
      {"ReadBackSizeOverflows",
       [](ContextRef& ctx) { read_back_of_length(ctx, std::uint64_t{1} << 62); },
       "stravel/src/driver/safe/core:1320:23", "capacity overflow"},
      {"FailedClone",
       [](ContextRef& ctx) {
         StreamRef s = ctx->default_stream();
         auto b = s->alloc<std::uint32_t>(1).take();
         // The last argument is the status the copy returns; 1 is what the report prints as
         // CUDA_ERROR_INVALID_VALUE.
         nembra_cpu_driver_inject("cuMemcpyDtoDAsync_v2", 1, 1);
         auto c = b.clone();
       },
       "stravel/src/driver/safe/core:580:26",
       "called `Result::unwrap()` on an `Err` value: DriverError(CUDA_ERROR_INVALID_VALUE, \""},
  };
  return cases;
}

TEST_P(Faults, ReportNamesPositionAndMessage) {
  const FaultCase& c = fault_cases()[GetParam()];
  ChildResult r = in_child([&] { c.body(ctx); }, 2);
  // in_child exits 0 when the body returns and 101 when a fault unwinds out, so a case that fails
  // to fault is caught here.
  EXPECT_NE(r.status, 0);
  const std::string head = std::string("\nthread '<unnamed>' panicked at ") + c.position + ":\n" + c.message;
  // Searching backwards from position 0 can match only at the start, so nothing may be printed
  // before the report.
  EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, Faults, ::testing::Range(0, static_cast<int>(fault_cases().size())),
                         [](const auto& info) { return std::string(fault_cases()[info.param].name); });

// Device names as a fake driver slot answers them: invalid UTF-8 is replaced, a full buffer
// without a NUL byte is a fault.
sys::CUresult fake_device_name(char* name, int len, sys::CUdevice dev) {
  if (dev == 0) {
    // Nine bytes are eight of text plus the terminating NUL.
    std::memcpy(name, "GP\xffU \xe2\x82!", 9);  // a stray byte, a truncated sequence, then the NUL
  } else {
    std::memset(name, 'x', static_cast<std::size_t>(len));
  }
  return sys::CUDA_SUCCESS;
}

TEST_F(DriverTest, DeviceNameReplacesInvalidBytesAndFaultsWithoutANul) {
  auto& slot = sys::loaded::LIB.lib.cuDeviceGetName;
  auto saved = slot;
  // Installed before the fork below, so the child inherits the fake as well.
  slot = &fake_device_name;
  auto name = ctx->name();
  ChildResult r = in_child([&] { auto n = result::device::get_name(1); }, 2);
  // Restored before the assertions, since a failing ASSERT returns at once and would leave the
  // fake in place for later tests.
  slot = saved;
  ASSERT_TRUE(name.ok());
  // The truncated two-byte sequence becomes one replacement character, not two.
  EXPECT_EQ(std::string(name.value().view()), "GP\xEF\xBF\xBDU \xEF\xBF\xBD!");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out.rfind("\nthread '<unnamed>' panicked at stravel/src/driver/result:169:53:\n"
                        "No null byte was present: FromBytesUntilNulError(())\n",
                        0),
            0u)
      << r.out;
}

TEST_F(DriverTest, DeviceQueriesReportPendingFailuresFirst) {
  auto name = ctx->name();
  ASSERT_TRUE(name.ok());
  EXPECT_FALSE(std::string(name.value().view()).empty());
  ctx->store_error(999);
  auto again = ctx->name();
  ASSERT_TRUE(again.is_err());
  EXPECT_EQ(again.error().code, 999u);
  // Succeeds because the failed name query has already consumed the stored 999.
  EXPECT_TRUE(ctx->attribute(kAttrMemoryPoolsSupported).ok());
}

}  // namespace
}  // namespace stravel_safe_test
