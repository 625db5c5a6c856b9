// The judge of a partition on a hand-built instance: the order of its checks, its messages, the
// metric, and what it never allocates after each failure.
#include "device_fixture.h"

namespace challenge_test {
namespace {

// Scores hand-made partitions on the test device and checks both the verdict and the driver calls
// spent on reaching it. A test uploads a small hypergraph with instance(), turns a plain vector
// into a Solution with solution(), and passes both to judge(). That helper reads the driver's
// running counters before and after the evaluation, so its figures cover one evaluation only, and
// it checks that buffers, events and module references are back at their earlier level. Later
// tests read the driver log for the order of launches and read-backs, or inject faults at a chosen
// call.
class JudgeTest : public ChallengeDeviceTest {
 protected:
  // An instance with the given hyperedges; only what the judge reads is filled in.
  Challenge instance(CudaStream& s, const std::vector<std::uint32_t>& offsets,
                     const std::vector<std::uint32_t>& members, std::uint32_t num_nodes, std::uint32_t num_parts,
                     std::uint32_t max_part_size) {
    Challenge ch{};
    auto o = s.memcpy_stod(offsets.data(), offsets.size());
    auto m = s.memcpy_stod(members.data(), members.size());
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns a Challenge.
    EXPECT_TRUE(o.ok() && m.ok());
    ch.d_hyperedge_offsets = o.take();
    ch.d_hyperedge_nodes = m.take();
    // There is one more offset than hyperedges: {0, 3, 5, 7, 9} describes four. The list must hold
    // at least its leading 0, or the subtraction would wrap.
    ch.num_hyperedges = static_cast<std::uint32_t>(offsets.size() - 1);
    ch.num_nodes = num_nodes;
    ch.num_parts = num_parts;
    ch.max_part_size = max_part_size;
    ch.num_pins = static_cast<std::uint32_t>(members.size());
    return ch;
  }

  static Solution solution(const std::vector<std::uint32_t>& p) {
    support::Vec<std::uint32_t> v;
    for (std::uint32_t x : p) v.push(x);
    return Solution(std::move(v));
  }

  // On success text is empty and driver_code 0; on failure metric is 0. A rejected partition has a
  // text but driver_code 0, which tells it from a failed driver call.
  struct Outcome_ {
    bool ok;
    std::uint32_t metric;
    std::string text;
    std::uint32_t driver_code;
    std::uint64_t lookups, allocations;
  };

