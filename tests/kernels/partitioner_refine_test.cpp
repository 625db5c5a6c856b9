// Refinement that rates in parallel: label propagation and localized FM report exactly the
// reduction a recount sees, keep the part limits, leave the move cache true and give the same
// partition however their work is spread; refine with and without propagation does the same;
// small levels keep moves of zero gain; and the partition state's recount finds a state that is
// out of step with the partition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "partitioner.h"
#include "partitioner_state.h"
#include "task_runners.h"

namespace {

namespace pt = nembra_kernels::partitioner;

// Hyperedges of nearby nodes (members within span of a random centre), so that a partition has
// neighbourhoods to gather; some repeat the previous hyperedge, some have one member.
pt::Hypergraph local_hypergraph(std::mt19937& rng, std::uint32_t n, std::uint32_t m, std::uint32_t span,
                                std::uint32_t max_node_weight) {
  pt::Hypergraph h;
  h.num_nodes = n;
  for (std::uint32_t v = 0; v < n; ++v) h.node_weight.push_back(1 + rng() % max_node_weight);
  h.edge_offsets.push_back(0);
  std::vector<std::uint32_t> members;
  for (std::uint32_t e = 0; e < m; ++e) {
    if (e > 0 && rng() % 10 == 0) {
      members.assign(h.pins.begin() + h.edge_offsets[e - 1], h.pins.end());
    } else {
      const std::uint32_t centre = rng() % n, size = 1 + rng() % 9;
      members.clear();
      while (members.size() < size) {
        const std::uint32_t v = (centre + rng() % span) % n;
        if (std::find(members.begin(), members.end(), v) == members.end()) members.push_back(v);
      }
    }
    h.pins.insert(h.pins.end(), members.begin(), members.end());
    h.edge_offsets.push_back(static_cast<std::uint32_t>(h.pins.size()));
    h.edge_weight.push_back(1 + rng() % 3);
  }
  h.finish_edges();
  return h;
}

// Nodes dealt to the parts in turn; the limit is slack over the average part, and at least the
// heaviest part dealt.
struct Dealt {
  std::vector<std::uint32_t> part;
  std::vector<std::uint64_t> limits;
};
Dealt deal(const pt::Hypergraph& h, std::uint32_t k, double slack) {
  Dealt d;
  d.part.resize(h.num_nodes);
  std::vector<std::uint64_t> weight(k, 0);
  for (std::uint32_t v = 0; v < h.num_nodes; ++v) {
    d.part[v] = v % k;
    weight[v % k] += h.node_weight[v];
  }
  const std::uint64_t limit = std::max(static_cast<std::uint64_t>(double(h.total_weight) / k * slack),
                                       *std::max_element(weight.begin(), weight.end()));
  d.limits.assign(k, limit);
  return d;
}

using task_runners::kReversed;
using task_runners::kThreaded;

void expect_within(const pt::Hypergraph& h, std::uint32_t k, const std::vector<std::uint32_t>& part,
                   const std::vector<std::uint64_t>& limits) {
  std::vector<std::uint64_t> weight;
  std::vector<std::uint32_t> count;
  pt::part_sizes(h, k, part, weight, count);
  for (std::uint32_t p = 0; p < k; ++p) {
    EXPECT_LE(weight[p], limits[p]) << "part " << p;
    EXPECT_GT(count[p], 0u) << "part " << p;
  }
}

struct Case {
  std::uint32_t n, m, span, k, max_node_weight;
  double slack;
};

// Runs refine_state (on a state with its cache on, returning the reduction it reports) from dealt
// partitions with several runs of ratings (more than 4,096 nodes), part words (k <= 64) and slot
// lists (k > 64), loose and tight limits, on each task runner: the reduction is exactly what a
// recount sees, the limits hold, the cache is true and the partition is the same on every runner.
template <class Refine>
void expect_exact_within_the_limits_the_same_on_any_threads(std::uint32_t seed, Refine refine_state) {
  std::mt19937 rng(seed);
  for (const Case& c : {Case{9000, 12000, 40, 8, 1, 1.03}, Case{9000, 9000, 60, 80, 3, 1.05},
                        Case{6000, 8000, 30, 64, 2, 1.0}}) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " k=" << c.k);
    const pt::Hypergraph h = local_hypergraph(rng, c.n, c.m, c.span, c.max_node_weight);
    const Dealt start = deal(h, c.k, c.slack);
    const std::uint64_t before = pt::connectivity_metric(h, start.part);
    std::vector<std::uint32_t> first;
    for (const nembra_kernels::Tasks& tasks : {nembra_kernels::Tasks{}, kThreaded, kReversed}) {
      std::vector<std::uint32_t> part = start.part;
      pt::PartitionState s(h, c.k, part, true, tasks);
      const std::int64_t gained = refine_state(h, s, start.limits, tasks);
      EXPECT_GT(gained, 0);
      EXPECT_EQ(std::int64_t(before) - std::int64_t(pt::connectivity_metric(h, part)), gained);
      expect_within(h, c.k, part, start.limits);
      EXPECT_TRUE(s.consistent());
      // Every cached move that holds is what a new rating gives: FM starts from these.
      for (std::uint32_t v = 0; v < h.num_nodes; ++v) {
        if (!s.cached_holds(v, start.limits)) continue;
        const pt::Move now = s.best_move(v, start.limits, false);
        ASSERT_EQ(s.cached(v).valid(), now.valid()) << "node " << v;
        if (now.valid()) ASSERT_EQ(s.cached(v).gain, now.gain) << "node " << v;
      }
      if (first.empty()) first = part;
      else EXPECT_EQ(part, first);
    }
  }
}

