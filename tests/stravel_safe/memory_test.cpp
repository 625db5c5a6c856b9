// Device buffers against the CPU stand-in driver: the waits and records of every access, the
// device-memory limit and its exits, tracking counts and the failure paths of the operations.
#include <functional>
#include <thread>

#include "harness.h"
#include "support/metering.h"

namespace stravel_safe_test {
namespace {

using U32Slice = CudaSlice<std::uint32_t>;

// The waits, records and event destructions of a log, with event handles named.
std::vector<std::string> event_steps(const std::vector<std::string>& lines,
                                     const std::map<std::uint64_t, std::string>& names) {
  // Keeps the log's order and drops all other calls, such as context checks. Each name must be two
  // characters long, because that is how much is cut from the line.
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::string n = call_name(l);
    std::string args = rename_handles(l, names);
    if (n == "cuStreamWaitEvent") out.push_back("wait " + args.substr(args.find(", ") + 2, 2));
    if (n == "cuEventRecord") out.push_back("record " + args.substr(args.find('(') + 1, 2));
    if (n == "cuEventDestroy_v2") out.push_back("destroy " + args.substr(args.find('(') + 1, 2));
  }
  return out;
}

// Tag 'a' yields "aR" for the read event and "aW" for the write event. The slice must own events
// at this point, since their handles are the keys.
void name_events(std::map<std::uint64_t, std::string>& names, const U32Slice& b, char tag) {
  names[reinterpret_cast<std::uint64_t>(b.read_event.event_handle)] = std::string(1, tag) + "R";
  names[reinterpret_cast<std::uint64_t>(b.write_event.event_handle)] = std::string(1, tag) + "W";
}

// One operation with its expected event steps in each mode. In the lists, a is the buffer passed
// in and c the one the operation made.
struct AccessCase {
  const char* name;
  // Runs the operation on stream s with buffers a and b; returns the buffer it made, if any.
  std::function<U32Slice(CudaStream& s, U32Slice& a, U32Slice& b)> run;
  std::vector<std::string> single;
  std::vector<std::string> multi;
};

class EventRules : public DriverTest, public ::testing::WithParamInterface<std::tuple<int, bool>> {};

// A function-local static is built on first use, so the test-name generator and the tests share
// one table, whatever the initialization order.
const std::vector<AccessCase>& access_cases() {
  static const std::vector<AccessCase> cases = {
      {"memset_zeros",
       [](CudaStream& s, U32Slice& a, U32Slice&) {
         EXPECT_TRUE(s.memset_zeros(a).ok());
         return U32Slice();
       },
       {"record aW"},
       {"wait aR", "wait aW", "record aW"}},
      {"memcpy_dtov",
       [](CudaStream& s, U32Slice& a, U32Slice&) {
         EXPECT_TRUE(s.memcpy_dtov(a).ok());
         return U32Slice();
       },
       {"record aR"},
       {"wait aW", "record aR"}},
      {"memcpy_stod",
       [](CudaStream& s, U32Slice&, U32Slice&) {
         std::uint32_t host[3] = {1, 2, 3};
         // A new buffer gets the same treatment as any written one: in multi-stream mode both its
         // events are waited on, though nothing has been recorded in them yet.
         return s.memcpy_stod(host).take();
       },
       {"record cW"},
       {"wait cR", "wait cW", "record cW"}},
      {"alloc_zeros",
       [](CudaStream& s, U32Slice&, U32Slice&) { return s.alloc_zeros<std::uint32_t>(5).take(); },
       {"record cW"},
       {"wait cR", "wait cW", "record cW"}},
      {"clone_dtod",
       [](CudaStream& s, U32Slice& a, U32Slice&) { return s.clone_dtod(a).take(); },
       {"record cW", "record aR"},
       {"wait aW", "wait cR", "wait cW", "record cW", "record aR"}},
      {"release",
       [](CudaStream&, U32Slice& a, U32Slice&) {
         // Releasing gives the same steps in both modes. Unlike the accesses above, it doesn't
         // drop its waits when there is a single stream.
         a.release();
         return U32Slice();
       },
       {"wait aR", "wait aW", "destroy aR", "destroy aW"},
       {"wait aR", "wait aW", "destroy aR", "destroy aW"}},
  };
  return cases;
}

TEST_P(EventRules, WaitsAndRecordsOfOneAccess) {
  const auto [index, multi] = GetParam();
  const AccessCase& c = access_cases()[index];
  StreamRef s = ctx->default_stream();
  StreamRef other;
  // The second stream is what puts the context in multi-stream mode. It is held to the end of the
  // test and confirmed by the assertion below.
  if (multi) other = ctx->new_stream().take();
  ASSERT_EQ(ctx->is_in_multi_stream_mode(), multi);
  U32Slice a = s->alloc<std::uint32_t>(4).take();
  U32Slice b = s->alloc<std::uint32_t>(4).take();
  std::map<std::uint64_t, std::string> names;
  name_events(names, a, 'a');
  name_events(names, b, 'b');

  start_log();
  // The result is kept in made so that its events are not destroyed, and logged, before the lines
  // are collected.
  U32Slice made = c.run(*s, a, b);
  auto lines = log_lines();
  nembra_cpu_driver_log_enable(0);
  // The handles of a new buffer are known only after the run. Naming them late works because the
  // tags are applied to the saved lines, not while logging.
  if (made.read_event.present()) name_events(names, made, 'c');
  EXPECT_EQ(event_steps(lines, names), multi ? c.multi : c.single) << c.name;
}

// The range must equal the number of entries in access_cases(). Its 6 indexes times two modes give
// 12 tests, so a seventh case would not run until the bound is raised.
INSTANTIATE_TEST_SUITE_P(Accesses, EventRules,
                         ::testing::Combine(::testing::Range(0, 6), ::testing::Bool()), [](const auto& info) {
                           return std::string(access_cases()[std::get<0>(info.param)].name) +
                                  (std::get<1>(info.param) ? "_MultiStream" : "_SingleStream");
                         });

TEST_F(DriverTest, BuffersMadeWithoutEventTrackingTouchNoEvents) {
  ctx->disable_event_tracking();
  StreamRef s = ctx->default_stream();
  // The extra stream turns on the mode in which tracked buffers would wait, so the short log shows
  // that missing events suppress the waits as well as the records.
  StreamRef other = ctx->new_stream().take();
  start_log();
  U32Slice a = s->alloc_zeros<std::uint32_t>(4).take();
  EXPECT_FALSE(a.read_event.present());
  EXPECT_TRUE(s->memcpy_dtov(a).ok());
  a.release();
  EXPECT_EQ(log_names(), (std::vector<std::string>{"cuCtxGetCurrent", "cuMemAllocAsync", "cuMemsetD8Async",
                                                   "cuMemcpyDtoHAsync_v2", "cuMemFreeAsync"}));
}

// A buffer released on a thread where its context is not current: the waits before the free bind
// the context first, so they and the free reach the right context and nothing is stored.
TEST_F(DriverTest, ReleaseOnAnotherThreadBindsBeforeItsWaits) {
  StreamRef s = ctx->default_stream();
  U32Slice a = s->alloc<std::uint32_t>(4).take();
  std::vector<std::string> names;
  // names is filled by the thread and read only after the join, so it needs no lock.
  std::thread([&] {
    start_log();
    a.release();
    names = log_names();
  }).join();
  // Guards the iterator range below, which takes the first three entries. The rest of the release
  // is not compared here.
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"cuCtxGetCurrent", "cuCtxSetCurrent", "cuStreamWaitEvent"}));
  EXPECT_EQ(ctx->sticky_error.load(), 0u);
  // Both events of the buffer were destroyed, although the release ran away from the thread that
  // made them.
  EXPECT_EQ(counts().events, 0u);
}

