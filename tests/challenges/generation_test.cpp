// Instance generation against the CPU stand-in driver and the kernel library.
#include <algorithm>
#include <map>
#include <set>

#include "device_fixture.h"

namespace challenge_test {
namespace {

// Compares the launches of one generation with a written-out list. Buffer addresses differ from
// run to run, so arguments starting with '@' are symbolic: a name is tied to the argument seen in
// its place, and a later use of that name has to match it. That checks how data flows from one
// kernel to the next, while the other arguments are compared as text.
TEST_F(ChallengeDeviceTest, GoldenLaunchTraceWithMeteringAndASynchronisationAfterEverySite) {
  ModuleRef module = load();
  StreamRef stream = ctx->fuel_check_stream();
  const Seed seed = seed_of(7);
  const std::uint32_t m = 100;
  start_log();
  auto r = generate(seed, m, module, stream);
  // Logging ends before the checks start, so driver calls made by the checks do not enter the
  // trace.
  nembra_cpu_driver_log_enable(0);
  ASSERT_TRUE(r.ok()) << r.error().to_text().view();
  Challenge& ch = r.value();
  // Both counts are known only after generation, so the expected list takes them from the result
  // and is built after the run.
  const std::uint32_t P = ch.num_pins, K = ch.num_nodes;

  // With m = 100 a single block of 1024 threads covers all items, which is why most kernels share
  // this shape.
  const std::string wide = "grid=(1,1,1) block=(1024,1,1) shared=0";
  std::vector<LaunchLine> expected = {
      {"generate_node_weights", wide,
       {"@seed", u32(m), f32(0x3F800000), f32(0x459B3000), f32(0xBFA4A8C2), "@weights"}},
      {"generate_hyperedge_sizes", wide, {"@seed", u32(m), u32(2), u32(m), f32(0xBFC7C84C), "@sizes"}},
      {"finalize_hyperedge_sizes", "grid=(1,1,1) block=(1,1,1) shared=0", {u32(m), "@sizes", "@offsets", "@pins"}},
      {"generate_hyperedges", wide,
       {"@seed", u32(m), u32(m), u32(P), "@sizes", "@offsets", "@weights", "@params", "@gen_members", "@gen_degrees"}},
      {"finalize_hyperedges", wide,
       {u32(m), u32(m), "@sizes", "@offsets", "@gen_members", "@gen_degrees", "@gen_node_hyperedges",
        "@gen_node_offsets"}},
      {"initialize_partitioning", wide, {u32(m), "@gen_degrees", "@gen_partition", "@gen_aux"}},
  };
  // Level L launches 2^L blocks: 2 at level 1 and 32 at level 5, which leads to the 64 parts
  // passed to finalize_bipartition. The snapshot and the two bitsets are made anew at each level,
  // so their names carry the level number and bind separately. The partition, degrees and
  // auxiliary buffer keep one name through all levels.
  for (std::uint32_t level = 1; level <= 5; ++level) {
    const std::string l = std::to_string(level);
    expected.push_back({"greedy_bipartition",
                        "grid=(" + std::to_string(1u << level) + ",1,1) block=(1024,1,1) shared=400",
                        {u32(level), u32(m), u32(m), "@gen_node_hyperedges", "@gen_node_offsets", "@gen_aux",
                         "@gen_degrees", "@snapshot" + l, "@gen_partition", "@bits_a" + l, "@bits_b" + l}});
  }
  expected.push_back({"finalize_bipartition", "grid=(1,1,1) block=(1024,1,1) shared=0",
                      {u32(m), u32(64), "@gen_partition"}});
  // The shuffle reads the @gen_ buffers and writes @members, @degrees and @shuffled. From here on
  // the launches use those, so a later launch that still passed a @gen_ buffer would fail its
  // bind.
  expected.push_back({"shuffle_nodes", wide,
                      {"@seed", u32(m), "@gen_partition", "@sizes", "@offsets", "@gen_members", "@gen_degrees",
                       "@gen_node_hyperedges", "@gen_node_offsets", "@weights", "@gen_aux", "@aux_a", "@shuffled",
                       "@members", "@aux_b", "@degrees", "@removed"}});
  expected.push_back({"finalize_shuffle", wide, {"@seed", u32(m), "@sizes", "@offsets", "@members"}});
  // The same kernel as before the partitioning, now with K in the first argument where the earlier
  // launch had m, because the shuffle has removed nodes. It also works on the shuffled members and
  // degrees and fills a new pair of transpose buffers.
  expected.push_back({"finalize_hyperedges", wide,
                      {u32(K), u32(m), "@sizes", "@offsets", "@members", "@degrees", "@node_hyperedges",
                       "@node_offsets"}});
  expected.push_back({"calc_connectivity_metric", wide, {u32(m), "@offsets", "@members", "@shuffled", "@metric"}});
  // Six launches up to initialize_partitioning, five levels and five closing launches make 16. The
  // traffic counts further down rely on this number.
  ASSERT_EQ(expected.size(), 16u);

  // Launches and synchronisations only: each launch, its metering launch, then the synchronise.
  std::vector<std::string> trace;
  // rfind with position 0 can match only at the start of the line, so it is a test for a prefix.
  for (const std::string& line : log_lines())
    if (line.rfind("launch ", 0) == 0 || line.rfind("cuStreamSynchronize(", 0) == 0) trace.push_back(line);
  // Fatal on a mismatch, because the loop below reads entries 3i, 3i + 1 and 3i + 2 of the trace:
  // 16 launches need exactly 48 lines.
  ASSERT_EQ(trace.size(), 3 * expected.size());
  BufferNames names;
  std::string why;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("launch " + std::to_string(i + 1) + " " + expected[i].kernel);
    const LaunchLine got = parse_launch(trace[3 * i]);
    EXPECT_EQ(got.kernel, expected[i].kernel);
    EXPECT_EQ(got.shape, expected[i].shape);
    // Fatal as well, since the argument loop indexes both lists by the same position.
    ASSERT_EQ(got.args.size(), expected[i].args.size());
    for (std::size_t a = 0; a < got.args.size(); ++a) {
      if (expected[i].args[a][0] == '@') EXPECT_TRUE(names.bind(expected[i].args[a], got.args[a], &why)) << why;
      else EXPECT_EQ(got.args[a], expected[i].args[a]) << "argument " << a + 1;
    }
    // The metering launch has to sit between the kernel and its synchronisation, so that the one
    // wait covers both.
    const LaunchLine meter = parse_launch(trace[3 * i + 1]);
    EXPECT_EQ(meter.kernel, "finalize_kernel");
    EXPECT_EQ(meter.shape, "grid=(1,1,1) block=(1,1,1) shared=0");
    EXPECT_EQ(meter.args.size(), 3u);
    EXPECT_EQ(trace[3 * i + 2].rfind("cuStreamSynchronize(", 0), 0u) << trace[3 * i + 2];
  }
  // The record holds the very buffers the kernels wrote.
  EXPECT_EQ(nembra_cpu_driver_allocation_id(ch.d_hyperedge_sizes.device_ptr), names.id_of("@sizes"));
  // Binding by name makes this possible: the identity recorded from the launch arguments is
  // compared with the allocation behind the record's pointer. A record holding a copy, or the
  // unshuffled buffer, would differ.
  EXPECT_EQ(nembra_cpu_driver_allocation_id(ch.d_hyperedge_offsets.device_ptr), names.id_of("@offsets"));
  EXPECT_EQ(nembra_cpu_driver_allocation_id(ch.d_hyperedge_nodes.device_ptr), names.id_of("@members"));
  EXPECT_EQ(nembra_cpu_driver_allocation_id(ch.d_node_degrees.device_ptr), names.id_of("@degrees"));
  EXPECT_EQ(nembra_cpu_driver_allocation_id(ch.d_node_offsets.device_ptr), names.id_of("@node_offsets"));
  EXPECT_EQ(nembra_cpu_driver_allocation_id(ch.d_node_hyperedges.device_ptr), names.id_of("@node_hyperedges"));
  // Host-device traffic: the seed and parameters go up, three counts come back (plus metering).
  std::size_t htod = 0, dtoh = 0;
  // The copies are counted from the same log, which holds all calls made between start_log and the
  // end of generation. Adding a comparison counts one for each matching line.
  for (const std::string& line : log_lines()) {
    htod += line.rfind("cuMemcpyHtoDAsync_v2(", 0) == 0;
    dtoh += line.rfind("cuMemcpyDtoHAsync_v2(", 0) == 0;
  }
  EXPECT_EQ(htod, 2 + 16u) << "seed, parameters and one fuel cell per metering step";
  EXPECT_EQ(dtoh, 3 + 16u) << "pin count, removed count, metric and one status cell per metering step";
  // Only the record's six buffers remain.
  EXPECT_EQ(counts().allocations, 6u);
  // One reference is the test's own, so generation has dropped its module reference and those of
  // its kernel handles.
  EXPECT_EQ(module->strong.load(), 1u);
  EXPECT_EQ(stream->strong.load(), 1u + 6u) << "one reference per record buffer";
}

TEST_F(ChallengeDeviceTest, EachBufferIsPassedForReadingOrForWritingAsItsKernelUsesIt) {
  // With event tracking and a second stream, a buffer passed for writing has its write event
  // recorded after the launch, one passed for reading its read event, in argument order. A
  // buffer's write event is the one recorded right after the fill or copy that made it.
  ctx->enable_event_tracking();
  auto second = ctx->new_stream();
  ASSERT_TRUE(second.ok());
  ModuleRef module = load();
  StreamRef stream = ctx->default_stream();
  start_log();
  {
    // The result lives only inside this block. Its end destroys the record, which is why the event
    // count after the block can be expected to be zero.
    auto r = generate(seed_of(4), 300, module, stream);
    nembra_cpu_driver_log_enable(0);
    ASSERT_TRUE(r.ok()) << r.error().to_text().view();
    EXPECT_EQ(counts().events, 2u * 6u) << "the record's buffers keep their two events each";
  }
  EXPECT_EQ(counts().events, 0u);
  // One string per launch, one letter per buffer argument; plain numbers leave no letter. For
  // greedy_bipartition the two transpose buffers, the auxiliary buffer, the degrees and the
  // snapshot are read, then the partition and both bitsets are written: rrrrrwww. A wrong letter
  // means that another stream would wait on the wrong event.
  const std::vector<std::string> rw = {
      "rw", "rw", "rww", "rrrrrww", "rrrrww", "rww", "rrrrrwww", "rrrrrwww", "rrrrrwww", "rrrrrwww", "rrrrrwww",
      "w", "rrrrrrrrrrwwwwww", "rrrw", "rrrrww", "rrrw"};
  EXPECT_EQ(buffer_kinds(log_lines()), rw);
}

TEST_F(ChallengeDeviceTest, HyperedgeSizeBoundIsTheNodeCountUpTo1954) {
  ModuleRef module = load();
  StreamRef stream = ctx->default_stream();
  // The pairs sit on both sides of the limit: the expected bound is min(m, 1954), so 1953 stays
  // 1953, 1954 stays 1954 and 5000 is cut to 1954.
  for (auto [m, bound] : {std::pair<std::uint32_t, std::uint32_t>{1953, 1953}, {1954, 1954}, {5000, 1954}}) {
    SCOPED_TRACE(m);
    start_log();
    auto r = generate(seed_of(2), m, module, stream);
    nembra_cpu_driver_log_enable(0);
    ASSERT_TRUE(r.ok());
    // Without this flag a log that lacks the launch would pass, as the checks inside the loop
    // would not run at all.
    bool seen = false;
    for (const std::string& line : log_lines()) {
      if (line.rfind("launch generate_hyperedge_sizes ", 0) != 0) continue;
      const LaunchLine l = parse_launch(line);
      ASSERT_EQ(l.args.size(), 6u);
      EXPECT_EQ(l.args[3], u32(bound));
      EXPECT_EQ(l.shape, "grid=(" + std::to_string(gen_grid(m)) + ",1,1) block=(1024,1,1) shared=0");
      seen = true;
    }
    EXPECT_TRUE(seen);
  }
}

TEST_F(ChallengeDeviceTest, KernelsAreLookedUpInTheirOrderBeforeAnythingIsMade) {
  // A module without the i-th name stops generation at its lookup: i lookups, no buffer.
  const char* order[] = {"generate_hyperedge_sizes", "finalize_hyperedge_sizes", "generate_node_weights",
                         "generate_hyperedges",      "finalize_hyperedges",      "initialize_partitioning",
                         "greedy_bipartition",       "finalize_bipartition",     "shuffle_nodes",
                         "finalize_shuffle",         "calc_connectivity_metric"};
  StreamRef stream = ctx->default_stream();
  // The index is zero-based, so a missing order[i] is found at lookup i + 1: without
  // shuffle_nodes, at index 8, nine lookups are made, the last one failing.
  for (std::size_t i = 0; i < std::size(order); ++i) {
    SCOPED_TRACE(order[i]);
    ModuleRef module = load(std::string("omit=") + order[i]);
    ASSERT_TRUE(module);
    // The driver's call counters keep running through the test, so each pass takes their values
    // first and compares differences.
    const std::uint64_t lookups = nembra_cpu_driver_call_count("cuModuleGetFunction");
    const std::uint64_t allocs = nembra_cpu_driver_call_count("cuMemAllocAsync");
    auto r = generate(seed_of(1), 100, module, stream);
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().is_driver_error());
    EXPECT_EQ(r.error().driver_error().code, 500u);
    EXPECT_EQ(nembra_cpu_driver_call_count("cuModuleGetFunction") - lookups, i + 1);
    EXPECT_EQ(nembra_cpu_driver_call_count("cuMemAllocAsync") - allocs, 0u);
    // The kernels found before the missing one had already been looked up, so a count of one shows
    // that their handles let go of the module again.
    EXPECT_EQ(module->strong.load(), 1u);
    EXPECT_EQ(stream->strong.load(), 1u);
  }
}