TEST(PartitionerPropagation, ExactReductionWithinTheLimitsTheSameOnAnyThreads) {
  expect_exact_within_the_limits_the_same_on_any_threads(
      17, [](const pt::Hypergraph& h, pt::PartitionState& s, const std::vector<std::uint64_t>& limits,
             const nembra_kernels::Tasks& tasks) { return pt::propagate(h, s, limits, 8, tasks); });
}

// Localized FM's searches see only their own moves and the pass applies their sequences with
// exact gains; a second pass starts from the cache the first left.
TEST(PartitionerLocalFm, ExactReductionWithinTheLimitsTheSameOnAnyThreads) {
  expect_exact_within_the_limits_the_same_on_any_threads(
      29, [](const pt::Hypergraph& h, pt::PartitionState& s, const std::vector<std::uint64_t>& limits,
             const nembra_kernels::Tasks& tasks) {
        const std::int64_t first = pt::local_fm_pass(h, s, limits, tasks);
        const std::int64_t second = pt::local_fm_pass(h, s, limits, tasks);
        EXPECT_GT(first, 0);
        EXPECT_GE(second, 0);
        return first + second;
      });
}

// refine on a hypergraph with too few pins for propagation (localized FM alone, its searches
// spread over tasks) and on one with enough for refine to start from it: exact, within the
// limits, and the same partition on every task runner.
TEST(PartitionerRefine, ExactAndTheSameOnAnyThreadsWithAndWithoutPropagation) {
  std::mt19937 rng(3);
  struct Size {
    std::uint32_t n, m, k;
    bool propagates;
  };
  for (const Size& c : {Size{6000, 8000, 16, false}, Size{40000, 50000, 16, true}}) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n);
    const pt::Hypergraph h = local_hypergraph(rng, c.n, c.m, 50, 2);
    ASSERT_EQ(h.pins.size() >= pt::settings::kPropagatePins, c.propagates);
    ASSERT_GE(h.pins.size(), pt::settings::kTaskPins);
    const Dealt start = deal(h, c.k, 1.03);
    const std::uint64_t before = pt::connectivity_metric(h, start.part);
    std::vector<std::uint32_t> serial = start.part;
    const std::int64_t gained = pt::refine(h, c.k, start.limits, serial, 4);
    EXPECT_GT(gained, 0);
    EXPECT_EQ(std::int64_t(before) - std::int64_t(pt::connectivity_metric(h, serial)), gained);
    expect_within(h, c.k, serial, start.limits);
    for (const nembra_kernels::Tasks& tasks : {kThreaded, kReversed}) {
      std::vector<std::uint32_t> part = start.part;
      EXPECT_EQ(pt::refine(h, c.k, start.limits, part, 4, tasks), gained);
      EXPECT_EQ(part, serial);
    }
  }
}

