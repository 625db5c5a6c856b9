// The kernel library's kernels, called directly on host memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "harness.h"
#include "pipeline.h"

namespace {

using kt::Arg;
using kt::Bytes;

// Byte i is b + 7i modulo 256, so seed_of(3) runs 3, 10, 17 up to 220. For b above 38 the last
// bytes pass 255 and the cast wraps them. Seeds made from different b differ in every byte.
std::array<std::uint8_t, 32> seed_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> s;
  for (int i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(b + i * 7);
  return s;
}

// A part may hold 3% more than the average, rounded up, all in single precision. For 5000 nodes
// the average is 78.125, times 1.03 is about 80.47, so the limit is 81.
std::uint32_t max_part_size(std::uint32_t nodes) {
  const float q = static_cast<float>(nodes) / 64.0f;
  const float v = q * 1.03f;
  return static_cast<std::uint32_t>(std::ceil(v));
}

// Checks what every generated instance must satisfy.
void expect_consistent(const kt::Instance& in) {
  // A failed ASSERT leaves only this helper and the calling test goes on. The length checks come
  // first because the loops below index these arrays without bounds checks.
  ASSERT_FALSE(in.fault);
  const std::uint32_t m = in.num_hyperedges, n = in.num_nodes;
  ASSERT_EQ(in.sizes.size(), m);
  ASSERT_EQ(in.offsets.size(), std::size_t(m) + 1);
  ASSERT_EQ(in.members.size(), in.num_pins);
  ASSERT_EQ(in.node_offsets.size(), std::size_t(n) + 1);
  // There is one degree entry for each node before removal, m in all, not only for the n kept
  // ones; the entries from n on must be 0, as checked further down.
  ASSERT_EQ(in.degrees.size(), std::size_t(m));
  // An instance starts with as many nodes as hyperedges, so the kept and the removed nodes
  // together make m.
  EXPECT_EQ(n + in.removed, m);
  EXPECT_EQ(in.offsets[0], 0u);
  std::vector<std::vector<std::uint32_t>> transpose(n);
  for (std::uint32_t h = 0; h < m; ++h) {
    ASSERT_EQ(in.offsets[h + 1] - in.offsets[h], in.sizes[h]) << h;
    // The lower bound is 2 except when m is 1: then only one node exists and the single hyperedge
    // can have just that member.
    EXPECT_GE(in.sizes[h], std::min<std::uint32_t>(2, m));
    EXPECT_LE(in.sizes[h], std::min<std::uint32_t>(m, 1954));
    std::set<std::uint32_t> distinct;
    for (std::uint32_t p = in.offsets[h]; p < in.offsets[h + 1]; ++p) {
      ASSERT_LT(in.members[p], n);
      distinct.insert(in.members[p]);
      // Hyperedges are visited in ascending order, so each node's list here is ascending too. The
      // exact comparison below therefore also requires the instance to list each node's hyperedges
      // in that order, not just the right set.
      transpose[in.members[p]].push_back(h);
    }
    EXPECT_EQ(distinct.size(), in.sizes[h]) << "members of hyperedge " << h << " repeat";
  }
  EXPECT_EQ(in.offsets[m], in.num_pins);
  EXPECT_EQ(in.node_offsets[0], 0u);
  for (std::uint32_t v = 0; v < n; ++v) {
    EXPECT_GT(transpose[v].size(), 0u) << "node " << v << " belongs to no hyperedge";
    ASSERT_EQ(in.degrees[v], transpose[v].size());
    std::vector<std::uint32_t> listed(in.node_hyperedges.begin() + in.node_offsets[v],
                                      in.node_hyperedges.begin() + in.node_offsets[v + 1]);
    ASSERT_EQ(listed, transpose[v]) << "node " << v;
  }
  for (std::uint32_t v = n; v < m; ++v) EXPECT_EQ(in.degrees[v], 0u);
  EXPECT_EQ(in.node_offsets[n], in.num_pins);
  // The baseline partition: every kept node in one of 64 parts within the size limit.
  ASSERT_GE(in.shuffled_partition.size(), n);
  // With fewer than 64 nodes some parts must stay empty, so the check that each part holds at
  // least one node could not pass.
  if (n >= 64) {
    std::vector<std::uint32_t> count(64);
    for (std::uint32_t v = 0; v < n; ++v) {
      ASSERT_LT(in.shuffled_partition[v], 64u);
      ++count[in.shuffled_partition[v]];
    }
    for (std::uint32_t c : count) {
      EXPECT_GE(c, 1u);
      EXPECT_LE(c, max_part_size(n));
    }
  }
  // The partition array may be longer than n, so only the entries of kept nodes go into the
  // recount.
  std::vector<std::uint32_t> part(in.shuffled_partition.begin(), in.shuffled_partition.begin() + n);
  EXPECT_EQ(in.baseline, kt::host_metric(in, part));
}

// The metric of dealing the nodes to 64 parts in turn, which ignores the hyperedges altogether and
// so serves as the yardstick for the baseline.
std::uint64_t round_robin_metric(const kt::Instance& in) {
  std::vector<std::uint32_t> rr(in.num_nodes);
  for (std::uint32_t v = 0; v < in.num_nodes; ++v) rr[v] = v % 64;
  return kt::host_metric(in, rr);
}

TEST(GenerationKernels, InstancesAreConsistentAcrossSizes) {
  // 1, 2 and 3 nodes cannot fill 64 parts, 64 just can, and 1025 is one more than a block of 1024
  // threads.
  for (std::uint32_t m : {1u, 2u, 3u, 64u, 100u, 1025u, 5000u}) {
    SCOPED_TRACE(m);
    const kt::Instance in = kt::generate(seed_of(3), m, kt::zero_seed_params());
    expect_consistent(in);
    if (m >= 1000) EXPECT_GT(in.removed, 0u) << "some nodes should belong to no hyperedge";
  }
}

TEST(GenerationKernels, BaselineIsFarBetterThanRoundRobin) {
  for (std::uint8_t s : {0, 1, 2}) {
    const kt::Instance in = kt::generate(seed_of(s), 10000, kt::zero_seed_params());
    expect_consistent(in);
    const std::uint64_t rr = round_robin_metric(in);
    // The baseline must cost at most half of round robin. It is widened first so that doubling it
    // cannot wrap in 32 bits.
    EXPECT_LE(2 * std::uint64_t(in.baseline), rr) << "baseline " << in.baseline << " round robin " << rr;
    RecordProperty("baseline_" + std::to_string(s), std::to_string(in.baseline) + "/" + std::to_string(rr));
  }
}

TEST(GenerationKernels, TheSeedParametersShapeTheHyperedges) {
  // The same seed with the parameters of the all-ff seed in place of those of the all-zero seed.
  std::vector<float> other(20, 0.0f);
  // The values are given as bit patterns and copied as they are, so no decimal rounding creeps in.
  // They fill the first eight of the 20 parameters; the other twelve stay 0.
  const std::uint32_t bits[8] = {0x41A00000, 0x41BDDF27, 0x41E77308, 0x41A57D52,
                                 0x41721906, 0x3E833586, 0x3C8DF70D, 0x3BF30087};
  for (int i = 0; i < 8; ++i) std::memcpy(&other[i], &bits[i], 4);
  const kt::Instance a = kt::generate(seed_of(8), 10000, kt::zero_seed_params());
  const kt::Instance b = kt::generate(seed_of(8), 10000, other);
  expect_consistent(b);
  // Equal sizes with different members show that the parameters change who joins a hyperedge but
  // not how many join.
  EXPECT_EQ(a.sizes, b.sizes) << "sizes come from the seed alone";
  EXPECT_NE(a.members, b.members);
  EXPECT_LE(2 * std::uint64_t(b.baseline), round_robin_metric(b));
}

TEST(GenerationKernels, ResultDoesNotDependOnBlockOrder) {
  // The two instances differ only in the last argument, the order of the blocks; a kernel whose
  // result hung on which block ran first would make some array differ.
  const kt::Instance a = kt::generate(seed_of(9), 3000, kt::zero_seed_params(), 0);
  const kt::Instance b = kt::generate(seed_of(9), 3000, kt::zero_seed_params(), 12345);
  EXPECT_EQ(a.members, b.members);
  EXPECT_EQ(a.node_hyperedges, b.node_hyperedges);
  EXPECT_EQ(a.shuffled_partition, b.shuffled_partition);
  EXPECT_EQ(a.baseline, b.baseline);
  // Another seed must give other members; otherwise the equalities above would also hold for a
  // generator that ignores its seed.
  const kt::Instance c = kt::generate(seed_of(10), 3000, kt::zero_seed_params());
  EXPECT_NE(a.members, c.members);
}

TEST(GenerationKernels, WeightsAndSizesFollowTruncatedPowerLaws) {
  const kt::Instance in = kt::generate(seed_of(4), 20000, kt::zero_seed_params());
  // These maps are ordered by key, so rbegin gives the largest value seen.
  std::map<std::uint32_t, std::uint32_t> weight_hist, size_hist;
  for (std::uint32_t w : in.weights) {
    ASSERT_GE(w, 1u);
    ASSERT_LE(w, 4966u);
    ++weight_hist[w];
  }
  for (std::uint32_t s : in.sizes) ++size_hist[s];
  // Falling frequencies: weight 1 most common, then 2; size 2 most common, then 3.
  EXPECT_GT(weight_hist[1], weight_hist[2]);
  EXPECT_GT(weight_hist[2], weight_hist[4]);
  EXPECT_GT(size_hist[2], size_hist[3]);
  EXPECT_GT(size_hist[3], size_hist[5]);
  // The lookups above may insert missing keys with a count of 0, but none larger than 5, so they
  // cannot fake a long tail.
  EXPECT_GT(weight_hist.rbegin()->first, 100u) << "a heavy tail";
  EXPECT_GT(size_hist.rbegin()->first, 30u) << "a heavy tail";
}

TEST(GenerationKernels, PowerLawBoundsAndExponentComeFromTheLaunch) {
  Bytes seed;
  seed.data.assign(32, 9);
  const std::uint32_t count = 4000;
  struct Case {
    const char* kernel;
    std::uint32_t lo, hi;
    float exponent;
  };
  // For each kernel the flatter exponent must come before the steeper one, because each mean is
  // compared with the one stored from the case before it.
  const Case cases[] = {
      {"generate_node_weights", 3, 10, -1.2864f},
      {"generate_node_weights", 3, 10, -4.0f},
      {"generate_hyperedge_sizes", 4, 9, -1.5608f},
      {"generate_hyperedge_sizes", 4, 9, -4.0f},
  };
  std::map<std::string, double> mean_by_kernel;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kernel) + " exponent " + std::to_string(c.exponent));
    Bytes out = Bytes::zeros<std::uint32_t>(count);
    const bool weights = std::string(c.kernel) == "generate_node_weights";
    // The weight kernel takes its bounds as floats, the size kernel as integers. The harness only
    // tells buffers from scalars, so a bound passed in the wrong form would reach the kernel as a
    // wrong bit pattern without an abort.
    std::vector<Arg> args = weights ? std::vector<Arg>{Arg::of(seed), Arg::u32(count), Arg::f32(float(c.lo)),
                                                       Arg::f32(float(c.hi)), Arg::f32(c.exponent), Arg::of(out)}
                                    : std::vector<Arg>{Arg::of(seed), Arg::u32(count), Arg::u32(c.lo), Arg::u32(c.hi),
                                                       Arg::f32(c.exponent), Arg::of(out)};
    // Four blocks of 1024 make 4096 threads, 96 more than there are outputs, so the launch also
    // covers threads with no entry of their own.
    ASSERT_FALSE(kt::run(c.kernel, 4, 1024, args).fault);
    std::map<std::uint32_t, std::uint32_t> hist;
    double sum = 0;
    for (std::uint32_t v : out.as<std::uint32_t>()) {
      ++hist[v];
      sum += v;
    }
    // The output starts as zeros, so an entry the kernel left unwritten would show up as 0, below
    // the lower bound, and fail here.
    EXPECT_EQ(hist.begin()->first, c.lo) << "the lower bound is reached, nothing below";
    EXPECT_EQ(hist.rbegin()->first, c.hi) << "the upper bound is reached, nothing above";
    EXPECT_GT(hist[c.lo], hist[c.lo + 1]);
    // A steeper exponent gives a smaller mean.
    auto seen = mean_by_kernel.find(c.kernel);
    if (seen != mean_by_kernel.end()) EXPECT_LT(sum / count, seen->second);
    mean_by_kernel[c.kernel] = sum / count;
  }
}