// ---- failure injection ----------------------------------------------------------------------

struct Failure {
  const char* name;
  // Passed to load() to shape the module: "omit=" leaves a kernel out, "fuel_budget=" sets how
  // much fuel the metering allows.
  const char* module_extra;   // module image lines
  bool fuel_check;
  const char* entry;          // injected entry point (null: none)
  // Counts from 1, starting at the injection: 12 on cuLaunchKernel lets 11 launches through and
  // fails the next.
  std::uint64_t k;
  std::uint32_t status;
  // Usually the injected status itself. A missing kernel gives 500 and spent fuel 1000 with no
  // injection at all, and the failed partition copy is expected as a fault and not as a driver
  // error.
  std::uint32_t expected_code;  // 0: a fault
  // Metering launches are not counted. A launch that itself fails is not counted either, but one
  // whose synchronisation fails is, as it had already been issued.
  std::size_t launches_before;  // generation kernels launched before it stops
};

TEST_F(ChallengeDeviceTest, FailuresStopGenerationAndGiveEverythingBack) {
  // The call numbers depend on the order of allocations, copies and launches. Allocation 14 is the
  // second of the three buffers of level 1, after 12 made in stages 1 and 2. Device copy 2 is the
  // snapshot of level 2, so six launches and level 1 precede it. A new buffer, copy or launch
  // shifts the numbers behind it, here and in the release test below.
  const Failure cases[] = {
      {"a kernel missing from the module", "omit=shuffle_nodes", false, nullptr, 0, 0, 500, 0},
      {"stage 1 allocation (offsets)", "", false, "cuMemAllocAsync", 3, 2, 2, 0},
      {"stage 2 allocation (node hyperedges)", "", false, "cuMemAllocAsync", 9, 2, 2, 3},
      {"stage 3 allocation (second bitset, level 1)", "", false, "cuMemAllocAsync", 14, 2, 2, 6},
      {"stage 4 allocation (node offsets)", "", false, "cuMemAllocAsync", 35, 2, 2, 14},
      {"stage 3 partition copy", "", false, "cuMemcpyDtoDAsync_v2", 2, 1, 0, 7},
      {"synchronisation after generate_hyperedges", "", false, "cuStreamSynchronize", 4, 999, 999, 4},
      {"launch of finalize_bipartition", "", false, "cuLaunchKernel", 12, 1, 1, 11},
      {"out of fuel after shuffle_nodes", "fuel_budget=12", true, nullptr, 0, 0, 1000, 13},
      {"read-back of the removed count", "", false, "cuMemcpyDtoHAsync_v2", 2, 1, 1, 13},
      {"upload of the parameters", "", false, "cuMemcpyHtoDAsync_v2", 2, 1, 1, 3},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own context, so allocations, events or an injection left by an earlier
    // case do not reach its counts.
    ctx.reset();
    SetUp();
    {
      // Module and stream live in this inner block, so they are released before the next pass
      // resets the context.
      ModuleRef module = load(c.module_extra);
      ASSERT_TRUE(module);
      StreamRef stream = c.fuel_check ? ctx->fuel_check_stream() : ctx->default_stream();
      // Injected after the module and stream are made, so that their own driver calls do not use
      // up part of k.
      if (c.entry != nullptr) nembra_cpu_driver_inject(c.entry, c.k, c.status);
      start_log();
      bool faulted = false;
      auto r = generate(seed_of(1), 3000, module, stream, &faulted);
      nembra_cpu_driver_log_enable(0);
      ASSERT_FALSE(r.ok());
      if (c.expected_code == 0) {
        EXPECT_TRUE(faulted);
      } else {
        EXPECT_FALSE(faulted);
        ASSERT_TRUE(r.error().is_driver_error()) << r.error().to_text().view();
        EXPECT_EQ(r.error().driver_error().code, c.expected_code);
      }
      std::size_t launched = 0;
      // The fuel case runs on a metered stream, whose finalize_kernel launches would otherwise be
      // added to the generation kernels.
      for (const std::string& line : log_lines())
        if (line.rfind("launch ", 0) == 0 && line.rfind("launch finalize_kernel", 0) != 0) ++launched;
      EXPECT_EQ(launched, c.launches_before);
      const nembra_cpu_driver_counts after = counts();
      // The failed result is still in scope here, so these counts also show that it holds on to no
      // buffer, event or reference.
      EXPECT_EQ(after.allocations, 0u) << "every buffer given back";
      EXPECT_EQ(after.events, 0u);
      EXPECT_EQ(module->strong.load(), 1u) << "kernel handles and the module reference given back";
      EXPECT_EQ(stream->strong.load(), 1u) << "the stream reference given back";
    }
  }
}

