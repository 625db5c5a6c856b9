// The device-memory limit reached from metered code: the exit flushes the thread's pending
// metering, so a spent budget turns status 82 into 87.
#include "harness.h"
#include "support/metering.h"

extern "C" void stravel_safe_metered_alloc(void* stream_block, std::uint64_t bytes);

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

}  // namespace
}  // namespace stravel_safe_test