TEST(GenerationKernels, HeavierNodesSitInMoreHyperedges) {
  const std::uint32_t m = 20000;
  const kt::Instance in = kt::generate(seed_of(5), m, kt::zero_seed_params());
  // Mean hyperedge count per node, by weight class: light (1), medium (2..7), heavy (8 and more).
  double sum[3] = {}, count[3] = {};
  for (std::uint32_t v = 0; v < m; ++v) {
    const int c = in.weights[v] == 1 ? 0 : in.weights[v] < 8 ? 1 : 2;
    sum[c] += in.gen_degrees[v];
    ++count[c];
  }
  // An empty weight class would make its mean 0 divided by 0, so the test stops before comparing.
  for (double c : count) ASSERT_GT(c, 0);
  EXPECT_LT(sum[0] / count[0], sum[1] / count[1]);
  EXPECT_LT(1.5 * (sum[1] / count[1]), sum[2] / count[2]);
  // Nodes that were dropped are exactly those in no hyperedge.
  for (std::uint32_t v = 0; v < m; ++v)
    EXPECT_EQ(in.gen_partition[v] == nembra_kernels::kNoPart, in.gen_degrees[v] == 0) << v;
}

TEST(GenerationKernels, HyperedgesNeverExceedTheNodeCount) {
  Bytes seed;
  seed.data.assign(32, 1);
  // With n = 1 the upper bound lies below the lower bound of 2 passed in the launch; the upper one
  // must win.
  for (std::uint32_t n : {1u, 2u, 5u}) {
    Bytes sizes = Bytes::zeros<std::uint32_t>(50);
    std::uint32_t neg = 0xBFC7C84C;
    float e;
    std::memcpy(&e, &neg, 4);
    ASSERT_FALSE(kt::run("generate_hyperedge_sizes", 1, 1024,
                         {Arg::of(seed), Arg::u32(50), Arg::u32(2), Arg::u32(n), Arg::f32(e), Arg::of(sizes)})
                     .fault);
    for (std::uint32_t s : sizes.as<std::uint32_t>()) EXPECT_LE(s, n);
  }
}