// Allocation numbers (1 = first made) of the buffers freed, in the order of their frees, from the
// call log: an allocation's device address is the destination of the fill or copy that follows it.
std::vector<int> free_order(const std::vector<std::string>& lines) {
  // Maps a device address to the number of its latest allocation. When the driver hands out a
  // freed address again, the entry is overwritten, so a free refers to the buffer living there at
  // that moment.
  std::map<std::string, int> number;
  int made = 0;
  // Set between an allocation and the first fill or copy after it. The allocation line does not
  // provide the address here, so only that first call may name the buffer; later copies leave the
  // map alone.
  bool pending = false;
  std::vector<int> freed;
  // Takes the text between the opening parenthesis and the first comma or closing one: f(a,b)
  // gives a.
  auto first_arg = [](const std::string& l) { return l.substr(l.find('(') + 1, l.find_first_of(",)") - l.find('(') - 1); };
  for (const std::string& l : lines) {
    // Only calls that returned 0 are numbered, so an injected failure does not use up a number.
    // The size test keeps the subtraction from wrapping on a short line.
    if (l.rfind("cuMemAllocAsync(", 0) == 0 && l.size() > 5 && l.substr(l.size() - 5) == " -> 0") {
      ++made;
      pending = true;
    } else if (pending && (l.rfind("cuMemsetD8Async(", 0) == 0 || l.rfind("cuMemcpyHtoDAsync_v2(", 0) == 0 ||
                           l.rfind("cuMemcpyDtoDAsync_v2(", 0) == 0)) {
      number[first_arg(l)] = made;
      pending = false;
    } else if (l.rfind("cuMemFreeAsync(", 0) == 0) {
      auto it = number.find(first_arg(l));
      // A free of an address that was not recorded gives -1, which no expected list contains, so
      // it shows up as a mismatch.
      freed.push_back(it == number.end() ? -1 : it->second);
    }
  }
  return freed;
}

