// The device-memory limit reached from metered code: the exit flushes the thread's pending
// metering, so a spent budget turns status 82 into 87.
#include "harness.h"
#include "support/metering.h"

extern "C" void stravel_safe_metered_alloc(void* stream_block, std::uint64_t bytes);
extern "C" std::uint32_t stravel_safe_metered_readback_and_launch(void* stream_block, const void* slice,
                                                                  const void* kernel, int pushes);

namespace stravel_safe_test {
namespace {

TEST_F(DriverTest, MeteredAllocationOverTheLimit) {
  struct Case {
    std::int64_t budget;
    int status;
  };
  for (Case c : {Case{1000000000, 82}, Case{0, 87}}) {
    SCOPED_TRACE(c.budget);
    ChildResult r = in_child([&] {
      ctx->enable_memory_tracking(64);
      StreamRef s = ctx->default_stream();
      CudaSlice<std::uint8_t> a = s->alloc<std::uint8_t>(64).take();
      __fuel_remaining = c.budget;
      stravel_safe_metered_alloc(s.get(), 1);
      _exit(4);  // not reached
    });
    EXPECT_EQ(r.status, c.status);
    if (c.status == 82) EXPECT_EQ(r.out, "");
    else EXPECT_EQ(r.out.rfind("\nRuntime signature: ", 0), 0u) << r.out;
  }
}

// In metered code the read-back vector and the builder's list growth are counted heap requests:
// the vector's exact byte size; the list's 4 entries, then a resize to 8.
TEST_F(DriverTest, MeteredCopiesCountTheirHeapRequests) {
  StreamRef s = ctx->default_stream();
  auto b = s->alloc_zeros<std::uint32_t>(5).take();
  ModuleRef m = load_test_module();
  CudaFunction f = m->load_function("noop").take();
  struct Case {
    int pushes;
    std::int64_t total;  // 20 bytes of read-back, plus the list's requests
  };
  for (Case c : {Case{0, 20}, Case{4, 20 + 32}, Case{5, 20 + 32 + 32}}) {
    SCOPED_TRACE(c.pushes);
    const std::int64_t curr0 = __curr_memory_usage, total0 = __total_memory_usage;
    EXPECT_EQ(stravel_safe_metered_readback_and_launch(s.get(), &b, &f, c.pushes), 0u);
    EXPECT_EQ(__total_memory_usage - total0, c.total);
    EXPECT_EQ(__curr_memory_usage, curr0);  // everything given back
  }
}

}  // namespace
}  // namespace stravel_safe_test