// ---- judge kernels ------------------------------------------------------------------------------

struct MetricCase {
  const char* name;
  // Hyperedge h has the members from offsets[h] up to offsets[h + 1], so offsets has one entry
  // more than there are hyperedges; partition holds one part per node.
  std::vector<std::uint32_t> offsets, members, partition;
  std::uint32_t expected;
};

TEST(JudgeKernels, ConnectivityMetric) {
  // Each hyperedge adds its number of distinct parts minus one. Parts 7, 3, 7, 3, 9 are three
  // distinct ones and give 2. An empty hyperedge must add 0, since 0 minus 1 would wrap in
  // unsigned arithmetic.
  const MetricCase cases[] = {
      {"one part", {0, 3}, {0, 1, 2}, {5, 5, 5}, 0},
      {"each node its own part", {0, 3}, {0, 1, 2}, {0, 1, 2}, 2},
      {"part indices far above 64", {0, 2, 4}, {0, 1, 1, 2}, {70000, 4000000000u, 4000000000u}, 1},
      {"empty and single hyperedges", {0, 0, 1, 3}, {0, 1, 2}, {0, 1, 1}, 0},
      {"repeated parts", {0, 5}, {0, 1, 2, 3, 4}, {7, 3, 7, 3, 9}, 2},
  };
  for (const MetricCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An Arg keeps only a pointer to its Bytes, so the buffers need names and must outlive the
    // launch; the metric is read back from the same object.
    Bytes off = Bytes::of(c.offsets), mem = Bytes::of(c.members), part = Bytes::of(c.partition);
    Bytes metric = Bytes::zeros<std::uint32_t>(1);
    const std::uint32_t m = static_cast<std::uint32_t>(c.offsets.size() - 1);
    ASSERT_FALSE(kt::run("calc_connectivity_metric", 1, 1024,
                         {Arg::u32(m), Arg::of(off), Arg::of(mem), Arg::of(part), Arg::of(metric)})
                     .fault);
    EXPECT_EQ(metric.as<std::uint32_t>()[0], c.expected);
  }
}