// On a small hypergraph a pass keeps a search's moves of zero gain: a path a - b - c - d with a, b
// in part 0 and c, d in part 1, plus a heavy pair holding each side's end (a with x, d with y), so
// that moving b or c only shifts the cut (gain 0) and nothing gains. The pass reports 0, the
// metric stays, and the moves across that plateau stay made.
TEST(PartitionerLocalFm, SmallLevelsKeepMovesOfZeroGain) {
  pt::Hypergraph h;
  h.num_nodes = 6;  // a b c d x y
  h.node_weight.assign(6, 1);
  h.edge_offsets.push_back(0);
  auto edge = [&](std::initializer_list<std::uint32_t> pins, std::uint32_t weight) {
    h.pins.insert(h.pins.end(), pins);
    h.edge_offsets.push_back(static_cast<std::uint32_t>(h.pins.size()));
    h.edge_weight.push_back(weight);
  };
  edge({0, 1}, 1);
  edge({1, 2}, 1);
  edge({2, 3}, 1);
  edge({0, 4}, 5);
  edge({3, 5}, 5);
  h.finish_edges();
  ASSERT_LT(h.pins.size(), pt::settings::kLocalPlateauPins);
  std::vector<std::uint32_t> part = {0, 0, 1, 1, 0, 1};
  const std::vector<std::uint32_t> start = part;
  const std::vector<std::uint64_t> limits(2, 4);
  pt::PartitionState s(h, 2, part, true);
  EXPECT_EQ(pt::local_fm_pass(h, s, limits), 0);
  EXPECT_EQ(pt::connectivity_metric(h, part), 1u);
  EXPECT_NE(part, start);
  EXPECT_TRUE(s.consistent());
}

// The recount agrees with a state kept by its own moves, and not with one whose partition changed
// behind its back: a node moved (part weights and counts differ) or two nodes of equal weight
// swapped (only the hyperedges' member counts differ).
TEST(PartitionerState, RecountFindsAStateOutOfStepWithThePartition) {
  std::mt19937 rng(8);
  for (std::uint32_t k : {8u, 80u}) {
    SCOPED_TRACE(testing::Message() << "k=" << k);
    const pt::Hypergraph h = local_hypergraph(rng, 2000, 2500, 20, 1);
    std::vector<std::uint32_t> part = deal(h, k, 2.0).part;
    pt::PartitionState s(h, k, part, true);
    for (int step = 0; step < 500; ++step) {
      const std::uint32_t u = rng() % h.num_nodes;
      s.move(u, (part[u] + 1 + rng() % (k - 1)) % k);
    }
    EXPECT_TRUE(s.consistent());
    std::uint32_t u = rng() % h.num_nodes, v = u;
    while (part[v] == part[u]) v = rng() % h.num_nodes;
    const std::uint32_t pu = part[u], pv = part[v];
    part[u] = pv;
    EXPECT_FALSE(s.consistent()) << "a node moved behind its back";
    part[v] = pu;
    EXPECT_FALSE(s.consistent()) << "two nodes swapped behind its back";
#ifdef NEMBRA_PARTITION_CHECKS
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(s.check(), "out of step");
#endif
    part[u] = pu;
    part[v] = pv;
    EXPECT_TRUE(s.consistent());
    s.check();
  }
}

}  // namespace
