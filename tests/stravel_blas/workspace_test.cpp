// The cuBLASLt workspace over the CPU stand-in driver: its size by compute capability, the driver
// calls it makes, tracking, events, a pending sticky error and the device-memory limit.
#include "stravel/cublaslt/safe/workspace.h"

#include "../stravel_safe/harness.h"
#include "compute_major.h"

namespace stravel_safe_test {
namespace {

using stravel::cublaslt::safe::Workspace;
using stravel_blas_test::ComputeMajor;

// The cases put the step between majors 8 and 9: 7 and 8 give 4194304 bytes (4 MiB), 9 and 12 give
// 33554432 (32 MiB), and a negative major such as -1 falls to the smaller size. A rule written as
// "not 7 or 8" would pass the first four and fail the last.
TEST_F(DriverTest, WorkspaceSizeFollowsTheComputeCapabilityMajor) {
  struct Case {
    int major;
    std::uint64_t size;
  };
  for (Case c : {Case{7, 4194304}, Case{8, 4194304}, Case{9, 33554432}, Case{12, 33554432}, Case{-1, 4194304}}) {
    SCOPED_TRACE(c.major);
    ComputeMajor major(c.major);
    StreamRef s = ctx->default_stream();
    auto w = Workspace::create(s.clone());
    ASSERT_TRUE(w.ok()) << w.error().code;
    EXPECT_EQ(w.value().size, c.size);
    EXPECT_EQ(w.value().buffer.len, c.size);
    EXPECT_EQ(w.value().buffer.stream.get(), s.get());
    // The buffer holds its own reference; the one passed in was given back.
    EXPECT_EQ(s->strong.load(), 2u);
  }
}

TEST_F(DriverTest, WorkspaceDriverCallsInOrder) {
  struct Case {
    const char* name;
    bool async;
    bool events;
    std::vector<std::string> calls;
  };
  // In both lists a cuCtxGetCurrent comes directly before each other driver call, so the context
  // is checked again for the attribute, the allocation and each event. Adding or merging a driver
  // step in create means changing these lists.
  const std::vector<Case> cases = {
      {"pools, events", true, true,
       {"cuCtxGetCurrent", "cuDeviceGetAttribute", "cuCtxGetCurrent", "cuMemAllocAsync", "cuCtxGetCurrent",
        "cuEventCreate", "cuCtxGetCurrent", "cuEventCreate"}},
      {"no pools, no events", false, false,
       {"cuCtxGetCurrent", "cuDeviceGetAttribute", "cuCtxGetCurrent", "cuMemAlloc_v2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx->async_alloc_supported.store(c.async ? 1 : 0);
    if (c.events) ctx->enable_event_tracking();
    else ctx->disable_event_tracking();
    StreamRef s = ctx->new_stream().take();
    // Logging starts after new_stream, so the calls that make the stream stay out of the list, and
    // it is switched off below before w goes, so the release calls stay out too.
    start_log();
    auto w = Workspace::create(s.clone());
    auto lines = log_lines();
    nembra_cpu_driver_log_enable(0);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(log_names(), c.calls);
    for (const auto& l : lines) {
      const std::string n = call_name(l);
      // Only the end of the argument list is matched, since the first argument is an out pointer
      // whose value differs from run to run.
      if (n == "cuDeviceGetAttribute") EXPECT_NE(l.find(", 75, 0)"), std::string::npos) << l;
      // The asynchronous allocation has to name the workspace's own stream, not the default one.
      if (n == "cuMemAllocAsync") EXPECT_NE(l.find(", 4194304, " + hex(reinterpret_cast<std::uint64_t>(s->stream_handle)) + ")"), std::string::npos) << l;
      if (n == "cuMemAlloc_v2") EXPECT_NE(l.find(", 4194304)"), std::string::npos) << l;
      // Both events without timing.
      if (n == "cuEventCreate") EXPECT_NE(l.find(", 2)"), std::string::npos) << l;
    }
    EXPECT_EQ(w.value().buffer.read_event.present(), c.events);
    EXPECT_EQ(w.value().buffer.write_event.present(), c.events);
  }
}

TEST_F(DriverTest, WorkspaceIsCountedOnlyWhileTrackingIsOn) {
  for (bool tracking : {false, true}) {
    SCOPED_TRACE(tracking);
    nembra_cpu_driver_reset();
    ctx.reset();
    ctx = CudaContext::create(0).take();
    if (tracking) ctx->enable_memory_tracking(0);
    // This counter is global to the process and may not start at zero, so the test compares
    // differences from this reading.
    const std::uint64_t exported0 = __stravel_device_memory_used;
    StreamRef s = ctx->default_stream();
    {
      Workspace w = Workspace::create(s.clone()).take();
      const std::uint64_t n = tracking ? 4194304 : 0;
      EXPECT_EQ(ctx->get_device_memory_usage(), n);
      EXPECT_EQ(__stravel_device_memory_used - exported0, n);
      // The driver holds the allocation in both passes; tracking changes the accounting alone.
      EXPECT_EQ(counts().allocations, 1u);
    }
    EXPECT_EQ(ctx->get_device_memory_usage(), 0u);
    EXPECT_EQ(__stravel_device_memory_used, exported0);
    // The usage counters are expected to be down as soon as the workspace is gone, but the
    // driver's allocation count is read after the stream has been synchronized.
    ASSERT_TRUE(s->synchronize().ok());
    EXPECT_EQ(counts().allocations, 0u);
  }
}

TEST_F(DriverTest, WorkspaceReturnsAPendingStickyErrorWithoutADriverCall) {
  ctx->store_error(700);
  StreamRef s = ctx->default_stream();
  start_log();
  auto w = Workspace::create(s.clone());
  EXPECT_TRUE(log_lines().empty());
  ASSERT_TRUE(w.is_err());
  EXPECT_EQ(w.error().code, 700u);
  // Returning the pending error also takes it out of the context, so the next call does not report
  // it again.
  EXPECT_EQ(ctx->sticky_error.load(), 0u);
  EXPECT_EQ(s->strong.load(), 1u);
}

TEST_F(DriverTest, WorkspaceReturnsEachDriverFailureAndGivesTheStreamBack) {
  struct Case {
    const char* entry;
    std::uint64_t k;
  };
  // The number picks which call of that entry fails, following the order tested above: the second
  // cuCtxGetCurrent is the check before the allocation. By the time the second cuEventCreate
  // fails, the memory and the first event exist and both must be undone.
  for (Case c : {Case{"cuCtxGetCurrent", 1}, Case{"cuDeviceGetAttribute", 1}, Case{"cuCtxGetCurrent", 2},
                 Case{"cuMemAllocAsync", 1}, Case{"cuEventCreate", 1}, Case{"cuEventCreate", 2}}) {
    SCOPED_TRACE(std::string(c.entry) + " #" + std::to_string(c.k));
    ctx->enable_memory_tracking(0);
    const std::uint64_t exported0 = __stravel_device_memory_used;
    StreamRef s = ctx->default_stream();
    nembra_cpu_driver_inject(c.entry, c.k, 2);
    auto w = Workspace::create(s.clone());
    ASSERT_TRUE(w.is_err());
    EXPECT_EQ(w.error().code, 2u);
    EXPECT_EQ(s->strong.load(), 1u);
    ASSERT_TRUE(s->synchronize().ok());
    EXPECT_EQ(counts().allocations, 0u);
    EXPECT_EQ(counts().events, 0u);
    EXPECT_EQ(ctx->get_device_memory_usage(), 0u);
    EXPECT_EQ(__stravel_device_memory_used, exported0);
  }
}

// Exit paths run in a child; its standard output and standard error go to one pipe.
ChildResult in_child_both(const std::function<void()>& body) {
  return in_child([&] {
    dup2(1, 2);
    body();
  });
}

TEST_F(DriverTest, WorkspaceAgainstTheDeviceMemoryLimit) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    int status;
  };
  // 100 bytes in use before the workspace.
  for (Case c : {Case{"exactly the limit", 100 + 4194304, 0}, Case{"one byte over", 100 + 4194303, 82},
                 Case{"no limit", 0, 0}}) {
    SCOPED_TRACE(c.name);
    // Going over the limit ends the process inside create, hence the child. Status 82 comes from
    // that exit, while 3 and 5 are this body's own codes for a wrong result or a wrong number of
    // allocations. The limit itself is still allowed: 100 + 4194304 bytes pass against a limit of
    // 4194404 and fail against 4194403.
    ChildResult r = in_child_both([&] {
      ctx->enable_memory_tracking(c.limit);
      StreamRef s = ctx->default_stream();
      CudaSlice<std::uint8_t> a = s->alloc<std::uint8_t>(100).take();
      const std::uint64_t allocs = nembra_cpu_driver_call_count("cuMemAllocAsync");
      auto w = Workspace::create(s.clone());
      if (!w.ok() || ctx->get_device_memory_usage() != 100 + 4194304) _exit(3);
      if (nembra_cpu_driver_call_count("cuMemAllocAsync") != allocs + 1) _exit(5);
    });
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace stravel_safe_test