TEST(JudgeKernels, MetricCoversHyperedgesBeyondTheThreadsAndSaturates) {
  // 3000 hyperedges of two nodes in different parts, launched with one block of 1024 threads.
  const std::uint32_t m = 3000;
  std::vector<std::uint32_t> offsets(m + 1), members(2 * m), partition(2 * m);
  for (std::uint32_t h = 0; h <= m; ++h) offsets[h] = 2 * h;
  // Hyperedge h holds nodes 2h and 2h + 1, in parts 0 and 1, and so adds exactly 1. The total is
  // 3000 only if the 1024 threads also take the hyperedges past their own number.
  for (std::uint32_t i = 0; i < 2 * m; ++i) members[i] = i, partition[i] = i % 2;
  Bytes off = Bytes::of(offsets), mem = Bytes::of(members), part = Bytes::of(partition);
  Bytes metric = Bytes::zeros<std::uint32_t>(1);
  ASSERT_FALSE(kt::run("calc_connectivity_metric", 1, 1024,
                       {Arg::u32(m), Arg::of(off), Arg::of(mem), Arg::of(part), Arg::of(metric)})
                   .fault);
  EXPECT_EQ(metric.as<std::uint32_t>()[0], m);
  // A cell already near the top stops at the largest value instead of wrapping.
  metric = Bytes::of(std::vector<std::uint32_t>{0xFFFFFF00u});
  ASSERT_FALSE(kt::run("calc_connectivity_metric", 3, 1024,
                       {Arg::u32(m), Arg::of(off), Arg::of(mem), Arg::of(part), Arg::of(metric)})
                   .fault);
  EXPECT_EQ(metric.as<std::uint32_t>()[0], 0xFFFFFFFFu);
}