  Outcome_ judge(const Challenge& ch, const Solution& sol, const ModuleRef& module, const StreamRef& stream) {
    const std::uint64_t lookups = nembra_cpu_driver_call_count("cuModuleGetFunction");
    const std::uint64_t allocs = nembra_cpu_driver_call_count("cuMemAllocAsync");
    const std::uint64_t live = counts().allocations, events = counts().events;
    auto r = ch.evaluate_connectivity_metric(sol, module.clone(), stream.clone());
    Outcome_ out{r.ok(), r.ok() ? r.value() : 0, r.ok() ? "" : std::string(r.error().to_text().view()),
                 !r.ok() && r.error().is_driver_error() ? r.error().driver_error().code : 0,
                 nembra_cpu_driver_call_count("cuModuleGetFunction") - lookups,
                 nembra_cpu_driver_call_count("cuMemAllocAsync") - allocs};
    EXPECT_EQ(counts().allocations, live) << "every buffer given back";
    EXPECT_EQ(counts().events, events);
    // The evaluation received a clone, so a count of 1 shows the clone was released. This needs
    // the caller to hold the only other reference.
    EXPECT_EQ(module->strong.load(), 1u);
    return out;
  }
};

TEST_F(JudgeTest, ChecksInOrderWithTheirMessagesAndScoresValidPartitions) {
  ModuleRef module = load();
  StreamRef stream = ctx->default_stream();
  // Six nodes, three parts of one or two nodes; hyperedges {0,1,2} {2,3} {4,5} {0,5}.
  Challenge ch = instance(*stream, {0, 3, 5, 7, 9}, {0, 1, 2, 2, 3, 4, 5, 0, 5}, 6, 3, 2);
  const std::string parts_msg = "Invalid partition. All nodes must be assigned to one of 3 parts";
  const std::string size_msg = "Each part must have at least 1 and at most 2 nodes";
  struct Case {
    const char* name;
    std::vector<std::uint32_t> partition;
    std::string message;  // empty: valid
    std::uint32_t metric;
    std::uint64_t lookups, allocations;
  };
  // The last two numbers show how far the judge got. A wrong length stops it before any lookup; a
  // bad index is found after the partition and flag buffers, a bad size after the counts buffer,
  // and a valid partition also needs the metric buffer. The metric adds, per hyperedge, the parts
  // touched minus one: for {0,0,1,1,2,2} that is 1 + 0 + 0 + 1 = 2, for {0,1,2,0,1,2} it is 2 + 1
  // + 1 + 1 = 5.
  const Case cases[] = {
      {"one entry short", {0, 0, 1, 1, 2}, "Invalid number of partitions. Expected: 6, Actual: 5", 0, 0, 0},
      {"one entry long", {0, 0, 1, 1, 2, 2, 0}, "Invalid number of partitions. Expected: 6, Actual: 7", 0, 0, 0},
      {"empty", {}, "Invalid number of partitions. Expected: 6, Actual: 0", 0, 0, 0},
      {"part index equal to the part count", {0, 0, 1, 1, 2, 3}, parts_msg, 0, 3, 2},
      {"largest part index", {0xFFFFFFFFu, 0, 1, 1, 2, 2}, parts_msg, 0, 3, 2},
      {"a part too big, the next one empty", {0, 0, 1, 1, 1, 1}, size_msg, 0, 3, 3},
      {"first part empty", {1, 1, 2, 2, 1, 2}, size_msg, 0, 3, 3},
      {"two per part", {0, 0, 1, 1, 2, 2}, "", 2, 3, 4},
      {"spread", {0, 1, 2, 0, 1, 2}, "", 5, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome_ o = judge(ch, solution(c.partition), module, stream);
    EXPECT_EQ(o.ok, c.message.empty()) << o.text;
    if (o.ok) EXPECT_EQ(o.metric, c.metric);
    else EXPECT_EQ(o.text, c.message);
    EXPECT_EQ(o.driver_code, 0u);
    EXPECT_EQ(o.lookups, c.lookups);
    EXPECT_EQ(o.allocations, c.allocations) << "buffers made before stopping";
  }
  // With a size limit of 0 every part fails.
  ch.max_part_size = 0;
  EXPECT_EQ(judge(ch, solution({0, 0, 1, 1, 2, 2}), module, stream).text,
            "Each part must have at least 1 and at most 0 nodes");
}

TEST_F(JudgeTest, NodesBeyondTheLaunchedThreadsAreJudged) {
  ModuleRef module = load();
  StreamRef stream = ctx->default_stream();
  // One hyperedge (one block of 1024 threads) over 3000 nodes.
  Challenge ch = instance(*stream, {0, 2}, {0, 2999}, 3000, 2, 2000);
  std::vector<std::uint32_t> p(3000);
  // An even split of 1500 and 1500 stays under the limit of 2000. The only hyperedge joins nodes 0
  // and 2999, which lie in different parts, so the metric is 1.
  for (std::uint32_t v = 0; v < 3000; ++v) p[v] = v < 1500 ? 0 : 1;
  Outcome_ o = judge(ch, solution(p), module, stream);
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.metric, 1u);
  // Node 2500 lies past the 1024 launched threads, so it is seen only if each thread steps through
  // several nodes. Index 2 is the first invalid one for two parts.
  p[2500] = 2;
  o = judge(ch, solution(p), module, stream);
  EXPECT_EQ(o.text, "Invalid partition. All nodes must be assigned to one of 2 parts");
  // The index is made valid again first, because the index check comes before the size check and
  // would hide its message.
  p[2500] = 1;
  for (std::uint32_t v = 2000; v < 2600; ++v) p[v] = 0;  // part 0 holds 2100 > 2000
  EXPECT_EQ(judge(ch, solution(p), module, stream).text, "Each part must have at least 1 and at most 2000 nodes");
}

TEST_F(JudgeTest, LaunchTraceUsesTheHyperedgeGridAndSynchronisesBeforeEachReadBack) {
  ModuleRef module = load();
  StreamRef stream = ctx->fuel_check_stream();
  // 1025 hyperedges (two blocks), the first four as above and the rest empty, over six nodes.
  std::vector<std::uint32_t> offsets = {0, 3, 5, 7};
  // Entry 4 closes the fourth hyperedge at 9, and every later offset repeats 9, which makes the
  // other 1021 hyperedges empty. They add nothing to the metric but push the grid from one block
  // to two.
  offsets.resize(1026, 9);
  Challenge ch = instance(*stream, offsets, {0, 1, 2, 2, 3, 4, 5, 0, 5}, 6, 3, 2);
  // Logging starts after the instance is uploaded, so its two copies do not enter the upload count
  // below.
  start_log();
  const Outcome_ o = judge(ch, solution({0, 0, 1, 1, 2, 2}), module, stream);
  nembra_cpu_driver_log_enable(0);
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.metric, 2u);