TEST_F(DriverTest, PendingFailureSkipsTheWaitsAndRecordsOfAccesses) {
  StreamRef s = ctx->default_stream();
  // Without a second stream there would be no waits to skip, and the test would show only the
  // missing record.
  StreamRef other = ctx->new_stream().take();
  U32Slice a = s->alloc<std::uint32_t>(4).take();
  ctx->store_error(999);
  start_log();
  EXPECT_TRUE(s->memset_zeros(a).ok());
  EXPECT_EQ(log_names(), (std::vector<std::string>{"cuMemsetD8Async"}));
  EXPECT_EQ(ctx->sticky_error.load(), 999u);
  // The allocation hands over the stored error and clears it, so the caller sees it once. The
  // count of 1 is buffer a, which shows that no memory was taken for the failed request.
  auto next = s->alloc<std::uint32_t>(1);
  ASSERT_TRUE(next.is_err());
  EXPECT_EQ(next.error().code, 999u);
  EXPECT_EQ(counts().allocations, 1u);
  EXPECT_EQ(ctx->sticky_error.load(), 0u);
}

// With a failure pending, the operations that allocate report it (once) before allocating; the
// fill and the read-back bind nothing and leave it pending.
TEST_F(DriverTest, PendingFailureAndEachMemoryOperation) {
  StreamRef s = ctx->default_stream();
  U32Slice a = s->alloc_zeros<std::uint32_t>(2).take();
  struct Case {
    const char* name;
    std::function<std::uint32_t()> run;  // the operation's status
    bool reports;
  };
  const std::uint32_t host[2] = {1, 2};
  // Reduces results of different types to one number, 0 for success. The temporary result dies
  // with the call, so a buffer made by a case doesn't live on into the next.
  auto code = [](const auto& r) { return r.ok() ? 0u : r.error().code; };
  const Case cases[] = {
      {"alloc", [&] { return code(s->alloc<std::uint32_t>(2)); }, true},
      {"alloc_zeros", [&] { return code(s->alloc_zeros<std::uint32_t>(2)); }, true},
      {"memcpy_stod", [&] { return code(s->memcpy_stod(host)); }, true},
      {"clone_dtod", [&] { return code(s->clone_dtod(a)); }, true},
      {"memset_zeros", [&] { return code(s->memset_zeros(a)); }, false},
      {"memcpy_dtov", [&] { return code(s->memcpy_dtov(a)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored anew for each case, because the reporting operations clear it and the others leave
    // it.
    ctx->store_error(999);
    const std::uint64_t allocs = nembra_cpu_driver_call_count("cuMemAllocAsync");
    EXPECT_EQ(c.run(), c.reports ? 999u : 0u);
    EXPECT_EQ(nembra_cpu_driver_call_count("cuMemAllocAsync"), allocs);
    EXPECT_EQ(ctx->sticky_error.load(), c.reports ? 0u : 999u);
  }
  // The last case doesn't report, so 999 is still pending here and is cleared by hand.
  ctx->store_error(0);
}

TEST_F(DriverTest, ReadBackReturnsContentsAndZeroLengthMakesNoRequest) {
  StreamRef s = ctx->default_stream();
  std::uint32_t host[4] = {7, 8, 9, 10};
  U32Slice a = s->memcpy_stod(host).take();
  // Reading through the clone checks the upload and the device-to-device copy together.
  U32Slice b = a.clone();
  auto v = s->memcpy_dtov(b);
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v.value().size(), 4u);
  // The host vector is sized exactly, with no spare room.
  EXPECT_EQ(v.value().capacity(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(v.value()[i], host[i]);
  EXPECT_TRUE(s->memset_zeros(b).ok());
  auto z = s->memcpy_dtov(b);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(z.value()[i], 0u);

  // A zero-length buffer: the driver decides the zero-byte allocation.
  auto empty = s->alloc<std::uint32_t>(0);
  // Either outcome of the zero-byte request is accepted. If it is refused, only a and b may be
  // live, hence the count of 2 in the other branch.
  if (empty.ok()) {
    auto e = s->memcpy_dtov(empty.value());
    if (e.ok()) {
      EXPECT_EQ(e.value().size(), 0u);
      EXPECT_EQ(e.value().capacity(), 0u);
    }
  } else {
    EXPECT_EQ(counts().allocations, 2u);
  }
}

TEST_F(DriverTest, AllocationUsesStreamOrderedMemoryOnlyWithPools) {
  // The fixture's context is dropped before the loop resets the driver underneath it.
  ctx.reset();
  for (int pools : {1, 0}) {
    SCOPED_TRACE(pools);
    nembra_cpu_driver_reset();
    // Set before the context is created, because the context's flag must already reflect it right
    // after creation.
    nembra_cpu_driver_set_memory_pools_supported(pools);
    ContextRef c = CudaContext::create(0).take();
    EXPECT_EQ(c->async_alloc_supported.load(), pools);
    // With tracking on, event creation would follow the allocation. Turning it off makes the
    // allocation the last logged call, which names.back() relies on.
    c->disable_event_tracking();
    StreamRef s = c->default_stream();
    start_log();
    U32Slice a = s->alloc<std::uint32_t>(2).take();
    auto names = log_names();
    EXPECT_EQ(names.back(), pools ? "cuMemAllocAsync" : "cuMemAlloc_v2");
  }
}

// Tracking: both counts rise and fall together, never wrap the context's count.
TEST_F(DriverTest, MemoryTrackingCounts) {
  StreamRef s = ctx->default_stream();
  U32Slice untracked = s->alloc<std::uint32_t>(6).take();  // 24 bytes, allocated while off
  // The exported count is a global shared by all tests, so it is checked relative to its value
  // here and restored at the end.
  const std::uint64_t exported0 = __stravel_device_memory_used;
  // A limit of 0 means no limit: the allocations below are counted and none ends the process.
  ctx->enable_memory_tracking(0);
  {
    // Three 8-byte elements make 24 bytes, and the single byte below brings the count to 25, so
    // sizes are counted without rounding.
    CudaSlice<std::uint64_t> a = s->alloc_zeros<std::uint64_t>(3).take();
    EXPECT_EQ(ctx->get_device_memory_usage(), 24u);
    EXPECT_EQ(__stravel_device_memory_used, exported0 + 24);
    CudaSlice<std::uint8_t> b = s->alloc<std::uint8_t>(1).take();
    EXPECT_EQ(ctx->get_device_memory_usage(), 25u);
  }
  EXPECT_EQ(ctx->get_device_memory_usage(), 0u);
  EXPECT_EQ(__stravel_device_memory_used, exported0);

  // Releasing the untracked buffer while the count is 0 changes nothing.
  U32Slice keep = s->alloc<std::uint32_t>(2).take();  // 8 bytes counted
  // Moving hands over ownership without a release, so neither count changes.
  U32Slice untracked_copy = std::move(untracked);
  {
    U32Slice zero_count = s->alloc<std::uint32_t>(1).take();
    EXPECT_EQ(ctx->get_device_memory_usage(), 12u);
  }
  // Count 8, untracked 24: the context's count stops at 0, the exported one drops by 24.
  untracked_copy.release();
  EXPECT_EQ(ctx->get_device_memory_usage(), 0u);
  // The arithmetic is unsigned and may pass below zero. Both sides wrap alike modulo 2^64, so the
  // comparison still holds.
  EXPECT_EQ(__stravel_device_memory_used, exported0 + 8 - 24);
  keep.release();  // count 0: nothing changes
  EXPECT_EQ(__stravel_device_memory_used, exported0 + 8 - 24);
  __stravel_device_memory_used = exported0;
}

TEST_F(DriverTest, FailedAllocationStepsLeaveCountsAndMemoryAsBefore) {
  StreamRef s = ctx->default_stream();
  ctx->enable_memory_tracking(0);
  const std::uint64_t exported0 = __stravel_device_memory_used;
  // k picks which call of that name fails, counted from the injection. frees is 0 only when the
  // allocation itself fails. Any later failure has to give the memory back once.
  struct Case {
    const char* call;
    std::uint64_t k;
    std::uint32_t status;
    std::uint64_t frees;  // the allocation given back
  };
  // The source of the device copy, counted (16 bytes) like every buffer made below.
  const std::uint32_t host[4] = {1, 2, 3, 4};
  U32Slice src = s->memcpy_stod(host).take();
  // src is the only counted buffer, so the baseline is 16 bytes, and every failed operation must
  // return to it.
  const std::uint64_t base = ctx->get_device_memory_usage();
  const std::uint64_t exported_base = __stravel_device_memory_used;
  const std::uint64_t allocations_base = counts().allocations, events_base = counts().events;
  ASSERT_EQ(exported_base, exported0 + base);
  for (Case c : {Case{"cuMemAllocAsync", 1, 2, 0}, Case{"cuEventCreate", 1, 2, 1}, Case{"cuEventCreate", 2, 2, 1},
                 Case{"cuMemsetD8Async", 1, 1, 1}, Case{"cuMemcpyHtoDAsync_v2", 1, 1, 1},
                 Case{"cuMemcpyDtoDAsync_v2", 1, 1, 1}}) {
    SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.k));
    const std::uint64_t frees0 = nembra_cpu_driver_call_count("cuMemFreeAsync");
    nembra_cpu_driver_inject(c.call, c.k, c.status);
    const std::string call = c.call;
    // Uploads and device copies have their own operation. The other calls are all reached through
    // alloc_zeros, which allocates, creates two events and then fills.
    auto r = call == "cuMemcpyHtoDAsync_v2"   ? s->memcpy_stod(host)
             : call == "cuMemcpyDtoDAsync_v2" ? s->clone_dtod(src)
                                              : s->alloc_zeros<std::uint32_t>(4);
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().code, c.status);
    EXPECT_EQ(nembra_cpu_driver_call_count("cuMemFreeAsync") - frees0, c.frees);
    EXPECT_EQ(ctx->get_device_memory_usage(), base);
    EXPECT_EQ(__stravel_device_memory_used, exported_base);
    // The stream is drained before the driver's live counts are compared.
    ASSERT_TRUE(s->synchronize().ok());
    EXPECT_EQ(counts().allocations, allocations_base);
    EXPECT_EQ(counts().events, events_base);
  }
  src.release();
  EXPECT_EQ(ctx->get_device_memory_usage(), 0u);
  EXPECT_EQ(__stravel_device_memory_used, exported0);
}

// Passing the limit ends the process, so each case runs in a child and is judged by its exit
// status. Statuses 3 and 4 are the test's own marks for a wrong count and for an allocation that
// returned.
TEST_F(DriverTest, DeviceMemoryLimit) {
  struct Case {
    const char* name;
    bool pending;
    std::int64_t pending_fuel;  // thread-local fuel waiting to be flushed at the exit
    int status;
    bool over = true;  // false: stop once the count is exactly at the limit
  };
  for (Case c : {Case{"exactly the limit", false, 0, 0, false}, Case{"over the limit", false, 0, 82},
                 Case{"over the limit with a failure pending", true, 0, 82},
                 Case{"fuel spent in the exit's flush", false, 5, 87}}) {
    SCOPED_TRACE(c.name);
    ChildResult r = in_child([&] {
      ctx->enable_memory_tracking(64);
      StreamRef s = ctx->default_stream();
      CudaSlice<std::uint8_t> a = s->alloc<std::uint8_t>(60).take();
      // 60 bytes plus one 4-byte element is 64, which must still be allowed: the limit is
      // inclusive.
      CudaSlice<std::uint32_t> b = s->alloc<std::uint32_t>(1).take();  // exactly the limit
      if (ctx->get_device_memory_usage() != 64) _exit(3);
      if (!c.over) _exit(0);
      // A pending failure must not turn the exit into an ordinary error return, so the expected
      // status stays 82.
      if (c.pending) ctx->store_error(999);
      __fuel_remaining = 0;
      // With nothing remaining, 5 pending units overdraw the fuel when the exit flushes them. That
      // exit comes first, giving 87 instead of 82.
      __thread_local_fuel_used = c.pending_fuel;
      auto over = s->alloc<std::uint8_t>(1);
      _exit(4);  // not reached
    });
    EXPECT_EQ(r.status, c.status);
    // rfind with position 0 tests for a prefix, so the text after the signature heading is free to
    // vary.
    if (c.status == 87) EXPECT_EQ(r.out.rfind("\nRuntime signature: ", 0), 0u) << r.out;
    else EXPECT_EQ(r.out, "");
  }
}

TEST_F(DriverTest, LimitTestCannotOverflow) {
  ChildResult r = in_child([&] {
    // The limit is 2^64 - 9, so near the top of the range that only a check made without a
    // wrapping sum can refuse the second request.
    ctx->enable_memory_tracking(~std::uint64_t{0} - 8);
    StreamRef s = ctx->default_stream();
    CudaSlice<std::uint8_t> a = s->alloc<std::uint8_t>(16).take();
    // 16 + 2^64 - 16 wraps to 0 in a plain sum, which would pass; it is over the limit.
    auto over = s->alloc<std::uint8_t>(~std::uint64_t{0} - 15);
    _exit(4);
  });
  EXPECT_EQ(r.status, 82);
}

}  // namespace
}  // namespace stravel_safe_test
