// The launch builder and its metering step against the CPU stand-in driver and its test kernels
// (fill, arg_echo, finalize_kernel).
#include <cstring>
#include <thread>

#include "harness.h"

namespace stravel_safe_test {
namespace {

// Only the x dimensions are set, and the other fields keep LaunchShape's defaults. The total is
// grid times block, so threads(1, 8) covers a buffer of 8 elements with one block.
LaunchShape threads(std::uint32_t grid, std::uint32_t block) {
  LaunchShape s;
  s.grid_x = grid;
  s.block_x = block;
  return s;
}

class Launches : public DriverTest {
 protected:
  // The builder keeps the addresses of its arguments, as the echo test below checks. value and n
  // are therefore named locals of this helper, and launch runs in the same expression, while both
  // are still alive.
  Result<EventPair> fill(CudaStream& s, const CudaFunction& f, CudaSlice<std::uint32_t>& out, std::uint32_t value,
                         LaunchShape shape) {
    std::uint64_t n = out.len;
    return s.launch_builder(f).arg_mut(out).arg(value).arg(n).launch(shape);
  }
};

// arg_echo writes what it received into a 13-slot buffer: the four scalars, the probe's device
// pointer, the value 12, and the seven shape numbers. Every position is compared, so a swapped or
// mis-sized argument shows up at its own index.
TEST_F(Launches, ArgumentsArePassedByAddressInOrder) {
  ModuleRef m = load_test_module();
  CudaFunction echo = m->load_function("arg_echo").take();
  StreamRef s = ctx->default_stream();
  auto out = s->alloc_zeros<std::uint64_t>(13).take();
  auto probe = s->alloc<std::uint32_t>(3).take();
  // Four different widths and types with recognisable values. They must stay alive until launch,
  // because the parameter list points at them instead of holding copies.
  std::uint32_t a = 0xdeadbeef;
  float b = 1.5f;
  std::uint64_t c = 0x0123456789abcdefull;
  double d = -2.25;
  LaunchArgs args = s->launch_builder(echo);
  args.arg_mut(out).arg(a).arg(b).arg(c).arg(d).arg_buf(probe);
  // The parameter list grows to 4 entries, then doubles.
  EXPECT_EQ(args.args().size(), 6u);
  // Six entries are pushed: four fill the first block, the fifth doubles it to 8, and the sixth
  // fits without growing.
  EXPECT_EQ(args.args().capacity(), 8u);
  // A buffer's entry is the address of its device_ptr field.
  EXPECT_EQ(args.args()[5], static_cast<void*>(&probe.device_ptr));
  // All seven numbers differ, so grid, block and shared size can't be mixed up without failing the
  // comparison.
  LaunchShape shape{2, 3, 4, 5, 6, 7, 64};
  ASSERT_TRUE(args.launch(shape).ok());
  auto v = s->memcpy_dtov(out).take();
  // The echo slots are 64-bit integers, so floating-point values are compared by bit pattern, not
  // by value. For example, 1.5f becomes 0x3fc00000 and is widened with zeros, while -2.25 fills
  // the slot as 0xc002000000000000.
  std::uint32_t bbits;
  std::memcpy(&bbits, &b, 4);
  std::uint64_t dbits;
  std::memcpy(&dbits, &d, 8);
  std::uint64_t expected[13] = {a, bbits, c, dbits, probe.device_ptr, 12, 2, 3, 4, 5, 6, 7, 64};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(v[i], expected[i]) << i;
}

TEST_F(Launches, PushesCollectEventsOnlyInMultiStreamMode) {
  ModuleRef m = load_test_module();
  CudaFunction echo = m->load_function("arg_echo").take();
  StreamRef s = ctx->default_stream();
  auto out = s->alloc_zeros<std::uint64_t>(13).take();
  auto probe = s->alloc_zeros<std::uint32_t>(1).take();
  // Tracking is off for this one allocation and back on before any launch. It makes plain the
  // buffer that has to add nothing to either list, even in multi-stream mode.
  ctx->disable_event_tracking();
  auto plain = s->alloc_zeros<std::uint32_t>(1).take();  // made without events
  ctx->enable_event_tracking();
  std::uint32_t a = 0;
  float b = 0;
  std::uint64_t c = 0;
  double d = 0;
  // The single-stream turn has to come first, because the second turn changes the mode by creating
  // another stream. That stream is held in other until its launch has been checked.
  for (bool multi : {false, true}) {
    SCOPED_TRACE(multi ? "multi-stream" : "single-stream");
    StreamRef other;
    if (multi) other = ctx->new_stream().take();
    LaunchArgs args = s->launch_builder(echo);
    args.arg_mut(out).arg(a).arg(b).arg(c).arg(d).arg_buf(probe).arg_buf(plain);
    using Events = std::vector<const CudaEvent*>;
    Events waits(args.waits().begin(), args.waits().end());
    Events records(args.records().begin(), args.records().end());
    if (multi) {
      // A mutable argument waits for earlier reads and writes, while a read-only one waits for
      // earlier writes alone, so readers don't wait for each other. Afterwards the mutable buffer
      // records its write event and the read-only buffer its read event.
      EXPECT_EQ(waits, (Events{&out.read_event, &out.write_event, &probe.write_event}));
      EXPECT_EQ(records, (Events{&out.write_event, &probe.read_event}));
    } else {
      EXPECT_TRUE(waits.empty());
      EXPECT_TRUE(records.empty());
    }
    // Handles differ from run to run, so each is mapped to a two-letter tag. The parsing below
    // cuts out exactly two characters, so every tag must keep that length.
    std::map<std::uint64_t, std::string> names = {
        {reinterpret_cast<std::uint64_t>(out.read_event.event_handle), "oR"},
        {reinterpret_cast<std::uint64_t>(out.write_event.event_handle), "oW"},
        {reinterpret_cast<std::uint64_t>(probe.read_event.event_handle), "pR"},
        {reinterpret_cast<std::uint64_t>(probe.write_event.event_handle), "pW"}};
    start_log();
    ASSERT_TRUE(args.launch(threads(1, 1)).ok());
    std::vector<std::string> steps;
    for (auto& l : log_lines()) {
      std::string n = call_name(l), r = rename_handles(l, names);
      // The event is the second argument of a wait, so its tag follows the first comma. In a
      // record it is the first argument, so its tag follows the bracket.
      if (n == "cuStreamWaitEvent") steps.push_back("wait " + r.substr(r.find(", ") + 2, 2));
      if (n == "cuEventRecord") steps.push_back("record " + r.substr(r.find('(') + 1, 2));
      if (n == "launch arg_echo") steps.push_back("launch");
    }
    if (multi) {
      // The order matters as much as the set: all waits come before the kernel and all records
      // after it, otherwise the events would not enclose the work they stand for.
      EXPECT_EQ(steps, (std::vector<std::string>{"wait oR", "wait oW", "wait pW", "launch", "record oW", "record pR"}));
    } else {
      EXPECT_EQ(steps, (std::vector<std::string>{"launch"}));
    }
  }
}

// One launch of fill on a fuel-checked stream, event tracking on, single-stream mode.
TEST_F(Launches, MeteredLaunchCallSequence) {
  ModuleRef m = load_test_module();
  CudaFunction f = m->load_function("fill").take();
  StreamRef s = ctx->fuel_check_stream();
  auto out = s->alloc_zeros<std::uint32_t>(8).take();
  start_log();
  ASSERT_TRUE(fill(*s, f, out, 5, threads(1, 8)).ok());
  // One allocation, then the buffer's two events, each step preceded by a check of the current
  // context.
  const std::vector<std::string> alloc = {"cuCtxGetCurrent", "cuMemAllocAsync", "cuCtxGetCurrent", "cuEventCreate",
                                          "cuCtxGetCurrent", "cuEventCreate"};
  const std::vector<std::string> record = {"cuCtxGetCurrent", "cuEventRecord"};
  // Both events are waited on before the free, so the memory isn't returned ahead of work that
  // still uses it. The events are destroyed only after that. The free itself has no context check
  // of its own.
  const std::vector<std::string> release = {"cuCtxGetCurrent",   "cuStreamWaitEvent", "cuCtxGetCurrent",
                                            "cuStreamWaitEvent", "cuMemFreeAsync",    "cuCtxGetCurrent",
                                            "cuEventDestroy_v2", "cuCtxGetCurrent",   "cuEventDestroy_v2"};
  // The first three entries are the user's kernel. The lookup that follows is for finalize_kernel,
  // since fill was loaded before logging began.
  std::vector<std::string> expected = {"cuCtxGetCurrent", "launch fill", "cuLaunchKernel", "cuModuleGetFunction"};
  auto add = [&](const std::vector<std::string>& part) { expected.insert(expected.end(), part.begin(), part.end()); };
  add(alloc);                                    // d_fuel_used
  expected.push_back("cuMemcpyHtoDAsync_v2");
  add(record);
  for (int i = 0; i < 2; ++i) {                  // d_fuel_scratch, d_fuel_status
    add(alloc);
    expected.push_back("cuMemsetD8Async");
    add(record);
  }
  add({"cuCtxGetCurrent", "launch finalize_kernel", "cuLaunchKernel", "cuMemcpyDtoHAsync_v2"});
  add(record);
  for (int i = 0; i < 3; ++i) add(release);      // status, scratch, used
  EXPECT_EQ(log_names(), expected);

  // The metering launch: one thread, the three cells in order (allocations 2, 3, 4 after the
  // kernel's own buffer). The upload fills the first cell, the two fills zero the others, the
  // read-back comes from the third, and the cells are freed third, second, first.
  std::vector<std::string> upload, fills, readback, frees;
  // Returns argument i, counted from 0, by skipping i separators and stopping at the next comma or
  // closing bracket. For "f(a, b, c)" and i = 2 it gives "c".
  auto arg = [](const std::string& l, int i) {
    std::size_t at = l.find('(') + 1;
    for (int k = 0; k < i; ++k) at = l.find(", ", at) + 2;
    return l.substr(at, l.find_first_of(",)", at) - at);
  };
  for (auto& l : log_lines()) {
    const std::string n = call_name(l);
    if (n == "launch finalize_kernel") {
      EXPECT_NE(l.find("grid=(1,1,1) block=(1,1,1) shared=0 args=[buf:#2+0, buf:#3+0, buf:#4+0]"),
                std::string::npos)
          << l;
    }
    // The driver's upload takes destination, source and size, so 0 is the device cell and 2 the
    // byte count. The read-back has the host pointer first, so its device cell is argument 1.
    if (n == "cuMemcpyHtoDAsync_v2") upload = {arg(l, 0), arg(l, 2)};
    if (n == "cuMemsetD8Async") fills.push_back(arg(l, 0));
    if (n == "cuMemcpyDtoHAsync_v2") readback = {arg(l, 1), arg(l, 2)};
    if (n == "cuMemFreeAsync") frees.push_back(arg(l, 0));
  }
  ASSERT_EQ(upload.size(), 2u);
  ASSERT_EQ(fills.size(), 2u);
  ASSERT_EQ(readback.size(), 2u);
  EXPECT_EQ(upload[1], "8");
  // Matching the read-back against the second filled cell shows that the status is read, not the
  // scratch cell. Comparing addresses taken from the log avoids relying on fixed values.
  EXPECT_EQ(readback, (std::vector<std::string>{fills[1], "8"}));
  EXPECT_EQ(frees, (std::vector<std::string>{fills[1], fills[0], upload[0]}));
  auto v = s->memcpy_dtov(out).take();
  for (std::uint32_t x : v) EXPECT_EQ(x, 5u);
}

// The enumerators index the name tables in precedence_name, so their order must match those
// arrays.
enum class Own { Ok, Fails, StickyPending };
enum class Meter { Absent, Zero, NonZero, LaunchFails, AllocFails };

struct PrecedenceCase {
  Own own;
  Meter meter;
  // The error code the launch should return, with 0 standing for success.
  std::uint32_t expected;
};

class Precedence : public Launches, public ::testing::WithParamInterface<PrecedenceCase> {};

std::string precedence_name(const ::testing::TestParamInfo<PrecedenceCase>& info) {
  static const char* const own[] = {"Ok", "Fails", "StickyPending"};
  static const char* const meter[] = {"Absent", "Zero", "NonZero", "LaunchFails", "AllocFails"};
  return std::string(own[static_cast<int>(info.param.own)]) + "_Finalize" + meter[static_cast<int>(info.param.meter)];
}

TEST_P(Precedence, MeteringStepReplacesTheLaunchResult) {
  const PrecedenceCase c = GetParam();
  std::string extra;
  if (c.meter == Meter::Absent) extra = "omit=finalize_kernel";
  if (c.meter == Meter::NonZero) extra = "fuel_budget=10";
  ModuleRef m = load_test_module(extra);
  CudaFunction f = m->load_function("fill").take();
  StreamRef s = ctx->fuel_check_stream();
  auto out = s->alloc_zeros<std::uint32_t>(4).take();
  // Taken after out was allocated, so only what the launch and its metering add can make the later
  // comparison fail.
  const auto before = counts();

  // 11 exceeds the budget of 10 given to the NonZero module, while 7 is used wherever the metering
  // should not report exhaustion.
  __stravel_fuel_used = c.meter == Meter::NonZero ? 11 : 7;
  LaunchShape shape = threads(1, 4);
  if (c.own == Own::Fails) shape.grid_x = 0;  // refused by the driver: CUDA_ERROR_INVALID_VALUE
  if (c.own == Own::StickyPending) ctx->store_error(999);
  // The count selects the metering launch. A pending error stops the user's kernel before it
  // reaches the driver, so the metering launch is the first call. Otherwise the user's launch is
  // the first, even when the driver refuses it, and the metering one is the second.
  if (c.meter == Meter::LaunchFails) nembra_cpu_driver_inject("cuLaunchKernel", c.own == Own::StickyPending ? 1 : 2, 702);
  // The user's launch allocates nothing, so the first allocation after this point is the first
  // metering cell.
  if (c.meter == Meter::AllocFails) nembra_cpu_driver_inject("cuMemAllocAsync", 1, 2);
  start_log();
  Result<EventPair> r = fill(*s, f, out, 1, shape);
  EXPECT_EQ(r.ok() ? 0u : r.error().code, c.expected);

  const auto names = log_names();
  const bool finalize_ran = std::find(names.begin(), names.end(), "launch finalize_kernel") != names.end();
  // An injected launch failure leaves no kernel line in the log, so the finalize kernel appears
  // only when it really executed.
  EXPECT_EQ(finalize_ran, c.meter == Meter::Zero || c.meter == Meter::NonZero);
  // Without "finalize_kernel" the GPU fuel is not drained.
  EXPECT_EQ(__stravel_fuel_used, c.meter == Meter::Absent ? 7u : 0u);
  // The metering step leaves nothing behind.
  ASSERT_TRUE(s->synchronize().ok() || c.own == Own::StickyPending);
  EXPECT_EQ(counts().allocations, before.allocations);
  EXPECT_EQ(counts().events, before.events);
  // The counter is a global that outlives the test, so it is cleared for the next one.
  __stravel_fuel_used = 0;
}

// When the metering is absent or reports zero, the launch's own status stands: 0, 1 or 999. When
// it reports exhaustion or fails itself, its code (1000, 702 or 2) wins whatever the launch did.
// All 15 combinations are listed.
INSTANTIATE_TEST_SUITE_P(
    Table, Precedence,
    ::testing::Values(PrecedenceCase{Own::Ok, Meter::Absent, 0}, PrecedenceCase{Own::Ok, Meter::Zero, 0},
                      PrecedenceCase{Own::Ok, Meter::NonZero, 1000}, PrecedenceCase{Own::Ok, Meter::LaunchFails, 702},
                      PrecedenceCase{Own::Ok, Meter::AllocFails, 2}, PrecedenceCase{Own::Fails, Meter::Absent, 1},
                      PrecedenceCase{Own::Fails, Meter::Zero, 1}, PrecedenceCase{Own::Fails, Meter::NonZero, 1000},
                      PrecedenceCase{Own::Fails, Meter::LaunchFails, 702},
                      PrecedenceCase{Own::Fails, Meter::AllocFails, 2},
                      PrecedenceCase{Own::StickyPending, Meter::Absent, 999},
                      PrecedenceCase{Own::StickyPending, Meter::Zero, 999},
                      PrecedenceCase{Own::StickyPending, Meter::NonZero, 1000},
                      PrecedenceCase{Own::StickyPending, Meter::LaunchFails, 702},
                      PrecedenceCase{Own::StickyPending, Meter::AllocFails, 2}),
    precedence_name);

TEST_F(Launches, OutOfFuelErrorPrintsItsFixedText) {
  ModuleRef m = load_test_module("fuel_budget=0");
  CudaFunction f = m->load_function("fill").take();
  StreamRef s = ctx->fuel_check_stream();
  auto out = s->alloc_zeros<std::uint32_t>(4).take();
  // One unit against a budget of zero is the smallest overrun.
  __stravel_fuel_used = 1;
  Result<EventPair> r = fill(*s, f, out, 9, threads(1, 4));
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(std::string(r.error().to_text().view()), "DriverError(NEMBRA_ERROR_OUT_OF_FUEL, \"ran out of fuel\")");
  // The kernel itself ran.
  auto v = s->memcpy_dtov(out).take();
  EXPECT_EQ(v[3], 9u);
}

TEST_F(Launches, StreamsWithoutFuelCheckRunNoMeteringStep) {
  ModuleRef m = load_test_module();
  CudaFunction f = m->load_function("fill").take();
  StreamRef d = ctx->default_stream();
  StreamRef n = ctx->new_stream().take();
  StreamRef k = n->fork().take();
  // Covers the default stream, a new one and a fork of it. With fill loaded before the log starts,
  // a lookup in the log could only be for finalize_kernel, and the untouched count of 5 shows that
  // nothing was drained.
  for (CudaStream* s : {d.get(), n.get(), k.get()}) {
    auto out = s->alloc_zeros<std::uint32_t>(4).take();
    __stravel_fuel_used = 5;
    start_log();
    ASSERT_TRUE(fill(*s, f, out, 2, threads(1, 4)).ok());
    auto names = log_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "cuModuleGetFunction"), 0);
    EXPECT_EQ(__stravel_fuel_used, 5u);
  }
  __stravel_fuel_used = 0;
}