  const std::string shape = "grid=(2,1,1) block=(1024,1,1) shared=0";
  // Arguments that begin with @ are buffers, matched by name through BufferNames instead of by
  // literal text; @partition stands in all three launches and has to fit each time.
  const LaunchLine expected[] = {
      {"validate_partition", shape, {u32(6), u32(3), "@partition", "@flag"}},
      {"count_nodes_in_part", shape, {u32(6), u32(3), "@partition", "@counts"}},
      {"calc_connectivity_metric", shape, {u32(1025), "@offsets", "@members", "@partition", "@metric"}},
  };
  // Per launch: the kernel, its metering launch and the metering cell's read-back, then the
  // synchronisation and only then the read-back of the kernel's result.
  std::vector<std::string> trace;
  std::size_t uploads = 0;
  for (const std::string& line : log_lines()) {
    if (line.rfind("launch ", 0) == 0 || line.rfind("cuStreamSynchronize(", 0) == 0 ||
        line.rfind("cuMemcpyDtoHAsync_v2(", 0) == 0)
      trace.push_back(line);
    uploads += line.rfind("cuMemcpyHtoDAsync_v2(", 0) == 0;
  }
  EXPECT_EQ(uploads, 1u + 3u) << "the partition once, and one fuel cell per metering step";
  // The loop below indexes five lines per launch, so a wrong total must end the test here.
  ASSERT_EQ(trace.size(), 5 * std::size(expected));
  BufferNames names;
  std::string why;
  // The instance's buffers are bound to their real allocation ids beforehand, so offsets and
  // members passed in swapped order would be noticed.
  ASSERT_TRUE(names.bind("@offsets", "buf:#" + std::to_string(nembra_cpu_driver_allocation_id(
                                                   ch.d_hyperedge_offsets.device_ptr)) + "+0", &why));
  ASSERT_TRUE(names.bind("@members", "buf:#" + std::to_string(nembra_cpu_driver_allocation_id(
                                                   ch.d_hyperedge_nodes.device_ptr)) + "+0", &why));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].kernel);
    const LaunchLine got = parse_launch(trace[5 * i]);
    EXPECT_EQ(got.kernel, expected[i].kernel);
    EXPECT_EQ(got.shape, expected[i].shape);
    ASSERT_EQ(got.args.size(), expected[i].args.size());
    for (std::size_t a = 0; a < got.args.size(); ++a) {
      if (expected[i].args[a][0] == '@') EXPECT_TRUE(names.bind(expected[i].args[a], got.args[a], &why)) << why;
      else EXPECT_EQ(got.args[a], expected[i].args[a]) << "argument " << a + 1;
    }
    EXPECT_EQ(parse_launch(trace[5 * i + 1]).kernel, "finalize_kernel");
    EXPECT_EQ(trace[5 * i + 2].rfind("cuMemcpyDtoHAsync_v2(", 0), 0u) << trace[5 * i + 2];
    EXPECT_EQ(trace[5 * i + 3].rfind("cuStreamSynchronize(", 0), 0u) << trace[5 * i + 3];
    EXPECT_EQ(trace[5 * i + 4].rfind("cuMemcpyDtoHAsync_v2(", 0), 0u) << trace[5 * i + 4];
  }
}

