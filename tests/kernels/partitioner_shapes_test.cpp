// The partitioner on the shapes real files bring and generated instances do not: nodes in no
// hyperedge, hyperedges of one pin, repeated hyperedges, a few hyperedges holding most pins, and a
// node in nearly every hyperedge. Each shape is laid over planted groups of nodes tied by small
// hyperedges, so a good partition is known. Every stage must stay valid on it (every node in a
// part below k, every part within its limit and holding a node), report the exact reduction it
// made, and give the same result on any task runner.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nembra_kernels/solver.h"
#include "oracles.h"
#include "partitioner.h"

namespace {

namespace pt = nembra_kernels::partitioner;
namespace solver = nembra_kernels::solver;

void run_threaded(void*, std::uint64_t count, void* ctx, void (*body)(void*, std::uint64_t)) {
  std::vector<std::thread> threads;
  for (std::uint64_t i = 0; i < count; ++i) threads.emplace_back(body, ctx, i);
  for (std::thread& t : threads) t.join();
}
const nembra_kernels::Tasks kThreaded{nullptr, run_threaded};

std::uint64_t metric(const pt::Hypergraph& h, const std::vector<std::uint32_t>& part) {
  return kt::connectivity_metric(h.num_hyperedges, h.edge_offsets, h.pins, part, &h.edge_weight);
}

// Nodes 0 .. grouped - 1 fall into k planted groups (node v in group v % k), each tied by random
// small hyperedges inside it; the nodes from grouped on are free for the shape to use.
struct Fixture {
  std::string name;
  std::uint32_t k = 0;
  pt::Hypergraph h;
  std::vector<std::uint32_t> planted;  // per node: its group (free nodes spread over the groups)
};

struct Builder {
  pt::Hypergraph h;
  explicit Builder(std::uint32_t n) {
    h.num_nodes = n;
    h.node_weight.assign(n, 1);
    h.edge_offsets.push_back(0);
  }
  void add(const std::vector<std::uint32_t>& pins, std::uint32_t weight = 1) {
    h.pins.insert(h.pins.end(), pins.begin(), pins.end());
    h.edge_offsets.push_back(static_cast<std::uint32_t>(h.pins.size()));
    h.edge_weight.push_back(weight);
  }
};

enum class Shape { kIsolated, kSinglePins, kRepeated, kHugeEdges, kHub, kAllAtOnce };

Fixture fixture(Shape shape, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const std::uint32_t k = 8, grouped = 480;
  const bool all = shape == Shape::kAllAtOnce;
  // Nodes in no hyperedge of two pins or more come on top of the grouped ones.
  const std::uint32_t n = grouped + (shape == Shape::kIsolated || all ? 240 : 0);
  Builder b(n);
  auto member = [&](std::uint32_t group) { return group + k * static_cast<std::uint32_t>(rng() % (grouped / k)); };
  std::vector<std::vector<std::uint32_t>> small;
  for (std::uint32_t e = 0; e < 3 * grouped; ++e) {
    // One in sixteen also reaches into the next group, so the planted groups are cut too.
    const std::uint32_t group = e % k, size = 2 + rng() % 4, crossing = e % 16 == 0 ? 1 : 0;
    std::vector<std::uint32_t> pins;
    while (pins.size() < size) {
      const std::uint32_t v = member((group + (pins.size() == 0 ? crossing : 0)) % k);
      if (std::find(pins.begin(), pins.end(), v) == pins.end()) pins.push_back(v);
    }
    small.push_back(pins);
  }
  for (const auto& pins : small) {
    b.add(pins, 1 + rng() % 3);
    if (shape == Shape::kRepeated || all)  // every small hyperedge two to six times over
      for (std::uint32_t r = rng() % 5 + 1; r > 0; --r) b.add(pins, 1 + rng() % 3);
  }
  std::vector<std::uint32_t> everyone(n);
  std::iota(everyone.begin(), everyone.end(), 0u);
  if (shape == Shape::kSinglePins || all)
    for (std::uint32_t v = 0; v < grouped; ++v) b.add({v}, 1 + rng() % 5);
  // Every other node on top of the grouped ones is in a one-pin hyperedge and no other.
  for (std::uint32_t v = grouped + 1; v < n; v += 2) b.add({v}, 2);
  if (shape == Shape::kHugeEdges || all) {
    // Three hyperedges hold most of the pins, each over 90% of the nodes, one repeated.
    for (std::uint32_t e = 0; e < 3; ++e) {
      std::shuffle(everyone.begin(), everyone.end(), rng);
      std::vector<std::uint32_t> pins(everyone.begin(), everyone.begin() + n * 9 / 10);
      b.add(pins);
      if (e == 0) b.add(pins);
    }
  }
  if (shape == Shape::kHub || all) {
    // Node 0 joins every group, in three hyperedges with every other node (more hyperedges than
    // FM re-rates a node in after each neighbour's move).
    for (std::uint32_t v = 1; v < grouped; ++v) {
      const std::uint32_t w = v + 1 < grouped ? v + 1 : 1;
      b.add({0, v});
      b.add({0, v});
      b.add({0, v, w});
    }
  }
  b.h.finish_edges();
  Fixture f;
  const char* names[] = {"isolated nodes", "one-pin hyperedges", "repeated hyperedges", "huge hyperedges", "hub node",
                         "all at once"};
  f.name = names[static_cast<int>(shape)];
  f.k = k;
  f.h = std::move(b.h);
  f.planted.resize(n);
  for (std::uint32_t v = 0; v < n; ++v) f.planted[v] = v % k;
  return f;
}

const Shape kShapes[] = {Shape::kIsolated, Shape::kSinglePins, Shape::kRepeated,
                         Shape::kHugeEdges, Shape::kHub,       Shape::kAllAtOnce};

void expect_valid(const Fixture& f, const std::vector<std::uint32_t>& part, std::uint64_t limit) {
  ASSERT_EQ(part.size(), f.h.num_nodes);
  std::vector<std::uint64_t> weight(f.k, 0);
  for (std::uint32_t v = 0; v < f.h.num_nodes; ++v) {
    ASSERT_LT(part[v], f.k) << "node " << v;
    weight[part[v]] += f.h.node_weight[v];
  }
  EXPECT_TRUE(kt::parts_within(weight, 1, limit));
}

// A partition that ignores the planted groups: node v in part (v * 7 + 3) % k.
std::vector<std::uint32_t> scrambled(const Fixture& f) {
  std::vector<std::uint32_t> part(f.h.num_nodes);
  for (std::uint32_t v = 0; v < f.h.num_nodes; ++v) part[v] = (v * 7 + 3) % f.k;
  return part;
}

}  // namespace