TEST_F(Launches, TimedLaunchGivesAnEventPairAndFailuresReleaseIt) {
  ModuleRef m = load_test_module();
  CudaFunction noop = m->load_function("noop").take();
  StreamRef s = ctx->default_stream();
  const std::uint64_t events0 = counts().events;
  {
    // The block ends r's lifetime, which must release both the start and the end event before the
    // count is compared again.
    Result<EventPair> r = s->launch_builder(noop).with_timing(0).launch(threads(1, 1));
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.value().present());
    EXPECT_TRUE(CudaEvent::elapsed_ms(r.value().start, r.value().end).ok());
    EXPECT_EQ(counts().events, events0 + 2);
  }
  EXPECT_EQ(counts().events, events0);
  struct Case {
    const char* call;
    std::uint64_t k;
  };
  // The kernel, the end event's record, and the end event's creation fail in turn.
  for (Case c : {Case{"cuLaunchKernel", 1}, Case{"cuEventRecord", 2}, Case{"cuEventCreate", 2}}) {
    SCOPED_TRACE(c.call);
    nembra_cpu_driver_inject(c.call, c.k, 1);
    Result<EventPair> r = s->launch_builder(noop).with_timing(0).launch(threads(1, 1));
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().code, 1u);
    EXPECT_EQ(counts().events, events0);
  }
  // Untimed: no events at all.
  start_log();
  Result<EventPair> plain = s->launch_builder(noop).launch(threads(1, 1));
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain.value().present());
  EXPECT_EQ(log_names(), (std::vector<std::string>{"cuCtxGetCurrent", "launch noop", "cuLaunchKernel"}));
}

