// Contexts, streams, events and modules against the CPU stand-in driver: sticky errors, binding,
// the same-context test, stream counting and the releases.
#include <cstring>
#include <functional>
#include <thread>

#include "harness.h"

namespace stravel_safe_test {
namespace {

constexpr std::uint32_t kPending = 999;  // CUDA_ERROR_UNKNOWN, stored as a deferred failure
constexpr std::uint32_t kReleaseFails = 700;

// One release kind: how to make the object, which driver call its release makes.
struct ReleaseKind {
  const char* name;
  const char* release_call;
  std::uint64_t binds;  // context queries of the release when nothing is pending
};

class StickyRelease : public DriverTest,
                      public ::testing::WithParamInterface<std::tuple<int, bool, bool>> {};

const ReleaseKind kKinds[] = {
    {"event", "cuEventDestroy_v2", 1},
    {"stream", "cuStreamDestroy_v2", 1},
    {"slice", "cuMemFreeAsync", 4},  // each wait before the free binds, then each event release
    {"module", "cuModuleUnload", 1},
};

TEST_P(StickyRelease, PendingValueAndNextBind) {
  const auto [kind_index, pending, fails] = GetParam();
  const ReleaseKind& kind = kKinds[kind_index];
  StreamRef stream = ctx->default_stream();

  // The object, made while nothing is pending.
  CudaEvent event;
  StreamRef extra;
  CudaSlice<std::uint32_t> slice;
  ModuleRef module;
  std::string k = kind.name;
  if (k == "event") event = ctx->new_event().take();
  if (k == "stream") extra = ctx->new_stream().take();
  if (k == "slice") slice = stream->alloc<std::uint32_t>(4).take();
  if (k == "module") module = load_test_module();

  if (pending) ctx->store_error(kPending);
  if (fails) nembra_cpu_driver_inject(kind.release_call, 1, kReleaseFails);
  const std::uint64_t gets_before = nembra_cpu_driver_call_count("cuCtxGetCurrent");
  const std::uint64_t waits_before = nembra_cpu_driver_call_count("cuStreamWaitEvent");

  if (k == "event") event.reset();
  if (k == "stream") extra.reset();
  if (k == "slice") slice.release();
  if (k == "module") module.reset();

  // The release's own driver call is made in every case.
  EXPECT_EQ(nembra_cpu_driver_call_count(kind.release_call), 1u);
  // Binding happens only while nothing is pending; a slice's failed free is already pending when
  // its events are released (its two waits bound before it).
  const std::uint64_t binds = pending ? 0u : (k == "slice" && fails ? 2u : kind.binds);
  EXPECT_EQ(nembra_cpu_driver_call_count("cuCtxGetCurrent") - gets_before, binds);
  if (k == "slice") {
    // The waits before the free are made like the free: also while a failure is pending.
    EXPECT_EQ(nembra_cpu_driver_call_count("cuStreamWaitEvent") - waits_before, 2u);
  }

  const std::uint32_t expected = fails ? kReleaseFails : (pending ? kPending : 0u);
  EXPECT_EQ(ctx->sticky_error.load(), expected);
  Result<void> next = ctx->bind_to_thread();
  EXPECT_EQ(next.code(), expected);
  // Reported exactly once.
  EXPECT_TRUE(ctx->bind_to_thread().ok());
}

INSTANTIATE_TEST_SUITE_P(Kinds, StickyRelease,
                         ::testing::Combine(::testing::Range(0, 4), ::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(kKinds[std::get<0>(info.param)].name) +
                                  (std::get<1>(info.param) ? "_Pending" : "_Clear") +
                                  (std::get<2>(info.param) ? "_ReleaseFails" : "_ReleaseOk");
                         });

TEST_F(DriverTest, PendingFailureMakesCheckingOperationsFailOnceWithoutDriverCall) {
  ctx->store_error(kPending);
  start_log();
  auto e = ctx->new_event();
  ASSERT_TRUE(e.is_err());
  EXPECT_EQ(e.error().code, kPending);
  EXPECT_TRUE(log_lines().empty());
  EXPECT_TRUE(ctx->new_event().ok());
}

// A copy of the context block differing in one identity field.
enum class Differ { Nothing, Device, Handle, Ordinal };

class SameContext : public DriverTest, public ::testing::WithParamInterface<Differ> {};

TEST_P(SameContext, ForeignContextFailsWith201BeforeAnyDriverCall) {
  alignas(8) unsigned char copy_bytes[sizeof(CudaContext)];
  std::memcpy(copy_bytes, ctx.get(), sizeof(CudaContext));
  auto* other = reinterpret_cast<CudaContext*>(copy_bytes);
  other->strong.store(1ull << 40);  // never released to zero here
  switch (GetParam()) {
    case Differ::Nothing: break;
    case Differ::Device: other->device += 1; break;
    case Differ::Handle: other->context_handle = reinterpret_cast<sys::CUcontext>(0x1234); break;
    case Differ::Ordinal: other->ordinal += 1; break;
  }
  const bool same = GetParam() == Differ::Nothing;
  EXPECT_EQ(CudaContext::same_context(*ctx, *other), same);

  CudaEvent event = ctx->new_event().take();
  // A stream block on the copy, built by hand so no reference of the copy is ever released.
  CudaStream stream{};
  stream.strong.store(1);
  stream.weak.store(1);
  stream.context = other;
  other->store_error(kPending);  // the test comes before the sticky error

  start_log();
  Result<void> w = stream.wait(event);
  Result<void> r = event.record(stream);
  if (same) {
    EXPECT_EQ(w.code(), kPending);  // passes the test, then meets the pending failure
  } else {
    EXPECT_EQ(w.code(), 201u);
    EXPECT_EQ(r.code(), 201u);
    EXPECT_TRUE(log_lines().empty());
    EXPECT_EQ(other->sticky_error.load(), kPending);
  }
  nembra_cpu_driver_log_enable(0);
}

INSTANTIATE_TEST_SUITE_P(Fields, SameContext,
                         ::testing::Values(Differ::Nothing, Differ::Device, Differ::Handle, Differ::Ordinal));

TEST_F(DriverTest, BindSetsCurrentOnlyWhenAnotherOrNoContextIsCurrent) {
  std::vector<std::string> names;
  std::thread([&] {
    // A fresh thread has no current context.
    auto cur = result::ctx::get_current();
    ASSERT_TRUE(cur.ok());
    EXPECT_EQ(cur.value(), nullptr);
    start_log();
    ASSERT_TRUE(ctx->bind_to_thread().ok());
    ASSERT_TRUE(ctx->bind_to_thread().ok());
    names = log_names();
  }).join();
  EXPECT_EQ(names, (std::vector<std::string>{"cuCtxGetCurrent", "cuCtxSetCurrent", "cuCtxGetCurrent"}));
}

TEST_F(DriverTest, StreamCountingAndFirstStreamSynchronisation) {
  struct Case {
    bool tracking;
    const char* label;
  };
  for (Case c : {Case{true, "tracking on"}, Case{false, "tracking off"}}) {
    SCOPED_TRACE(c.label);
    if (c.tracking) ctx->enable_event_tracking();
    else ctx->disable_event_tracking();
    StreamRef d = ctx->default_stream();
    StreamRef f = ctx->fuel_check_stream();
    EXPECT_EQ(d->fuel_check, 0);
    EXPECT_EQ(f->fuel_check, 1);
    EXPECT_FALSE(ctx->is_in_multi_stream_mode());

    const std::uint64_t syncs = nembra_cpu_driver_call_count("cuCtxSynchronize");
    StreamRef s1 = ctx->new_stream().take();
    EXPECT_EQ(nembra_cpu_driver_call_count("cuCtxSynchronize") - syncs, c.tracking ? 1u : 0u);
    StreamRef s2 = ctx->new_stream().take();
    StreamRef s3 = s1->fork().take();
    EXPECT_EQ(nembra_cpu_driver_call_count("cuCtxSynchronize") - syncs, c.tracking ? 1u : 0u);
    EXPECT_EQ(ctx->stream_count.load(), 3u);
    EXPECT_EQ(s3->fuel_check, 0);
    EXPECT_EQ(counts().streams, 3u);

    // Default-stream releases destroy nothing and leave the count alone.
    start_log();
    d.reset();
    f.reset();
    for (auto& n : log_names()) EXPECT_EQ(n, "cuCtxGetCurrent");
    s1.reset();
    s2.reset();
    s3.reset();
    EXPECT_EQ(ctx->stream_count.load(), 0u);
    EXPECT_EQ(counts().streams, 0u);
  }
}

TEST_F(DriverTest, FailedStreamCreationLeavesMultiStreamMode) {
  nembra_cpu_driver_inject("cuStreamCreate", 1, 2);
  auto s = ctx->new_stream();
  ASSERT_TRUE(s.is_err());
  EXPECT_EQ(s.error().code, 2u);
  EXPECT_TRUE(ctx->is_in_multi_stream_mode());
}

TEST_F(DriverTest, ForkWhoseJoinFailsReleasesItsStream) {
  StreamRef parent = ctx->new_stream().take();
  nembra_cpu_driver_inject("cuStreamWaitEvent", 1, 400);
  auto child = parent->fork();
  ASSERT_TRUE(child.is_err());
  EXPECT_EQ(child.error().code, 400u);
  EXPECT_EQ(ctx->stream_count.load(), 1u);
  EXPECT_EQ(counts().streams, 1u);
  EXPECT_EQ(counts().events, 0u);
}

TEST_F(DriverTest, EventsDefaultToTimingDisabled) {
  start_log();
  CudaEvent e = ctx->new_event().take();
  CudaEvent t = ctx->new_event(0).take();
  auto lines = log_lines();
  std::vector<std::string> creates;
  for (auto& l : lines)
    if (call_name(l) == "cuEventCreate") creates.push_back(l.substr(l.find(", ") + 2, l.find(')') - l.find(", ") - 2));
  EXPECT_EQ(creates, (std::vector<std::string>{"2", "0"}));
  // Untimed events cannot be timed.
  StreamRef s = ctx->default_stream();
  ASSERT_TRUE(e.record(*s).ok());
  ASSERT_TRUE(t.record(*s).ok());
  EXPECT_TRUE(CudaEvent::elapsed_ms(e, e).is_err());
  CudaEvent t2 = s->record_event(0).take();
  EXPECT_TRUE(CudaEvent::elapsed_ms(t, t2).ok());
  EXPECT_TRUE(t2.is_complete());
}

TEST_F(DriverTest, MemoryTrackingLimitIsSetOnce) {
  ctx->enable_memory_tracking(100);
  ctx->enable_memory_tracking(5);
  EXPECT_EQ(ctx->memory_tracking.load(), 1);
  EXPECT_EQ(ctx->device_memory_limit.load(), 100u);
}

TEST_F(DriverTest, ContextCreationFailuresGiveThePrimaryContextBack) {
  ctx.reset();
  ASSERT_EQ(counts().context_retains, 0u);
  struct Case {
    const char* call;
    std::uint32_t status;
  };
  for (Case c : {Case{"cuInit", 3}, Case{"cuDeviceGet", 101}, Case{"cuDeviceGetAttribute", 1},
                 Case{"cuCtxSetCurrent", 201}}) {
    SCOPED_TRACE(c.call);
    std::thread([&] {  // a thread with no current context, so the bind sets it
      nembra_cpu_driver_inject(c.call, 1, c.status);
      auto r = CudaContext::create(0);
      ASSERT_TRUE(r.is_err());
      EXPECT_EQ(r.error().code, c.status);
      EXPECT_EQ(counts().context_retains, 0u);
    }).join();
  }
}

TEST_F(DriverTest, DriverErrorFormsUseTheDriverText) {
  const char* text = nullptr;
  ASSERT_EQ(sys::culib().cuGetErrorString(sys::CUDA_ERROR_INVALID_CONTEXT, &text), 0u);
  support::Text t;
  result::DriverError{201}.debug_fmt(t);
  EXPECT_EQ(std::string(t.view()), std::string("DriverError(CUDA_ERROR_INVALID_CONTEXT, \"") + text + "\")");

  // A status the driver cannot describe.
  support::Text u;
  result::DriverError{123456}.debug_fmt(u);
  EXPECT_EQ(std::string(u.view()),
            "DriverError(cudaError_enum(123456), \"<Failure when calling cuGetErrorString()>\")");
  auto n = result::DriverError{123456}.error_name();
  ASSERT_TRUE(n.is_err());
  EXPECT_EQ(n.error().code, 1u);  // the driver's own failure, not the code asked about

  auto name = result::DriverError{201}.error_name();
  ASSERT_TRUE(name.ok());
  EXPECT_STREQ(name.value(), "CUDA_ERROR_INVALID_CONTEXT");
}

// The description is quoted with escapes; a description the driver answers without text falls back
// to the fixed text. The table's slot is swapped for a fake for the length of the test.
sys::CUresult fake_error_string(sys::CUresult code, const char** text) {
  static const char kOdd[] = "a\"b'c\\d\te\r\nf\x01\xff";
  *text = code == 700 ? kOdd : nullptr;
  return sys::CUDA_SUCCESS;
}

TEST_F(DriverTest, DescriptionIsQuotedWithEscapes) {
  auto& slot = sys::loaded::LIB.lib.cuGetErrorString;
  auto saved = slot;
  slot = &fake_error_string;
  support::Text odd, none;
  result::DriverError{700}.debug_fmt(odd);
  result::DriverError{701}.debug_fmt(none);
  slot = saved;
  EXPECT_EQ(std::string(odd.view()),
            "DriverError(CUDA_ERROR_ILLEGAL_ADDRESS, \"a\\\"b\\'c\\\\d\\te\\r\\nf\\x01\\xff\")");
  EXPECT_EQ(std::string(none.view()),
            "DriverError(CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES, \"<Failure when calling cuGetErrorString()>\")");
}

TEST_F(DriverTest, LookingTheSameNameUpTwiceGivesIndependentFunctions) {
  ModuleRef m = load_test_module();
  CudaModule* block = m.get();
  auto a = m->load_function("finalize_kernel");
  auto b = m->load_function("finalize_kernel");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(block->strong.load(), 3u);
  m.reset();
  a.value() = CudaFunction();
  EXPECT_EQ(nembra_cpu_driver_call_count("cuModuleUnload"), 0u);
  EXPECT_EQ(counts().modules, 1u);
  b.value() = CudaFunction();
  EXPECT_EQ(nembra_cpu_driver_call_count("cuModuleUnload"), 1u);
  EXPECT_EQ(counts().modules, 0u);

  ModuleRef m2 = load_test_module();
  auto missing = m2->load_function("no_such_kernel");
  ASSERT_TRUE(missing.is_err());
  EXPECT_EQ(missing.error().code, 500u);
  EXPECT_EQ(m2->strong.load(), 1u);

  // A lookup binds nothing and neither reports nor clears a pending failure.
  ctx->store_error(kPending);
  start_log();
  auto found = m2->load_function("fill");
  EXPECT_TRUE(found.ok());
  EXPECT_EQ(log_names(), (std::vector<std::string>{"cuModuleGetFunction"}));
  EXPECT_EQ(ctx->sticky_error.load(), kPending);
  ctx->store_error(0);
}

}  // namespace
}  // namespace stravel_safe_test