TEST(JudgeKernels, ValidateAndCountCoverNodesBeyondTheThreads) {
  const std::uint32_t n = 5000;  // one block of 1024 threads
  std::vector<std::uint32_t> partition(n);
  for (std::uint32_t v = 0; v < n; ++v) partition[v] = v % 64;
  Bytes part = Bytes::of(partition), flag = Bytes::zeros<std::uint32_t>(1);
  ASSERT_FALSE(kt::run("validate_partition", 1, 1024, {Arg::u32(n), Arg::u32(64), Arg::of(part), Arg::of(flag)}).fault);
  EXPECT_EQ(flag.as<std::uint32_t>()[0], 0u);
  Bytes counts = Bytes::zeros<std::uint32_t>(64);
  ASSERT_FALSE(kt::run("count_nodes_in_part", 1, 1024, {Arg::u32(n), Arg::u32(64), Arg::of(part), Arg::of(counts)}).fault);
  // 5000 is 78 times 64 plus 8, so parts 0 to 7 hold 79 nodes and the others 78.
  for (std::uint32_t p = 0; p < 64; ++p) EXPECT_EQ(counts.as<std::uint32_t>()[p], n / 64 + (p < n % 64 ? 1 : 0));

  // 64 is the first index out of range.
  partition[4700] = 64;  // beyond the launched threads
  part = Bytes::of(partition);
  // The flag is still 0 from the valid run, so a nonzero value can only come from this one.
  ASSERT_FALSE(kt::run("validate_partition", 1, 1024, {Arg::u32(n), Arg::u32(64), Arg::of(part), Arg::of(flag)}).fault);
  EXPECT_NE(flag.as<std::uint32_t>()[0], 0u);
  counts = Bytes::zeros<std::uint32_t>(64);
  // The counts buffer has exactly 64 entries, so the kernel has to skip index 64; writing it would
  // land outside the buffer and fault the launch.
  ASSERT_FALSE(kt::run("count_nodes_in_part", 1, 1024, {Arg::u32(n), Arg::u32(64), Arg::of(part), Arg::of(counts)}).fault);
  const std::uint32_t p = 4700 % 64;
  // Node 4700 had been in part 28, which held 78 nodes and now must show 77.
  EXPECT_EQ(counts.as<std::uint32_t>()[p], n / 64 + (p < n % 64 ? 1 : 0) - 1) << "an index out of range is not counted";
}

TEST(JudgeKernels, AccessOutsideABufferFaultsTheLaunch) {
  // A member names node 9 of a 3-entry partition.
  Bytes off = Bytes::of(std::vector<std::uint32_t>{0, 2}), mem = Bytes::of(std::vector<std::uint32_t>{0, 9});
  // Reading entry 9 of three must raise the launch's fault flag, which the harness returns, rather
  // than end the test process.
  Bytes part = Bytes::of(std::vector<std::uint32_t>{0, 1, 2}), metric = Bytes::zeros<std::uint32_t>(1);
  EXPECT_TRUE(kt::run("calc_connectivity_metric", 1, 1024,
                      {Arg::u32(1), Arg::of(off), Arg::of(mem), Arg::of(part), Arg::of(metric)})
                  .fault);
}