TEST_F(Launches, WholeFlowOnAFreshThreadLeavesNothingLive) {
  // The fixture's own context has to go first, or its references would hide a leak in the final
  // counts.
  ctx.reset();
  ASSERT_EQ(counts().context_retains, 0u);
  // A new thread starts with no current context, which the first assertion confirms, so creating
  // the context here must also make it usable on this thread.
  std::thread([] {
    ASSERT_EQ(result::ctx::get_current().value(), nullptr);
    auto c = CudaContext::create(0);
    ASSERT_TRUE(c.ok());
    ContextRef context = c.take();
    context->enable_memory_tracking(1 << 20);
    StreamRef s = context->fuel_check_stream();
    ModuleRef m = context->load_module(Ptx::source(module_image())).take();
    CudaFunction f = m->load_function("fill").take();
    std::uint32_t init[16] = {};
    auto a = s->memcpy_stod(init).take();
    auto b = s->alloc_zeros<std::uint32_t>(16).take();
    std::uint64_t n = 16;
    std::uint32_t seven = 7;
    // 2 blocks of 8 and, below, 4 blocks of 4 both make 16 threads, one for each element.
    ASSERT_TRUE(s->launch_builder(f).arg_mut(a).arg(seven).arg(n).launch(threads(2, 8)).ok());
    // Cloned after the launch into a, so the copy must hold sevens and not the initial zeros.
    // Reading it instead of a checks that the copy is ordered behind the kernel.
    auto c2 = a.clone();
    ASSERT_TRUE(s->launch_builder(f).arg_mut(b).arg(seven).arg(n).launch(threads(4, 4)).ok());
    auto va = s->memcpy_dtov(c2).take();
    auto vb = s->memcpy_dtov(b).take();
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(va[i], 7u);
      EXPECT_EQ(vb[i], 7u);
    }
    // a, b and c2 hold 16 elements of 4 bytes each, 64 bytes apiece. The metering cells of both
    // launches are already released and no longer counted.
    EXPECT_EQ(context->get_device_memory_usage(), 3 * 64u);
    // Everything goes with its last reference; the context last of all.
  }).join();
  // Read after the join, when the thread's locals have been destroyed in reverse order, the
  // buffers before the stream and the context.
  const auto c = counts();
  EXPECT_EQ(c.allocations, 0u);
  EXPECT_EQ(c.streams, 0u);
  EXPECT_EQ(c.events, 0u);
  EXPECT_EQ(c.modules, 0u);
  EXPECT_EQ(c.context_retains, 0u);
}

}  // namespace
}  // namespace stravel_safe_test