TEST_F(ChallengeDeviceTest, ReleasesNewestFirstAndKeepsTheRecordsBuffers) {
  ModuleRef module = load();
  StreamRef stream = ctx->default_stream();
  start_log();
  {
    auto r = generate(seed_of(3), 500, module, stream);
    ASSERT_TRUE(r.ok());
    nembra_cpu_driver_log_enable(0);
    // 1 seed, 2 sizes, 3 offsets, 4 weights, 5 pin count, 6 parameters, 7..12 stage 2, three per
    // level from 13 to 27, 28 aux_a, 29 shuffled partition, 30 members, 31 aux_b, 32 degrees,
    // 33 removed count, 34 node hyperedges, 35 node offsets, 36 metric. The record keeps 2, 3, 30,
    // 32, 34 and 35.
    const std::vector<int> expected = {15, 14, 13, 18, 17, 16, 21, 20, 19, 24, 23, 22, 27, 26, 25,
                                       36, 33, 31, 29, 28, 12, 11, 10, 9, 8, 7, 6, 5, 4, 1};
    // The list is taken while the record is alive: of the 36 buffers the six it keeps are absent,
    // which leaves 30. Each level frees its three buffers before the next level starts, so their
    // numbers come first.
    EXPECT_EQ(free_order(log_lines()), expected);
  }
  // A failed allocation of the node offsets (the 35th) gives back everything made, newest first.
  nembra_cpu_driver_inject("cuMemAllocAsync", 35, 2);
  start_log();
  auto r = generate(seed_of(3), 500, module, stream);
  nembra_cpu_driver_log_enable(0);
  ASSERT_FALSE(r.ok());
  // No record comes into being this time, so 2, 3, 30, 32 and 34 appear as well: all 34 successful
  // allocations are freed.
  const std::vector<int> expected = {15, 14, 13, 18, 17, 16, 21, 20, 19, 24, 23, 22, 27, 26, 25, 34, 33,
                                     32, 31, 30, 29, 28, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(free_order(log_lines()), expected);
  // A failed launch at the second level gives back that level's buffers before stage 2's.
  nembra_cpu_driver_inject("cuLaunchKernel", 8, 1);
  start_log();
  auto failed_launch = generate(seed_of(3), 500, module, stream);
  nembra_cpu_driver_log_enable(0);
  ASSERT_FALSE(failed_launch.ok());
  EXPECT_EQ(free_order(log_lines()),
            (std::vector<int>{15, 14, 13, 18, 17, 16, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST_F(ChallengeDeviceTest, BuffersAreMadeInOrderWithTheirSizes) {
  ModuleRef module = load();
  StreamRef stream = ctx->default_stream();
  const std::uint32_t m = 65;  // bitsets of two words per block
  start_log();
  auto r = generate(seed_of(5), m, module, stream);
  nembra_cpu_driver_log_enable(0);
  ASSERT_TRUE(r.ok());
  // Entries are four bytes wide. The offsets of the final transpose need one entry more than there
  // are remaining nodes, hence K1.
  const std::uint64_t P = 4ull * r.value().num_pins, N = 4ull * m, K1 = 4ull * (r.value().num_nodes + 1);
  std::vector<std::uint64_t> expected = {32, N, N + 4, N, 4, 80, P, N, P, N + 4, N, N};
  // A block's bitset for 65 nodes takes two 64-bit words, so a level needs 8 * 2 * 2^level bytes
  // for each bitset: 32 at level 1, 512 at level 5. The third buffer is the partition snapshot,
  // one entry per node.
  for (std::uint32_t level = 1; level <= 5; ++level)
    expected.insert(expected.end(), {8ull * (2u << level), 8ull * (2u << level), N});
  // In order: aux_a, shuffled partition, members, aux_b, degrees, removed count, node hyperedges,
  // node offsets, metric. The degrees keep the size for m nodes, while only the node offsets
  // shrink to the remaining ones.
  expected.insert(expected.end(), {N, N, P, N, N, 4, P, K1, 4});
  std::vector<std::uint64_t> sizes;
  for (const std::string& l : log_lines()) {
    if (l.rfind("cuMemAllocAsync(", 0) != 0) continue;
    // The size is the second argument, between the first comma and the next.
    const std::size_t at = l.find(", ") + 2;
    sizes.push_back(std::stoull(l.substr(at, l.find(',', at) - at)));
  }
  EXPECT_EQ(sizes, expected);
}

// ---- end to end --------------------------------------------------------------------------------

struct Arrays {
  // The order matters: the braces that fill this struct list the six reads by position. The
  // defaulted comparison makes two instances equal only if all six arrays are.
  std::vector<std::uint32_t> sizes, offsets, members, degrees, node_offsets, node_hyperedges;
  bool operator==(const Arrays&) const = default;
};

TEST_F(ChallengeDeviceTest, InstancesAreCompleteConsistentAndDeterministic) {
  ModuleRef module = load();
  StreamRef stream = ctx->default_stream();
  std::map<std::pair<int, std::uint32_t>, Arrays> seen;
  for (std::uint32_t m : {1u, 64u, 1000u, 10000u}) {
    for (int s : {0, 1}) {
      SCOPED_TRACE("m=" + std::to_string(m) + " seed=" + std::to_string(s));
      auto r = generate(seed_of(s), m, module, stream);
      ASSERT_TRUE(r.ok()) << r.error().to_text().view();
      const Challenge& ch = r.value();
      // Fetched directly after generation, so that it is the partition of the generator's own
      // metric launch and not that of a later evaluation.
      const std::vector<std::uint32_t> baseline_partition = last_metric_partition();
      Arrays a{read(*stream, ch.d_hyperedge_sizes), read(*stream, ch.d_hyperedge_offsets),
               read(*stream, ch.d_hyperedge_nodes), read(*stream, ch.d_node_degrees),
               read(*stream, ch.d_node_offsets),    read(*stream, ch.d_node_hyperedges)};
      const std::uint32_t n = ch.num_nodes;
      EXPECT_EQ(std::memcmp(ch.seed, seed_of(s).bytes, 32), 0);
      EXPECT_EQ(ch.num_hyperedges, m);
      EXPECT_EQ(ch.num_parts, 64u);
      EXPECT_LE(n, m);
      EXPECT_EQ(ch.max_part_size, max_part_size(n, 64));
      ASSERT_EQ(a.sizes.size(), m);
      ASSERT_EQ(a.offsets.size(), m + 1u);
      ASSERT_EQ(a.members.size(), ch.num_pins);
      ASSERT_EQ(a.node_hyperedges.size(), ch.num_pins);
      ASSERT_EQ(a.degrees.size(), m) << "per requested node";
      ASSERT_EQ(a.node_offsets.size(), n + 1u);
      EXPECT_EQ(a.offsets[0], 0u);
      EXPECT_EQ(a.offsets[m], ch.num_pins);
      // Rebuilds the node-to-hyperedge lists on the host from the members. Hyperedges are visited
      // in rising order, so each list is rising too, and the comparison below demands the same
      // order from the device. With h0 = {0, 2} and h1 = {2}, node 2 gets {0, 1} and degree 2.
      std::vector<std::vector<std::uint32_t>> transpose(n);
      for (std::uint32_t h = 0; h < m; ++h) {
        ASSERT_EQ(a.offsets[h + 1] - a.offsets[h], a.sizes[h]);
        // A set drops repeats, so its size equals the hyperedge size only if the members are
        // distinct.
        std::set<std::uint32_t> distinct(a.members.begin() + a.offsets[h], a.members.begin() + a.offsets[h + 1]);
        EXPECT_EQ(distinct.size(), a.sizes[h]) << "members of " << h << " repeat";
        for (std::uint32_t p = a.offsets[h]; p < a.offsets[h + 1]; ++p) {
          // Fatal, because the value indexes the transpose on the next line.
          ASSERT_LT(a.members[p], n);
          transpose[a.members[p]].push_back(h);
        }
      }
      for (std::uint32_t v = 0; v < n; ++v) {
        ASSERT_FALSE(transpose[v].empty()) << "node " << v << " is in no hyperedge";
        EXPECT_EQ(a.degrees[v], transpose[v].size());
        const std::vector<std::uint32_t> listed(a.node_hyperedges.begin() + a.node_offsets[v],
                                                a.node_hyperedges.begin() + a.node_offsets[v + 1]);
        ASSERT_EQ(listed, transpose[v]) << "node " << v;
      }
      // The generator's own partition, as the metric launch saw it, is valid and scores the baseline.
      ASSERT_GE(baseline_partition.size(), n);
      support::Vec<std::uint32_t> part;
      for (std::uint32_t v = 0; v < n; ++v) part.push(baseline_partition[v]);
      auto judged = ch.evaluate_connectivity_metric(Solution(std::move(part)), module.clone(), stream.clone());
      // Fewer than 64 nodes cannot fill 64 parts, so for the small instances the outcome of the
      // evaluation is left unchecked.
      if (n >= 64) {
        ASSERT_TRUE(judged.ok()) << judged.error().to_text().view();
        EXPECT_EQ(judged.value(), ch.baseline_connectivity_metric);
      }
      if (m == 10000) {
        support::Vec<std::uint32_t> rr;
        for (std::uint32_t v = 0; v < n; ++v) rr.push(v % 64);
        auto rr_metric = ch.evaluate_connectivity_metric(Solution(std::move(rr)), module.clone(), stream.clone());
        ASSERT_TRUE(rr_metric.ok());
        // The generator's own partition has to cut the metric to at most half of what assigning
        // nodes in turn to the 64 parts gives.
        EXPECT_LE(2ull * ch.baseline_connectivity_metric, rr_metric.value());
        EXPECT_LT(n, m) << "some requested nodes are in no hyperedge";
      }
      seen.emplace(std::make_pair(s, m), std::move(a));
    }
    // With m = 1 two seeds may well give the same instance, so that size is exempt.
    EXPECT_FALSE(m > 1 && seen.at({0, m}) == seen.at({1, m})) << "different seeds, same instance";
  }
  // The same seed again gives the very same arrays.
  auto again = generate(seed_of(1), 1000, module, stream);
  ASSERT_TRUE(again.ok());
  const Challenge& ch = again.value();
  Arrays a{read(*stream, ch.d_hyperedge_sizes), read(*stream, ch.d_hyperedge_offsets),
           read(*stream, ch.d_hyperedge_nodes), read(*stream, ch.d_node_degrees),
           read(*stream, ch.d_node_offsets),    read(*stream, ch.d_node_hyperedges)};
  EXPECT_TRUE(a == seen.at({1, 1000u}));
}

}  // namespace
}  // namespace challenge_test