// ---- the joined table ----------------------------------------------------------------------------

TEST(KernelTable, HoldsEverySolverKernelOfTheContractListOnceWithItsParameterKinds) {
  using nembra_kernels::Param;
  // The list's argument kinds as the launch's parameter kinds.
  constexpr Param U32 = Param::U32, I32 = Param::U32, BufU32 = Param::Buf, BufI32 = Param::Buf, BufU64 = Param::Buf;
  // Signed and unsigned scalars map to one kind and all buffers to another, so a mismatch in
  // signedness or element type goes unnoticed here.
  struct Expected {
    const char* name;
    std::vector<Param> params;
  };
  // The included list expands through these macros into initializers: a kernel line opens an entry
  // with its name as a string, each argument line adds one kind, and the end line closes the
  // entry.
  const std::vector<Expected> contract = {
#define NEMBRA_SOLVER_KERNEL(name) {#name, {
#define NEMBRA_SOLVER_ARG(kind, argument) kind,
#define NEMBRA_SOLVER_KERNEL_END(name) }},
#include "nembra_algorithms/hypergraph/corvale_opt_v2/kernels.def"
  };
  const nembra_kernels::KernelTable* table = nembra_kernels_table();
  // The version is settled first, since the entries read below have the expected layout only if it
  // matches.
  ASSERT_EQ(table->abi_version, nembra_kernels::kAbiVersion);
  std::set<std::string> names;
  for (std::uint32_t i = 0; i < table->count; ++i)
    EXPECT_TRUE(names.insert(table->kernels[i].name).second) << table->kernels[i].name << " is in the table twice";
  // This looks up each listed kernel in the table but not the reverse, so further kernels in the
  // table are no failure.
  for (const Expected& e : contract) {
    SCOPED_TRACE(e.name);
    const nembra_kernels::KernelDesc* k = nembra_kernels::find_kernel(e.name);
    ASSERT_NE(k, nullptr) << "missing from the table";
    EXPECT_EQ(std::vector<Param>(k->params, k->params + k->num_params), e.params);
  }
}

// ---- metering ----------------------------------------------------------------------------------

TEST(FinalizeKernel, ChargesEachLaunchAndTheGivenFuelAgainstTheBudget) {
  nembra_kernels::ModuleState state{};
  state.fuel_budget = 10;
  // Runs one launch with fresh buffers and returns the spent flag. Only state carries over between
  // calls, so the fuel adds up there: each step charges 1 for the launch plus the given amount.
  auto step = [&](std::uint64_t given) {
    Bytes used = Bytes::of(std::vector<std::uint64_t>{given});
    Bytes total = Bytes::zeros<std::uint64_t>(1), spent = Bytes::zeros<std::uint64_t>(1);
    EXPECT_FALSE(kt::run("finalize_kernel", 1, 1, {Arg::of(used), Arg::of(total), Arg::of(spent)}, &state).fault);
    EXPECT_EQ(used.as<std::uint64_t>()[0], 0u) << "the given fuel is drained";
    return spent.as<std::uint64_t>()[0];
  };
  EXPECT_EQ(step(0), 0u);  // 1 of 10
  EXPECT_EQ(step(8), 0u);  // 10 of 10: exactly the budget still passes
  EXPECT_EQ(state.fuel_spent.load(), 10u);
  EXPECT_NE(step(0), 0u);  // 11 of 10
  EXPECT_NE(step(0), 0u) << "stays spent";
  // A huge given amount saturates instead of wrapping round to a small total.
  state.fuel_spent.store(0);
  // The budget is one below the largest 64-bit value, so that a saturated total still exceeds it;
  // with the largest value itself no total could.
  state.fuel_budget = ~0ull - 1;
  EXPECT_EQ(step(~0ull - 5), 0u);
  // The total stands at the maximum minus 4. Adding the maximum plus 1 with wrapping would change
  // nothing and pass the budget check; saturating reaches the maximum and fails it.
  EXPECT_NE(step(~0ull), 0u);
}

}  // namespace