TEST_F(JudgeTest, ThePartitionAndTheInstanceArePassedForReadingTheResultsForWriting) {
  ctx->enable_event_tracking();
  auto second = ctx->new_stream();
  ASSERT_TRUE(second.ok());
  ModuleRef module = load();
  StreamRef stream = ctx->default_stream();
  start_log();
  {
    Challenge ch = instance(*stream, {0, 3, 5, 7, 9}, {0, 1, 2, 2, 3, 4, 5, 0, 5}, 6, 3, 2);
    const Outcome_ o = judge(ch, solution({0, 0, 1, 1, 2, 2}), module, stream);
    ASSERT_TRUE(o.ok) << o.text;
  }
  nembra_cpu_driver_log_enable(0);
  // One string per launch, one letter per buffer argument: the metric launch reads offsets,
  // members and partition and writes the metric.
  EXPECT_EQ(buffer_kinds(log_lines()), (std::vector<std::string>{"rw", "rw", "rrrw"}));
  EXPECT_EQ(counts().events, 0u);
}

TEST_F(JudgeTest, KernelsAreLookedUpInTheirOrderBeforeTheUpload) {
  StreamRef stream = ctx->default_stream();
  Challenge ch = instance(*stream, {0, 3, 5, 7, 9}, {0, 1, 2, 2, 3, 4, 5, 0, 5}, 6, 3, 2);
  const char* order[] = {"validate_partition", "calc_connectivity_metric", "count_nodes_in_part"};
  for (std::size_t i = 0; i < std::size(order); ++i) {
    SCOPED_TRACE(order[i]);
    // Leaving out one kernel makes its lookup fail with 500, the driver's not-found status, and
    // the lookup count gives its place: without calc_connectivity_metric the judge stops at the
    // second. No allocation may have happened by then.
    ModuleRef module = load(std::string("omit=") + order[i]);
    const Outcome_ o = judge(ch, solution({0, 0, 1, 1, 2, 2}), module, stream);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.driver_code, 500u);
    EXPECT_EQ(o.lookups, i + 1);
    EXPECT_EQ(o.allocations, 0u);
  }
}

TEST_F(JudgeTest, DeviceFailuresAreReturnedAfterGivingEverythingBack) {
  struct Case {
    const char* name;
    const char* module_extra;
    bool fuel_check;
    const char* entry;
    std::uint64_t k;
    std::uint32_t status, expected;
  };
  // The number after the entry name picks the call to fail, counted from the injection. Allocation
  // 3 is the counts buffer, after partition and flag; launch 3 is the metric kernel; read-back 2
  // fetches the counts.
  const Case cases[] = {
      {"lookup", "omit=count_nodes_in_part", false, nullptr, 0, 0, 500},
      {"partition upload", "", false, "cuMemcpyHtoDAsync_v2", 1, 1, 1},
      {"part-count allocation", "", false, "cuMemAllocAsync", 3, 2, 2},
      {"metric launch", "", false, "cuLaunchKernel", 3, 1, 1},
      {"synchronisation before the metric read-back", "", false, "cuStreamSynchronize", 3, 999, 999},
      {"part-count read-back", "", false, "cuMemcpyDtoHAsync_v2", 2, 1, 1},
      {"out of fuel at the second launch", "fuel_budget=1", true, nullptr, 0, 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctx.reset();
    SetUp();
    ModuleRef module = load(c.module_extra);
    StreamRef stream = c.fuel_check ? ctx->fuel_check_stream() : ctx->default_stream();
    Challenge ch = instance(*stream, {0, 3, 5, 7, 9}, {0, 1, 2, 2, 3, 4, 5, 0, 5}, 6, 3, 2);
    // The fault is armed after the instance exists, otherwise the instance's own uploads would use
    // up the count and the first upload would not be the partition.
    if (c.entry != nullptr) nembra_cpu_driver_inject(c.entry, c.k, c.status);
    const Outcome_ o = judge(ch, solution({0, 0, 1, 1, 2, 2}), module, stream);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.driver_code, c.expected) << o.text;
    // One reference is the test's handle and two belong to the instance's buffers; a higher number
    // would mean that the failed evaluation kept something.
    EXPECT_EQ(stream->strong.load(), 1u + 2u) << "only the instance's two buffers hold the stream";
  }
}

}  // namespace
}  // namespace challenge_test