TEST(PartitionerShapes, WholePartitionIsValidNearThePlantedOneAndRepeats) {
  for (const Shape shape : kShapes) {
    const Fixture f = fixture(shape, 41);
    SCOPED_TRACE(f.name);
    const std::uint32_t limit = solver::initial_part_limit(f.h.num_nodes, f.k);
    const std::vector<std::uint32_t> part = pt::partition(f.h, f.k, limit, 5);
    expect_valid(f, part, limit);
    // The planted groups are balanced, so they are a partition within the limit; a partitioner
    // that a shape derails lands far above them (a random partition costs several times more).
    const std::uint64_t planted = metric(f.h, f.planted), got = metric(f.h, part);
    EXPECT_LE(got, planted + planted / 4) << "planted " << planted;
    EXPECT_EQ(pt::partition(f.h, f.k, limit, 5, kThreaded), part);
  }
}

TEST(PartitionerShapes, EachStageKeepsTheLimitsAndReportsTheExactReduction) {
  for (const Shape shape : kShapes) {
    const Fixture f = fixture(shape, 42);
    SCOPED_TRACE(f.name);
    // A tenth over the average part, so that single FM moves have room.
    const std::uint64_t limit = f.h.total_weight / f.k * 11 / 10 + 1;
    const std::vector<std::uint64_t> limits(f.k, limit);
    // Rebalancing from a partition with one part over its limit and one empty.
    std::vector<std::uint32_t> part = scrambled(f);
    for (std::uint32_t v = 0; v < f.h.num_nodes; ++v)
      if (part[v] == 1 || (part[v] == 2 && v % 3 == 0)) part[v] = 0;
    ASSERT_TRUE(pt::rebalance(f.h, f.k, limits, part));
    expect_valid(f, part, limit);
    struct Stage {
      const char* name;
      std::int64_t (*run)(const pt::Hypergraph&, std::uint32_t, const std::vector<std::uint64_t>&,
                          std::vector<std::uint32_t>&, std::uint32_t, const nembra_kernels::Tasks&);
    };
    const Stage stages[] = {
        {"fm", pt::refine},
        {"flows", pt::refine_flows},
        {"flows with wide regions",
         [](const pt::Hypergraph& h, std::uint32_t k, const std::vector<std::uint64_t>& limits,
            std::vector<std::uint32_t>& part, std::uint32_t rounds, const nembra_kernels::Tasks& tasks) {
           return pt::refine_flows(h, k, limits, part, rounds, tasks, 64);
         }}};
    for (const Stage& stage : stages) {
      SCOPED_TRACE(stage.name);
      const std::uint64_t before = metric(f.h, part);
      std::vector<std::uint32_t> refined = part;
      const std::int64_t gained = stage.run(f.h, f.k, limits, refined, 4, {});
      EXPECT_EQ(std::int64_t(before) - std::int64_t(metric(f.h, refined)), gained);
      if (stage.run == pt::refine) EXPECT_GT(gained, 0);  // the scrambled partition leaves FM much to do
      expect_valid(f, refined, limit);
      std::vector<std::uint32_t> again = part;
      EXPECT_EQ(stage.run(f.h, f.k, limits, again, 4, kThreaded), gained);
      EXPECT_EQ(again, refined);
      part = refined;
    }
  }
}

TEST(PartitionerShapes, HypergraphWithoutHyperedgesIsSplitEvenly) {
  // Nothing ties any node: every partition costs nothing, and only the limits decide.
  pt::Hypergraph h;
  h.num_nodes = 100;
  h.node_weight.assign(100, 1);
  h.edge_offsets.push_back(0);
  h.finish_edges();
  const std::uint32_t k = 8, limit = solver::initial_part_limit(100, k);
  const std::vector<std::uint32_t> part = pt::partition(h, k, limit, 5);
  Fixture f;
  f.k = k;
  f.h = h;
  expect_valid(f, part, limit);
}

TEST(PartitionerShapes, ChainBesideFreeNodesFillsFewPartsAndLeavesTheRestToThem) {
  // 300 nodes in a chain and 300 in no hyperedge: the chain fits in half the parts, cut 3 times,
  // the free nodes filling the other half. Spreading the chain over all 8 parts cuts it 7 times.
  Builder b(600);
  for (std::uint32_t v = 0; v + 1 < 300; ++v) b.add({v, v + 1});
  b.h.finish_edges();
  Fixture f;
  f.k = 8;
  f.h = std::move(b.h);
  const std::uint32_t limit = solver::initial_part_limit(600, f.k);
  const std::vector<std::uint32_t> part = pt::partition(f.h, f.k, limit, 5);
  expect_valid(f, part, limit);
  EXPECT_LE(metric(f.h, part), 4u);
}
