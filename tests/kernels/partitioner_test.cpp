// The multilevel partitioner behind compute_node_preferences: contraction keeps the metric of
// every projected partition, FM refinement reports exactly the reduction a brute-force metric
// sees and stays within the part limits, rebalancing reaches the limits at the least cost found,
// flow refinement does the same and moves groups that FM cannot, and the whole partition respects
// the limit and repeats itself exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "nembra_kernels/solver.h"
#include "oracles.h"
#include "partitioner.h"
#include "partitioner_heap.h"
#include "partitioner_state.h"
#include "task_runners.h"

namespace {

namespace pt = nembra_kernels::partitioner;
namespace solver = nembra_kernels::solver;

// A random weighted hypergraph: some hyperedges repeat others (parallel), some have one member.
pt::Hypergraph random_hypergraph(std::mt19937& rng, std::uint32_t n, std::uint32_t m, std::uint32_t max_size,
                                 std::uint32_t max_node_weight = 1) {
  pt::Hypergraph h;
  h.num_nodes = n;
  for (std::uint32_t v = 0; v < n; ++v) h.node_weight.push_back(1 + rng() % max_node_weight);
  h.edge_offsets.push_back(0);
  std::vector<std::uint32_t> all(n);
  std::iota(all.begin(), all.end(), 0u);
  for (std::uint32_t e = 0; e < m; ++e) {
    if (e > 0 && rng() % 8 == 0) {  // a parallel copy of the previous hyperedge
      const std::uint32_t b = h.edge_offsets[e - 1], end = h.edge_offsets[e];
      for (std::uint32_t i = b; i < end; ++i) h.pins.push_back(h.pins[i]);
    } else {
      const std::uint32_t size = 1 + rng() % std::min(max_size, n);
      std::shuffle(all.begin(), all.end(), rng);
      h.pins.insert(h.pins.end(), all.begin(), all.begin() + size);
    }
    h.edge_offsets.push_back(static_cast<std::uint32_t>(h.pins.size()));
    h.edge_weight.push_back(1 + rng() % 3);
  }
  h.finish_edges();
  return h;
}

// Appends a hyperedge of weight 1 with members a and b.
void add_pair(pt::Hypergraph& h, std::uint32_t a, std::uint32_t b) {
  h.pins.push_back(a);
  h.pins.push_back(b);
  h.edge_offsets.push_back(static_cast<std::uint32_t>(h.pins.size()));
  h.edge_weight.push_back(1);
}

// Node ids 0..n-1 in a random order.
std::vector<std::uint32_t> shuffled_ids(std::uint32_t n, std::mt19937& rng) {
  std::vector<std::uint32_t> id(n);
  std::iota(id.begin(), id.end(), 0u);
  std::shuffle(id.begin(), id.end(), rng);
  return id;
}

// groups cliques of size unit-weight nodes each (clique g holds ids g * size .. g * size + size - 1
// of id), hyperedges of two members, not yet finished: callers add their own links between them.
pt::Hypergraph cliques(std::uint32_t groups, std::uint32_t size, const std::vector<std::uint32_t>& id) {
  pt::Hypergraph h;
  h.num_nodes = groups * size;
  h.node_weight.assign(h.num_nodes, 1);
  h.edge_offsets.push_back(0);
  for (std::uint32_t g = 0; g < groups; ++g)
    for (std::uint32_t a = 0; a < size; ++a)
      for (std::uint32_t b = a + 1; b < size; ++b) add_pair(h, id[g * size + a], id[g * size + b]);
  return h;
}

// The weighted connectivity metric, plainly.
std::uint64_t brute_metric(const pt::Hypergraph& h, const std::vector<std::uint32_t>& part) {
  return kt::connectivity_metric(h.num_hyperedges, h.edge_offsets, h.pins, part, &h.edge_weight);
}

std::vector<std::uint64_t> part_weights(const pt::Hypergraph& h, const std::vector<std::uint32_t>& part,
                                        std::uint32_t k) {
  std::vector<std::uint64_t> w(k, 0);
  for (std::uint32_t v = 0; v < h.num_nodes; ++v) w[part[v]] += h.node_weight[v];
  return w;
}

using task_runners::kReversed;
using task_runners::kThreaded;

// A random hypergraph to refine, and the slack of its part limit over the average part weight.
struct RandomCase {
  std::uint32_t n, m, max_size, k, max_node_weight;
  double slack;
};

// A part limit slack times the average part weight, and at least the average plus the heaviest node.
std::uint64_t slack_limit(const pt::Hypergraph& h, std::uint32_t k, double slack) {
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(double(h.total_weight) / k * slack) + 1,
                                 h.total_weight / k + pt::heaviest_node_weight(h));
}

// A random partition in which every part is within limit and holds a node.
std::vector<std::uint32_t> random_partition(std::mt19937& rng, const pt::Hypergraph& h, std::uint32_t k,
                                            std::uint64_t limit) {
  std::vector<std::uint32_t> part(h.num_nodes);
  std::vector<std::uint64_t> w(k, 0);
  for (std::uint32_t v = 0; v < h.num_nodes; ++v) {
    std::uint32_t p = v < k ? v : rng() % k;
    while (w[p] + h.node_weight[v] > limit) p = (p + 1) % k;
    part[v] = p;
    w[p] += h.node_weight[v];
  }
  return part;
}

TEST(PartitionerCoarsening, ContractionKeepsTheMetricOfEveryProjectedPartition) {
  std::mt19937 rng(2);
  struct Case {
    std::uint32_t n, m, max_size, max_node_weight;
    std::uint64_t max_cluster_weight;
  };
  // The last case has enough hyperedges, many of them left with the same members, to merge them
  // in several groups.
  const Case cases[] = {{200, 300, 6, 1, 4}, {500, 400, 12, 3, 9}, {300, 600, 3, 1, 2}, {150, 100, 40, 2, 50},
                        {1500, 20000, 3, 1, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " m=" << c.m);
    const pt::Hypergraph fine = random_hypergraph(rng, c.n, c.m, c.max_size, c.max_node_weight);
    pt::Hypergraph coarse;
    std::vector<std::uint32_t> map;
    ASSERT_TRUE(pt::coarsen(fine, c.max_cluster_weight, 7, coarse, map));
    ASSERT_LT(coarse.num_nodes, fine.num_nodes);
    std::vector<std::uint64_t> weight(coarse.num_nodes, 0);
    for (std::uint32_t v = 0; v < fine.num_nodes; ++v) weight[map[v]] += fine.node_weight[v];
    for (std::uint32_t c2 = 0; c2 < coarse.num_nodes; ++c2) {
      EXPECT_EQ(coarse.node_weight[c2], weight[c2]);
      // A cluster of several nodes stays within the cap (a single node may exceed it alone).
      if (weight[c2] > c.max_cluster_weight) {
        EXPECT_EQ(std::count(map.begin(), map.end(), c2), 1);
      }
    }
    EXPECT_EQ(coarse.total_weight, fine.total_weight);
    for (std::uint32_t e = 0; e < coarse.num_hyperedges; ++e) EXPECT_GE(coarse.edge_size(e), 2u);
    // Hyperedges left with the same members became one.
    std::set<std::vector<std::uint32_t>> members;
    for (std::uint32_t e = 0; e < coarse.num_hyperedges; ++e)
      EXPECT_TRUE(members.insert({coarse.pins.begin() + coarse.edge_offsets[e], coarse.pins.begin() + coarse.edge_offsets[e + 1]}).second);
    for (int trial = 0; trial < 5; ++trial) {
      std::vector<std::uint32_t> coarse_part(coarse.num_nodes), fine_part(fine.num_nodes);
      for (auto& p : coarse_part) p = rng() % 5;
      for (std::uint32_t v = 0; v < fine.num_nodes; ++v) fine_part[v] = coarse_part[map[v]];
      EXPECT_EQ(brute_metric(coarse, coarse_part), brute_metric(fine, fine_part));
      EXPECT_EQ(pt::connectivity_metric(fine, fine_part), brute_metric(fine, fine_part));
    }
  }
  // Nodes of different parts never share a cluster when a partition is given.
  const pt::Hypergraph fine = random_hypergraph(rng, 400, 500, 5);
  std::vector<std::uint32_t> part(fine.num_nodes);
  for (auto& p : part) p = rng() % 4;
  pt::Hypergraph coarse;
  std::vector<std::uint32_t> map;
  ASSERT_TRUE(pt::coarsen(fine, 6, 3, coarse, map, &part));
  std::vector<std::uint32_t> cluster_part(coarse.num_nodes, 99);
  for (std::uint32_t v = 0; v < fine.num_nodes; ++v) {
    if (cluster_part[map[v]] == 99) cluster_part[map[v]] = part[v];
    EXPECT_EQ(cluster_part[map[v]], part[v]);
  }
  // Parts are clustered as separate groups, spread over threads or not alike.
  {
    pt::Hypergraph threaded;
    std::vector<std::uint32_t> threaded_map;
    ASSERT_TRUE(pt::coarsen(fine, 6, 3, threaded, threaded_map, &part, false, kThreaded));
    EXPECT_EQ(threaded_map, map);
    EXPECT_EQ(threaded.pins, coarse.pins);
  }
}

TEST(PartitionerCoarsening, EveryWayOfClusteringGivesTheSameLevel) {
  // One part holding every node is clustered node after node, and so are levels without a
  // partition, except large ones with pairs: their nodes are rated ahead in chunks, many at once
  // while earlier chunks are joined, and some picks are taken before their node's turn. All give
  // one level, run in any order or on threads.
  std::mt19937 rng(31);
  struct Case {
    const char* what;
    std::uint32_t n, m, max_size, max_node_weight, cap;
    bool pairs;
  };
  for (const Case& c : {Case{"node after node", 3000, 3500, 6, 1, 6, false}, Case{"rated ahead", 6000, 7000, 6, 1, 6, true},
                        Case{"rated ahead, weighted", 5000, 6500, 8, 3, 9, true},
                        Case{"rated ahead, large hyperedges", 4500, 900, 60, 1, 12, true}}) {
    SCOPED_TRACE(c.what);
    const pt::Hypergraph fine = random_hypergraph(rng, c.n, c.m, c.max_size, c.max_node_weight);
    const std::vector<std::uint32_t> one_part(fine.num_nodes, 0);
    pt::Hypergraph grouped;
    std::vector<std::uint32_t> grouped_map;
    ASSERT_TRUE(pt::coarsen(fine, c.cap, 3, grouped, grouped_map, &one_part, c.pairs));
    for (const nembra_kernels::Tasks& tasks : {nembra_kernels::Tasks{}, kThreaded, kReversed}) {
      pt::Hypergraph free;
      std::vector<std::uint32_t> free_map;
      ASSERT_TRUE(pt::coarsen(fine, c.cap, 3, free, free_map, nullptr, c.pairs, tasks));
      EXPECT_EQ(free_map, grouped_map);
      EXPECT_EQ(free.pins, grouped.pins);
      EXPECT_EQ(free.edge_weight, grouped.edge_weight);
    }
  }
  // Pair coarsening joins at most two nodes per cluster, even under a cap that would allow more,
  // and its contraction keeps the metric too.
  {
    const pt::Hypergraph g = random_hypergraph(rng, 400, 600, 6);
    pt::Hypergraph pc;
    std::vector<std::uint32_t> pmap;
    ASSERT_TRUE(pt::coarsen(g, 50, 5, pc, pmap, nullptr, true));
    std::vector<std::uint32_t> members(pc.num_nodes, 0);
    for (std::uint32_t v = 0; v < g.num_nodes; ++v) ++members[pmap[v]];
    EXPECT_LE(*std::max_element(members.begin(), members.end()), 2u);
    EXPECT_LT(pc.num_nodes, g.num_nodes);
    std::vector<std::uint32_t> coarse_part(pc.num_nodes), fine_part(g.num_nodes);
    for (auto& p : coarse_part) p = rng() % 5;
    for (std::uint32_t v = 0; v < g.num_nodes; ++v) fine_part[v] = coarse_part[pmap[v]];
    EXPECT_EQ(brute_metric(pc, coarse_part), brute_metric(g, fine_part));
  }
}

TEST(PartitionerRefinement, ReportsTheExactReductionAndKeepsTheLimits) {
  std::mt19937 rng(9);
  const RandomCase cases[] = {{60, 80, 5, 2, 1, 1.05},   {300, 400, 6, 8, 1, 1.03}, {500, 300, 20, 16, 3, 1.1},
                              {200, 500, 3, 64, 1, 1.2}, {100, 60, 30, 4, 4, 1.02}};
  for (const RandomCase& c : cases) {
    for (int trial = 0; trial < 3; ++trial) {
      SCOPED_TRACE(testing::Message() << "n=" << c.n << " k=" << c.k << " trial " << trial);
      const pt::Hypergraph h = random_hypergraph(rng, c.n, c.m, c.max_size, c.max_node_weight);
      const std::uint64_t limit = slack_limit(h, c.k, c.slack);
      const std::vector<std::uint64_t> limits(c.k, limit);
      std::vector<std::uint32_t> part = random_partition(rng, h, c.k, limit);
      const std::uint64_t before = brute_metric(h, part);
      std::vector<std::uint32_t> refined = part;
      const std::int64_t gained = pt::refine(h, c.k, limits, refined, 4);
      const std::uint64_t after = brute_metric(h, refined);
      EXPECT_EQ(std::int64_t(before) - std::int64_t(after), gained);
      EXPECT_GT(gained, 0);
      EXPECT_TRUE(kt::parts_within(part_weights(h, refined, c.k), 1, limit));
      if (c.k == 2) {
        std::vector<std::uint32_t> side = part;
        const std::int64_t cut = pt::refine_bisection(h, limits, side, 6);
        EXPECT_EQ(std::int64_t(before) - std::int64_t(brute_metric(h, side)), cut);
        EXPECT_GT(cut, 0);
        EXPECT_TRUE(kt::parts_within(part_weights(h, side, 2), 1, limit));
      }
    }
  }
}

TEST(PartitionerRebalance, ReachesTheLimitsAndFillsEmptyParts) {
  std::mt19937 rng(4);
  const pt::Hypergraph h = random_hypergraph(rng, 400, 500, 6);
  const std::uint32_t k = 8;
  const std::uint64_t limit = 52;  // 400 nodes, 50 a part on average
  struct Case {
    const char* what;
    int layout;  // 0 everything in part 0, 1 two parts empty, 2 a few crowded parts
  };
  for (const Case& c : {Case{"everything in one part", 0}, Case{"two empty parts", 1}, Case{"crowded parts", 2}}) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint32_t> part(h.num_nodes, 0);
    for (std::uint32_t v = 0; v < h.num_nodes; ++v) {
      if (c.layout == 1) part[v] = 2 + v % 6;
      if (c.layout == 2) part[v] = v % 3 == 0 ? v % k : v % 2;
    }
    EXPECT_TRUE(pt::rebalance(h, k, std::vector<std::uint64_t>(k, limit), part));
    EXPECT_TRUE(kt::parts_within(part_weights(h, part, k), 1, limit));
  }
  // A limit that the nodes cannot meet is reported.
  std::vector<std::uint32_t> part(h.num_nodes, 0);
  EXPECT_FALSE(pt::rebalance(h, k, std::vector<std::uint64_t>(k, 49), part));
}

// Best moves (both the per-part bit words of up to 64 parts and the slot lists above) against a
// brute-force metric, and cached moves against new ratings after moves: a cached move that holds
// (fresh, and the limits shut out the same parts) must be exactly what rating the node anew gives.
TEST(PartitionerGains, BestMovesAreExactAndFreshCachedMovesMatchNewRatings) {
  std::mt19937 rng(21);
  struct Case {
    std::uint32_t n, m, max_size, k;
    bool tight;  // limits a few nodes above the average part weight, so moves meet full parts
  };
  // Hyperedges that hold most of the parts take the nearly-full branch of the bit words.
  for (const Case& c : {Case{120, 200, 6, 5, false}, Case{300, 150, 90, 64, false}, Case{300, 150, 90, 80, false},
                        Case{200, 300, 4, 33, false}, Case{240, 300, 5, 6, true}, Case{300, 150, 90, 64, true}}) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " k=" << c.k << (c.tight ? " tight" : ""));
    const pt::Hypergraph h = random_hypergraph(rng, c.n, c.m, c.max_size, 2);
    const std::uint64_t limit = c.tight ? h.total_weight / c.k + 4 : h.total_weight;
    std::vector<std::uint32_t> part = random_partition(rng, h, c.k, limit);
    const std::vector<std::uint64_t> limits(c.k, limit);
    pt::PartitionState s(h, c.k, part, true);
    for (std::uint32_t v = 0; v < h.num_nodes; ++v) s.rate(v, limits);
    std::uint32_t fresh = 0;  // fresh cached moves compared
    for (int step = 0; step < 150; ++step) {
      const std::uint32_t u = rng() % h.num_nodes;
      const pt::Move m = s.best_move(u, limits, false);
      if (!m.valid()) continue;
      const std::uint64_t before = brute_metric(h, part);
      const std::uint32_t from = part[u];
      part[u] = m.target;
      const std::int64_t gain = std::int64_t(before) - std::int64_t(brute_metric(h, part));
      part[u] = from;
      ASSERT_EQ(m.gain, gain) << "node " << u;
      // No other part does better.
      for (std::uint32_t p = 0; p < c.k && step % 4 == 0; ++p) {
        if (p == from || s.weight(p) + h.node_weight[u] > limit) continue;
        part[u] = p;
        EXPECT_LE(std::int64_t(before) - std::int64_t(brute_metric(h, part)), m.gain);
      }
      part[u] = from;
      s.move(u, m.target);
      for (std::uint32_t v = 0; v < h.num_nodes; ++v) {
        if (!s.cached_holds(v, limits)) continue;
        ++fresh;
        const pt::Move cached = s.cached(v), now = s.best_move(v, limits, false);
        ASSERT_EQ(cached.valid(), now.valid()) << "node " << v << " step " << step;
        if (now.valid()) ASSERT_EQ(cached.gain, now.gain) << "node " << v << " step " << step;
      }
      for (std::uint32_t v = 0; v < h.num_nodes; ++v)
        if (!s.cached_holds(v, limits)) s.rate(v, limits);
    }
    EXPECT_GT(fresh, 0u);
    // Passes that roll back to a prefix of their moves, with ratings between moves: the nodes left
    // fresh must still match new ratings.
    std::uint32_t restored = 0;
    for (int round = 0; round < 12; ++round) {
      struct Done {
        std::uint32_t node, from;
      };
      std::vector<Done> log;
      for (int step = 0; step < 12; ++step) {
        const std::uint32_t u = rng() % h.num_nodes;
        const pt::Move m = s.best_move(u, limits, false);
        if (!m.valid()) continue;
        log.push_back({u, part[u]});
        s.set_clock(static_cast<std::uint32_t>(log.size()));
        s.move(u, m.target);
        for (int r = 0; r < 3; ++r) s.rate(rng() % h.num_nodes, limits);
      }
      const std::uint32_t keep = static_cast<std::uint32_t>(rng() % (log.size() + 1));
      std::vector<char> was_fresh(h.num_nodes);
      for (std::uint32_t v = 0; v < h.num_nodes; ++v) was_fresh[v] = s.cached_holds(v, limits);
      s.set_clock(static_cast<std::uint32_t>(log.size() + 1));
      for (std::size_t i = log.size(); i > keep; --i) s.move(log[i - 1].node, log[i - 1].from);
      s.keep_prefix(keep);
      for (std::uint32_t v = 0; v < h.num_nodes; ++v) {
        if (!s.cached_holds(v, limits)) continue;
        restored += !was_fresh[v];
        const pt::Move cached = s.cached(v), now = s.best_move(v, limits, false);
        ASSERT_EQ(cached.valid(), now.valid()) << "node " << v << " round " << round;
        if (now.valid()) ASSERT_EQ(cached.gain, now.gain) << "node " << v << " round " << round;
      }
      for (std::uint32_t v = 0; v < h.num_nodes; ++v)
        if (!s.cached_holds(v, limits) && rng() % 2 == 0) s.rate(v, limits);
    }
    EXPECT_GT(restored, 0u);
  }
}

// A heap ordered once after its fill (add, then build) pops in the same order as one kept in order
// through every entry (set).
TEST(PartitionerGains, HeapFilledAtOncePopsLikeOneFilledByEntries) {
  std::mt19937 rng(5);
  for (std::uint32_t size : {0u, 1u, 7u, 300u}) {
    pt::GainHeap a(400), b(400);
    a.set(399, 1000);  // gone after the clear
    std::vector<std::uint32_t> nodes(400);
    std::iota(nodes.begin(), nodes.end(), 0u);
    std::shuffle(nodes.begin(), nodes.end(), rng);
    nodes.resize(size);
    std::vector<std::int64_t> gains;
    for (std::uint32_t v : nodes) {
      gains.push_back(std::int64_t(rng() % 9) - 4);
      b.set(v, gains.back());
    }
    a.clear();
    for (std::size_t i = 0; i < nodes.size(); ++i) a.add(nodes[i], gains[i]);
    a.build();
    if (size > 2) {  // and both keep agreeing after changes
      a.set(nodes[0], 50);
      b.set(nodes[0], 50);
      a.remove(nodes[1]);
      b.remove(nodes[1]);
    }
    while (!b.empty()) {
      ASSERT_FALSE(a.empty());
      EXPECT_EQ(a.top(), b.top());
      EXPECT_EQ(a.top_gain(), b.top_gain());
      a.pop();
      b.pop();
    }
    EXPECT_TRUE(a.empty());
  }
}

TEST(PartitionerWhole, WithinTheLimitBetterThanRandomAndRepeatable) {
  std::mt19937 rng(12);
  struct Case {
    std::uint32_t n, m, max_size, k;
  };
  for (const Case& c : {Case{3000, 3000, 8, 64}, Case{800, 1500, 4, 16}, Case{500, 200, 60, 3}}) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " k=" << c.k);
    const pt::Hypergraph h = random_hypergraph(rng, c.n, c.m, c.max_size);
    const std::uint32_t limit = solver::initial_part_limit(c.n, c.k);
    const std::vector<std::uint32_t> part = pt::partition(h, c.k, limit, 5);
    ASSERT_EQ(part.size(), c.n);
    for (std::uint32_t p : part) ASSERT_LT(p, c.k);
    EXPECT_TRUE(kt::parts_within(part_weights(h, part, c.k), 1, limit));
    EXPECT_LT(brute_metric(h, part), brute_metric(h, random_partition(rng, h, c.k, limit)));
    EXPECT_EQ(pt::partition(h, c.k, limit, 5), part);
    // Spreading the independent pieces over threads, or running them in another order, changes
    // nothing.
    EXPECT_EQ(pt::partition(h, c.k, limit, 5, kThreaded), part);
    EXPECT_EQ(pt::partition(h, c.k, limit, 5, kReversed), part);
  }
}

TEST(PartitionerInitial, RecursiveBisectionKeepsTheLimitAndRepeats) {
  std::mt19937 rng(21);
  struct Case {
    const char* what;
    std::uint32_t n, m, max_size, k, max_node_weight;
  };
  // Few nodes per part: every split coarsens; many nodes per part: the deeper splits grow directly.
  for (const Case& c : {Case{"one multilevel split", 2000, 2500, 6, 2, 3}, Case{"few nodes per part", 3000, 3500, 8, 64, 1},
                        Case{"weighted, few nodes per part", 2400, 3000, 6, 24, 3},
                        Case{"many nodes per part", 6400, 7000, 6, 16, 2}, Case{"heavy nodes, two parts", 800, 1200, 4, 2, 9},
                        Case{"heavy nodes, four parts", 1200, 1600, 4, 4, 9}}) {
    SCOPED_TRACE(c.what);
    const pt::Hypergraph h = random_hypergraph(rng, c.n, c.m, c.max_size, c.max_node_weight);
    const std::uint64_t limit = (h.total_weight * 103 + 100 * c.k - 1) / (100 * c.k);
    std::vector<std::uint32_t> part;
    pt::recursive_bisection(h, c.k, limit, 9, part);
    ASSERT_EQ(part.size(), c.n);
    for (std::uint32_t p : part) ASSERT_LT(p, c.k);
    EXPECT_TRUE(kt::parts_within(part_weights(h, part, c.k), 1, limit));
    std::vector<std::uint32_t> again, threaded;
    pt::recursive_bisection(h, c.k, limit, 9, again);
    EXPECT_EQ(again, part);
    pt::recursive_bisection(h, c.k, limit, 9, threaded, kThreaded);
    EXPECT_EQ(threaded, part);
  }
}

// An s x s x s grid whose hyperedges join each node to its three forward neighbours.
pt::Hypergraph forward_grid(std::uint32_t s) {
  auto id = [s](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (z * s + y) * s + x; };
  pt::Hypergraph h;
  h.num_nodes = s * s * s;
  h.node_weight.assign(h.num_nodes, 1);
  h.edge_offsets.push_back(0);
  for (std::uint32_t z = 0; z + 1 < s; ++z)
    for (std::uint32_t y = 0; y + 1 < s; ++y)
      for (std::uint32_t x = 0; x + 1 < s; ++x) {
        for (std::uint32_t v : {id(x, y, z), id(x + 1, y, z), id(x, y + 1, z), id(x, y, z + 1)}) h.pins.push_back(v);
        h.edge_offsets.push_back(static_cast<std::uint32_t>(h.pins.size()));
        h.edge_weight.push_back(1);
      }
  h.finish_edges();
  return h;
}

TEST(PartitionerInitial, MultilevelSplitBeatsASingleGrowing) {
  // A 12 x 12 x 12 grid whose hyperedges join each node to its three forward neighbours: a straight
  // cut through the middle costs 121, and growing from a corner ends on a curved front.
  const pt::Hypergraph h = forward_grid(12);
  const std::uint64_t limit = (h.total_weight * 103 + 199) / 200;

  std::vector<std::uint32_t> order(h.num_nodes), grown;
  std::iota(order.begin(), order.end(), 0u);
  pt::grow_bisection(h, h.total_weight / 2, limit, order, grown);
  pt::refine_bisection(h, {limit, limit}, grown, 8);
  const std::uint64_t single = brute_metric(h, grown);
  for (std::uint64_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::vector<std::uint32_t> side;
    pt::recursive_bisection(h, 2, limit, seed, side);
    EXPECT_TRUE(kt::parts_within(part_weights(h, side, 2), 0, limit));
    EXPECT_LT(brute_metric(h, side), single);
  }
}

TEST(PartitionerFlows, ReportTheExactReductionKeepTheLimitsAndRepeat) {
  std::mt19937 rng(33);
  // The last case has hyperedges larger than the networks take, which only the exact check counts.
  const RandomCase cases[] = {{400, 600, 6, 2, 1, 1.05}, {1200, 1500, 8, 16, 2, 1.03}, {600, 900, 5, 4, 3, 1.1},
                              {2000, 2400, 4, 64, 1, 1.03}, {1500, 150, 1200, 4, 1, 1.05}};
  std::int64_t found = 0;
  for (const RandomCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " k=" << c.k << " max size " << c.max_size);
    const pt::Hypergraph h = random_hypergraph(rng, c.n, c.m, c.max_size, c.max_node_weight);
    const std::uint64_t limit = slack_limit(h, c.k, c.slack);
    const std::vector<std::uint64_t> limits(c.k, limit);
    // From FM's local optimum, as in the multilevel cycle.
    std::vector<std::uint32_t> part = random_partition(rng, h, c.k, limit);
    pt::refine(h, c.k, limits, part, 4);
    const std::uint64_t before = brute_metric(h, part);
    std::vector<std::uint32_t> refined = part;
    const std::int64_t gained = pt::refine_flows(h, c.k, limits, refined, 4);
    EXPECT_GE(gained, 0);
    EXPECT_EQ(std::int64_t(before) - std::int64_t(brute_metric(h, refined)), gained);
    EXPECT_TRUE(kt::parts_within(part_weights(h, refined, c.k), 1, limit));
    // Pairs refined side by side on threads, or in another order, give the same as in order.
    for (const nembra_kernels::Tasks& tasks : {nembra_kernels::Tasks{}, kThreaded, kReversed}) {
      std::vector<std::uint32_t> again = part;
      EXPECT_EQ(pt::refine_flows(h, c.k, limits, again, 4, tasks), gained);
      EXPECT_EQ(again, refined);
    }
    found += gained;
  }
  EXPECT_GT(found, 0);
}

TEST(PartitionerFlows, SwapGroupsThatFmCannotMove) {
  // Two chains of ten unit nodes joined by heavy hyperedges, one per part, and a group of four
  // nodes of weight 2 on each side that belongs to the other: each group member has two hyperedges
  // to the other chain, one to its own, and the group one of weight 5 that holds it together.
  // Both parts weigh 18 with a limit of 19, so no group member can move alone and FM is stuck at
  // 16; swapping the groups keeps the weights and costs 8.
  pt::Hypergraph h;
  std::vector<std::uint32_t> part;
  auto node = [&](std::uint32_t weight, std::uint32_t p) {
    h.node_weight.push_back(weight);
    part.push_back(p);
    return h.num_nodes++;
  };
  h.edge_offsets.push_back(0);
  auto edge = [&](std::initializer_list<std::uint32_t> pins, std::uint32_t weight) {
    h.pins.insert(h.pins.end(), pins);
    h.edge_offsets.push_back(static_cast<std::uint32_t>(h.pins.size()));
    h.edge_weight.push_back(weight);
  };
  std::vector<std::uint32_t> chain[2], group[2];
  for (std::uint32_t p : {0u, 1u})
    for (int i = 0; i < 10; ++i) chain[p].push_back(node(1, p));
  for (std::uint32_t p : {0u, 1u})
    for (int i = 0; i < 4; ++i) group[p].push_back(node(2, p));
  for (std::uint32_t p : {0u, 1u}) {
    for (int i = 0; i + 1 < 10; ++i) edge({chain[p][i], chain[p][i + 1]}, 10);
    const std::vector<std::uint32_t>& own = chain[p];
    const std::vector<std::uint32_t>& other = chain[1 - p];
    for (std::uint32_t v : group[p]) {
      edge({v, other[0]}, 1);
      edge({v, other[1]}, 1);
      edge({v, own[0]}, 1);
    }
    edge({group[p][0], group[p][1], group[p][2], group[p][3]}, 5);
  }
  h.finish_edges();
  const std::vector<std::uint64_t> limits(2, 19);
  ASSERT_EQ(brute_metric(h, part), 16u);

  std::vector<std::uint32_t> fm = part;
  EXPECT_EQ(pt::refine(h, 2, limits, fm, 8), 0);
  std::vector<std::uint32_t> flows = part;
  EXPECT_EQ(pt::refine_flows(h, 2, limits, flows, 4), 8);
  EXPECT_EQ(brute_metric(h, flows), 8u);
  for (std::uint32_t p : {0u, 1u}) {
    for (std::uint32_t v : chain[p]) EXPECT_EQ(flows[v], p);
    for (std::uint32_t v : group[p]) EXPECT_EQ(flows[v], 1 - p);
  }
}

TEST(PartitionerFlows, TakeAnEqualCutOnlyWhenItEvensTheParts) {
  // Part 0 is a core held together by a hyperedge of weight 10 plus a pair x - y (joined by 10),
  // part 1 a block held by another of weight 10. x hangs on the core and on the block by one
  // hyperedge of weight 1 each, so moving x and y across keeps the metric at 1. That is taken when
  // it makes the heavier part lighter (12 / 8 becomes 10 / 10); from 8 / 12 it would give 6 / 14,
  // and the present cut, the more even, stays.
  struct Case {
    std::uint32_t core, block;
    bool moves;
  };
  for (const Case c : {Case{10, 8, true}, Case{6, 12, false}}) {
    SCOPED_TRACE(testing::Message() << "core " << c.core << " block " << c.block);
    pt::Hypergraph h;
    h.num_nodes = c.core + 2 + c.block;
    h.node_weight.assign(h.num_nodes, 1);
    h.edge_offsets.push_back(0);
    auto edge = [&](std::vector<std::uint32_t> pins, std::uint32_t weight) {
      h.pins.insert(h.pins.end(), pins.begin(), pins.end());
      h.edge_offsets.push_back(static_cast<std::uint32_t>(h.pins.size()));
      h.edge_weight.push_back(weight);
    };
    const std::uint32_t x = c.core, y = c.core + 1, b0 = c.core + 2;
    std::vector<std::uint32_t> core(c.core), block(c.block), part(h.num_nodes, 0);
    std::iota(core.begin(), core.end(), 0u);
    std::iota(block.begin(), block.end(), b0);
    for (std::uint32_t v : block) part[v] = 1;
    edge(core, 10);
    edge(block, 10);
    edge({x, y}, 10);
    edge({x, 0}, 1);
    edge({x, b0}, 1);
    h.finish_edges();
    // Both ways stay within the limits: only the balance decides.
    const std::vector<std::uint64_t> limits(2, 15);
    ASSERT_EQ(brute_metric(h, part), 1u);

    std::vector<std::uint32_t> flows = part;
    EXPECT_EQ(pt::refine_flows(h, 2, limits, flows, 4), 0);
    EXPECT_EQ(brute_metric(h, flows), 1u);
    std::vector<std::uint32_t> expected = part;
    if (c.moves) expected[x] = expected[y] = 1;
    EXPECT_EQ(flows, expected);
  }
}

}  // namespace

TEST(PartitionerInitial, SplitsOfManySmallDenseGroupsFollowTheirLayout) {
  // A 20 x 20 grid of cliques of 4 nodes, each clique joined to its right and lower neighbour by
  // one hyperedge of two members, numbered in a random order. Cutting the grid into 2 x 4 blocks
  // of whole cliques cuts 80 hyperedges. With 200 nodes per part the deeper splits may grow on
  // their sub-hypergraph directly, which on this shape cuts through cliques and wanders.
  constexpr std::uint32_t kSide = 20, kSize = 4, kGroups = kSide * kSide;
  std::mt19937 rng(31);
  const std::vector<std::uint32_t> id = shuffled_ids(kGroups * kSize, rng);
  pt::Hypergraph h = cliques(kGroups, kSize, id);
  auto edge = [&](std::uint32_t a, std::uint32_t b) { add_pair(h, id[a], id[b]); };
  for (std::uint32_t g = 0; g < kGroups; ++g) {
    if (g % kSide + 1 < kSide) edge(g * kSize, (g + 1) * kSize + 1);
    if (g + kSide < kGroups) edge(g * kSize + 2, (g + kSide) * kSize + 3);
  }
  h.finish_edges();
  const std::uint32_t k = 8;
  const std::uint64_t limit = solver::initial_part_limit(h.num_nodes, k);
  std::uint64_t total = 0;
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::vector<std::uint32_t> part;
    pt::recursive_bisection(h, k, limit, seed, part);
    for (std::uint64_t w : part_weights(h, part, k)) EXPECT_LE(w, limit);
    total += brute_metric(h, part);
  }
  // Within 1.5 times the blocks' cut over three seeds (growing alone gave 1.8 times).
  EXPECT_LE(total, 3u * 120u);
}

TEST(PartitionerCoarsening, HierarchyGoesPastAStallAroundHighDegreeNodes) {
  // 20 hubs in a ring, each with 60 leaves of its own: once a hub's cluster reaches the weight
  // limit its remaining leaves have no partner, and the levels stop removing nodes far above the
  // target.
  constexpr std::uint32_t kHubs = 20, kLeaves = 60, kTarget = 100;
  pt::Hypergraph h;
  h.num_nodes = kHubs * (kLeaves + 1);
  h.node_weight.assign(h.num_nodes, 1);
  h.edge_offsets.push_back(0);
  auto edge = [&](std::uint32_t a, std::uint32_t b) {
    h.pins.push_back(a);
    h.pins.push_back(b);
    h.edge_offsets.push_back(static_cast<std::uint32_t>(h.pins.size()));
    h.edge_weight.push_back(1);
  };
  for (std::uint32_t hub = 0; hub < kHubs; ++hub) {
    edge(hub, (hub + 1) % kHubs);
    for (std::uint32_t leaf = 0; leaf < kLeaves; ++leaf) edge(hub, kHubs + hub * kLeaves + leaf);
  }
  h.finish_edges();
  const std::uint64_t cap = (3 * h.total_weight + 2 * kTarget - 1) / (2 * kTarget);
  const pt::Hierarchy stalled = pt::coarsen_hierarchy(h, kTarget, cap, 5, 0, false);
  ASSERT_GT(2 * stalled.coarsest(h).num_nodes, 3 * kTarget);
  const pt::Hierarchy raised = pt::coarsen_hierarchy(h, kTarget, cap, 5, 0, false, nullptr, {}, 3);
  EXPECT_LE(2 * raised.coarsest(h).num_nodes, 3 * kTarget);
  // The levels before the stall are the same; clusters stay within the last limit.
  ASSERT_GE(raised.levels.size(), stalled.levels.size());
  for (std::size_t i = 0; i < stalled.levels.size(); ++i) EXPECT_EQ(raised.maps[i], stalled.maps[i]);
  for (std::size_t i = 0; i < raised.levels.size(); ++i) {
    EXPECT_EQ(raised.levels[i].total_weight, h.total_weight);
    EXPECT_LE(pt::heaviest_node_weight(raised.levels[i]), 8 * cap);
  }
}

TEST(PartitionerCoarsening, CommunitiesHoldDenseGroupsWithinTheirWeightAndRepeat) {
  // 300 cliques of 5 nodes in a ring, each joined to the next by one hyperedge of two members,
  // numbered in a random order: the communities are the cliques, or parts of them under a weight
  // limit below a clique's.
  constexpr std::uint32_t kGroups = 300, kSize = 5;
  std::mt19937 rng(7);
  const std::vector<std::uint32_t> id = shuffled_ids(kGroups * kSize, rng);
  pt::Hypergraph h = cliques(kGroups, kSize, id);
  auto edge = [&](std::uint32_t a, std::uint32_t b) { add_pair(h, id[a], id[b]); };
  for (std::uint32_t g = 0; g < kGroups; ++g) {
    edge(g * kSize, (g + 1) % kGroups * kSize + 1);
  }
  h.finish_edges();
  for (const std::uint64_t max_weight : {std::uint64_t(100), std::uint64_t(3)}) {
    SCOPED_TRACE(max_weight);
    const std::vector<std::uint32_t> comm = pt::communities(h, max_weight, 11);
    std::vector<std::uint64_t> weight(h.num_nodes, 0);
    for (std::uint32_t v = 0; v < h.num_nodes; ++v) weight[comm[v]] += h.node_weight[v];
    EXPECT_LE(*std::max_element(weight.begin(), weight.end()), max_weight);
    std::uint32_t whole = 0, spanning = 0;
    std::vector<std::uint32_t> clique_of(h.num_nodes);
    for (std::uint32_t v = 0; v < h.num_nodes; ++v) clique_of[id[v]] = v / kSize;
    std::vector<std::set<std::uint32_t>> cliques_in(h.num_nodes);
    for (std::uint32_t v = 0; v < h.num_nodes; ++v) cliques_in[comm[v]].insert(clique_of[v]);
    for (const auto& s : cliques_in) spanning += s.size() > 1 ? 1 : 0;
    for (std::uint32_t g = 0; g < kGroups; ++g) {
      bool same = true;
      for (std::uint32_t a = 1; a < kSize; ++a) same &= comm[id[g * kSize + a]] == comm[id[g * kSize]];
      whole += same ? 1 : 0;
    }
    // Under a limit below a clique's weight, a clique's last nodes may go across its bridge.
    if (max_weight >= kSize) {
      EXPECT_EQ(spanning, 0u);
      EXPECT_GE(whole, kGroups * 9 / 10);
    }
  }
  // Large enough that each slice of a round is rated by several tasks: the same on threads.
  pt::Hypergraph big;
  big.num_nodes = 40000;
  big.node_weight.assign(big.num_nodes, 1);
  big.edge_offsets.push_back(0);
  for (std::uint32_t e = 0; e < 36000; ++e) {
    for (std::uint32_t i = 0, size = 2 + rng() % 4; i < size; ++i) big.pins.push_back(rng() % big.num_nodes);
    std::sort(big.pins.begin() + big.edge_offsets.back(), big.pins.end());
    big.pins.erase(std::unique(big.pins.begin() + big.edge_offsets.back(), big.pins.end()), big.pins.end());
    big.edge_offsets.push_back(static_cast<std::uint32_t>(big.pins.size()));
    big.edge_weight.push_back(1 + rng() % 3);
  }
  big.finish_edges();
  const std::vector<std::uint32_t> alone = pt::communities(big, 40, 3);
  EXPECT_LT(*std::max_element(alone.begin(), alone.end()) + 1, big.num_nodes / 2);
  for (const nembra_kernels::Tasks& tasks : {kThreaded, kReversed}) EXPECT_EQ(pt::communities(big, 40, 3, tasks), alone);
  // Fewer rounds: still the same on threads, and no round leaves every node alone.
  const std::vector<std::uint32_t> one = pt::communities(big, 40, 3, {}, 1);
  EXPECT_NE(one, alone);
  EXPECT_LT(*std::max_element(one.begin(), one.end()) + 1, big.num_nodes);
  EXPECT_EQ(pt::communities(big, 40, 3, kThreaded, 1), one);
  const std::vector<std::uint32_t> none = pt::communities(big, 40, 3, {}, 0);
  EXPECT_EQ(*std::max_element(none.begin(), none.end()) + 1, big.num_nodes);
}

TEST(PartitionerFlows, PierceEitherSideUntilTheCutFits) {
  // A chain of 40 unit nodes, parts 0-19 and 20-39 (limit 22), joined by hyperedges of weight 10
  // except two weak links of 3 (20 - 21 and 22 - 23) and weak links of 1 near the chain's ends.
  // The lightest cuts, at the ends, leave a side too light, so the flow must grow a side by
  // piercing: into the sink's reach from the source side (1 - 2 only), past a node nothing
  // reaches and then back into the source's reach from the sink side (both), or into the source's
  // reach from the sink side at once (37 - 38 only). Each way ends at a flow of 3, where only the
  // source side (0-20) fits: the sink side (23-39) leaves 23 nodes to part 0.
  struct Case {
    bool near_start, near_end;
  };
  for (const Case c : {Case{true, false}, Case{true, true}, Case{false, true}}) {
    SCOPED_TRACE(testing::Message() << "weak links near the start " << c.near_start << ", near the end " << c.near_end);
    pt::Hypergraph h;
    h.num_nodes = 40;
    h.node_weight.assign(h.num_nodes, 1);
    h.edge_offsets.push_back(0);
    for (std::uint32_t v = 0; v + 1 < h.num_nodes; ++v) {
      h.pins.insert(h.pins.end(), {v, v + 1});
      h.edge_offsets.push_back(static_cast<std::uint32_t>(h.pins.size()));
      const bool weak_end = (v == 1 && c.near_start) || (v == 37 && c.near_end);
      h.edge_weight.push_back(weak_end ? 1 : v == 20 || v == 22 ? 3 : 10);
    }
    h.finish_edges();
    std::vector<std::uint32_t> part(h.num_nodes, 0), expected(h.num_nodes, 0);
    for (std::uint32_t v = 20; v < h.num_nodes; ++v) part[v] = 1;
    for (std::uint32_t v = 21; v < h.num_nodes; ++v) expected[v] = 1;
    const std::vector<std::uint64_t> limits(2, 22);
    EXPECT_EQ(pt::refine_flows(h, 2, limits, part, 4), 7);
    EXPECT_EQ(part, expected);
  }
}

TEST(PartitionerInitial, BreadthFirstGrowingTakesNodesInTheOrderReached) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> weights;
    std::vector<std::vector<std::uint32_t>> edges;
    std::uint32_t start;  // order is 0, 1, ... rotated to start here
    std::uint64_t target0, max0;
    std::set<std::uint32_t> side0;
  };
  std::vector<std::vector<std::uint32_t>> ring, two_rings;
  for (std::uint32_t v = 0; v < 12; ++v) ring.push_back({v, (v + 1) % 12});
  for (std::uint32_t v = 0; v < 6; ++v) {
    two_rings.push_back({v, (v + 1) % 6});
    two_rings.push_back({6 + v, 6 + (v + 1) % 6});
  }
  const std::vector<Case> cases = {
      {"a ring: an arc on both sides of the start", std::vector<std::uint32_t>(12, 1), ring, 0, 6, 6,
       {0, 1, 2, 3, 10, 11}},
      {"two rings: the start's ring whole", std::vector<std::uint32_t>(12, 1), two_rings, 8, 6, 6,
       {6, 7, 8, 9, 10, 11}},
      // Node 2 does not fit, so the search does not pass it and goes on from the order.
      {"a path behind a heavy node", {1, 1, 5, 1, 1, 1}, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}, 0, 3, 3, {0, 1, 3}},
      {"one hyperedge of every node: its members in their order", std::vector<std::uint32_t>(8, 1),
       {{0, 1, 2, 3, 4, 5, 6, 7}}, 5, 3, 3, {5, 0, 1}},
      {"no hyperedges: the order itself", std::vector<std::uint32_t>(5, 2), {}, 3, 3, 4, {3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pt::Hypergraph h;
    h.num_nodes = static_cast<std::uint32_t>(c.weights.size());
    h.node_weight = c.weights;
    h.edge_offsets.push_back(0);
    for (const auto& e : c.edges) {
      h.pins.insert(h.pins.end(), e.begin(), e.end());
      h.edge_offsets.push_back(static_cast<std::uint32_t>(h.pins.size()));
      h.edge_weight.push_back(1);
    }
    h.finish_edges();
    std::vector<std::uint32_t> order(h.num_nodes), side;
    for (std::uint32_t i = 0; i < h.num_nodes; ++i) order[i] = (c.start + i) % h.num_nodes;
    pt::breadth_first_bisection(h, c.target0, c.max0, order, side);
    ASSERT_EQ(side.size(), h.num_nodes);
    std::set<std::uint32_t> side0;
    for (std::uint32_t v = 0; v < h.num_nodes; ++v) {
      ASSERT_LE(side[v], 1u);
      if (side[v] == 0) side0.insert(v);
    }
    EXPECT_EQ(side0, c.side0);
  }
}

// 40 groups of 64 nodes, numbered in a random order (id), each group's nodes in 64 hyperedges of
// 32 of its members, and the groups in a ring by hyperedges of one member from each of 8 groups:
// every node scans about a thousand members.
constexpr std::uint32_t kDenseGroups = 40, kDenseGroupSize = 64;
pt::Hypergraph dense_groups(std::mt19937& rng, std::vector<std::uint32_t>& id) {
  constexpr std::uint32_t kEdgeSize = 32;
  id = shuffled_ids(kDenseGroups * kDenseGroupSize, rng);
  pt::Hypergraph h;
  h.num_nodes = kDenseGroups * kDenseGroupSize;
  h.node_weight.assign(h.num_nodes, 1);
  h.edge_offsets.push_back(0);
  std::vector<std::uint32_t> members(kDenseGroupSize);
  for (std::uint32_t g = 0; g < kDenseGroups; ++g) {
    for (std::uint32_t e = 0; e < kDenseGroupSize; ++e) {
      std::iota(members.begin(), members.end(), g * kDenseGroupSize);
      std::shuffle(members.begin(), members.end(), rng);
      for (std::uint32_t i = 0; i < kEdgeSize; ++i) h.pins.push_back(id[members[i]]);
      h.edge_offsets.push_back(static_cast<std::uint32_t>(h.pins.size()));
      h.edge_weight.push_back(1);
    }
    for (std::uint32_t i = 0; i < 8; ++i) h.pins.push_back(id[(g + i) % kDenseGroups * kDenseGroupSize + i]);
    h.edge_offsets.push_back(static_cast<std::uint32_t>(h.pins.size()));
    h.edge_weight.push_back(1);
  }
  h.finish_edges();
  return h;
}

TEST(PartitionerCoarsening, CommunitiesOfDenseGroupsStayWithinThemOnAnyThreads) {
  // Each node scans about a thousand members, so a round's slices are rated in many small runs
  // of nodes. However they run, communities hold nodes of one group only, and few nodes are left
  // alone (a node can take a neighbour's community as that neighbour leaves it).
  constexpr std::uint32_t kGroups = kDenseGroups, kSize = kDenseGroupSize;
  std::mt19937 rng(5);
  std::vector<std::uint32_t> id;
  const pt::Hypergraph h = dense_groups(rng, id);
  for (const std::uint32_t rounds : {1u, 2u}) {
    SCOPED_TRACE(rounds);
    const std::vector<std::uint32_t> comm = pt::communities(h, kSize, 9, {}, rounds);
    std::vector<std::uint32_t> size(h.num_nodes, 0), group(h.num_nodes, kGroups);
    for (std::uint32_t v = 0; v < h.num_nodes; ++v) {
      const std::uint32_t g = v / kSize, c = comm[id[v]];
      ++size[c];
      EXPECT_TRUE(group[c] == kGroups || group[c] == g) << "community " << c << " spans groups";
      group[c] = g;
    }
    std::uint32_t alone = 0;
    for (std::uint32_t v = 0; v < h.num_nodes; ++v) alone += size[comm[v]] == 1 ? 1 : 0;
    EXPECT_LT(alone, h.num_nodes / 10);
    for (const nembra_kernels::Tasks& tasks : {kThreaded, kReversed})
      EXPECT_EQ(pt::communities(h, kSize, 9, tasks, rounds), comm);
  }
}

TEST(PartitionerCoarsening, CommunitiesGrowFromGivenOnesAndTheirHierarchyKeepsGroupsApart) {
  // From every node alone, the same as without a start. From the cliques of a ring of cliques,
  // the cliques stay whole; from communities at the weight limit that each hold one node of the
  // next clique, nothing moves, though those nodes would rather go back.
  constexpr std::uint32_t kGroups = 100, kSize = 5;
  std::mt19937 rng(3);
  const std::vector<std::uint32_t> id = shuffled_ids(kGroups * kSize, rng);
  pt::Hypergraph ring = cliques(kGroups, kSize, id);
  for (std::uint32_t g = 0; g < kGroups; ++g) add_pair(ring, id[g * kSize], id[(g + 1) % kGroups * kSize + 1]);
  ring.finish_edges();
  std::vector<std::uint32_t> alone(ring.num_nodes);
  std::iota(alone.begin(), alone.end(), 0u);
  EXPECT_EQ(pt::communities(ring, alone, 100, 4, {}, 2), pt::communities(ring, 100, 4, {}, 2));
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full);
    const std::uint64_t limit = full ? kSize : 100;
    std::vector<std::uint32_t> start(ring.num_nodes), numbered(ring.num_nodes), id_of(kGroups, pt::kNone);
    for (std::uint32_t v = 0; v < ring.num_nodes; ++v)
      start[id[v]] = full && v % kSize == 0 ? (v / kSize + 1) % kGroups : v / kSize;
    // Communities come numbered in order of their first node.
    for (std::uint32_t v = 0, next = 0; v < ring.num_nodes; ++v) {
      if (id_of[start[v]] == pt::kNone) id_of[start[v]] = next++;
      numbered[v] = id_of[start[v]];
    }
    EXPECT_EQ(pt::communities(ring, start, limit, 4, {}, 2), numbered);
  }

  // On dense groups: every level's map reaches each of its coarse nodes, the node weights carry
  // over, no coarse node holds nodes of two groups, and the hierarchy is the same on threads.
  std::vector<std::uint32_t> dense_id;
  const pt::Hypergraph h = dense_groups(rng, dense_id);
  const pt::Hierarchy hy = pt::community_hierarchy(h, 200, 6, kDenseGroupSize, 7, 8, 0, 1, 2);
  ASSERT_GE(hy.levels.size(), 2u);
  std::vector<std::uint32_t> group(h.num_nodes);
  for (std::uint32_t v = 0; v < h.num_nodes; ++v) group[dense_id[v]] = v / kDenseGroupSize;
  for (std::size_t l = 0; l < hy.levels.size(); ++l) {
    SCOPED_TRACE(l);
    const pt::Hypergraph& fine = hy.below(h, l);
    const pt::Hypergraph& coarse = hy.levels[l];
    ASSERT_EQ(hy.maps[l].size(), fine.num_nodes);
    EXPECT_LT(coarse.num_nodes, fine.num_nodes);
    std::vector<std::uint64_t> weight(coarse.num_nodes, 0);
    std::vector<std::uint32_t> coarse_group(coarse.num_nodes, kDenseGroups);
    for (std::uint32_t v = 0; v < fine.num_nodes; ++v) {
      const std::uint32_t c = hy.maps[l][v];
      ASSERT_LT(c, coarse.num_nodes);
      weight[c] += fine.node_weight[v];
      EXPECT_TRUE(coarse_group[c] == kDenseGroups || coarse_group[c] == group[v]) << "coarse node " << c;
      coarse_group[c] = group[v];
    }
    EXPECT_EQ(weight, std::vector<std::uint64_t>(coarse.node_weight.begin(), coarse.node_weight.end()));
    group = coarse_group;
  }
  for (const nembra_kernels::Tasks& tasks : {kThreaded, kReversed})
    EXPECT_EQ(pt::community_hierarchy(h, 200, 6, kDenseGroupSize, 7, 8, 0, 1, 2, tasks).maps, hy.maps);
}

TEST(PartitionerFlows, SidesShrinkAndRegrowAroundAPiercedNode) {
  // A ladder of two rows of 20 unit nodes (node r * 20 + c), parts by column (0-9 and 10-19,
  // limit 30, so every retry's region still takes all but one node of each part), rails and rungs
  // of weight 10 but for the rail links 9 - 10 (3 each: the present cut of 6), two pairs of links
  // of 2 each (at light and light + 1) and a weak pair of 1 each at weak - weak + 1. The weak pair
  // is the first minimum cut and leaves one side too heavy, so the lighter side pierces a node
  // the other side reaches and holds up (its tree goes on past it along the rails): that side
  // must drop the nodes beyond the light links and keep those the other rail still reaches. The
  // flow ends at 4 with two cuts, and the more even one is taken: the source side's (columns
  // 0-10) when the light links are 10 - 12, the sink side's (9-19) when they are 7 - 9. So a side
  // found too large or too small shows.
  struct Case {
    std::uint32_t weak, light, first_of_part_1;
  };
  for (const Case c : {Case{17, 10, 11}, Case{15, 10, 11}, Case{1, 7, 9}, Case{3, 7, 9}}) {
    SCOPED_TRACE(testing::Message() << "weak links at column " << c.weak << ", light ones at " << c.light);
    pt::Hypergraph h;
    h.num_nodes = 40;
    h.node_weight.assign(h.num_nodes, 1);
    h.edge_offsets.push_back(0);
    auto edge = [&](std::uint32_t u, std::uint32_t v, std::uint32_t weight) {
      h.pins.insert(h.pins.end(), {u, v});
      h.edge_offsets.push_back(static_cast<std::uint32_t>(h.pins.size()));
      h.edge_weight.push_back(weight);
    };
    for (std::uint32_t r = 0; r < 2; ++r)
      for (std::uint32_t col = 0; col + 1 < 20; ++col)
        edge(r * 20 + col, r * 20 + col + 1,
             col == 9 ? 3 : col == c.light || col == c.light + 1 ? 2 : col == c.weak ? 1 : 10);
    for (std::uint32_t col = 0; col < 20; ++col) edge(col, 20 + col, 10);
    h.finish_edges();
    std::vector<std::uint32_t> part(h.num_nodes), expected(h.num_nodes);
    for (std::uint32_t v = 0; v < h.num_nodes; ++v) {
      part[v] = v % 20 >= 10;
      expected[v] = v % 20 >= c.first_of_part_1;
    }
    const std::vector<std::uint64_t> limits(2, 30);
    ASSERT_EQ(brute_metric(h, part), 6u);
    EXPECT_EQ(pt::refine_flows(h, 2, limits, part, 4), 2);
    EXPECT_EQ(part, expected);
  }
}

TEST(PartitionerInitial, SplitCandidatesGoDownSideBySideToTheSameSplit) {
  // A 12 x 12 x 12 grid of 4-pin hyperedges (each node and its three forward neighbours): enough
  // pins that a split's candidates are refined as separate tasks on its finest levels, where a
  // candidate reading or writing another's side would show as a split that depends on the runner.
  const pt::Hypergraph h = forward_grid(12);
  ASSERT_GE(h.pins.size(), pt::settings::kTaskPins);
  for (const std::uint32_t k : {2u, 4u}) {
    const std::uint64_t limit = (h.total_weight * 103 + 100 * k - 1) / (100 * k);
    for (const std::uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
      SCOPED_TRACE(testing::Message() << "k=" << k << " seed=" << seed);
      std::vector<std::uint32_t> alone, threaded, reversed;
      pt::recursive_bisection(h, k, limit, seed, alone);
      EXPECT_TRUE(kt::parts_within(part_weights(h, alone, k), 1, limit));
      pt::recursive_bisection(h, k, limit, seed, threaded, kThreaded);
      pt::recursive_bisection(h, k, limit, seed, reversed, kReversed);
      EXPECT_EQ(threaded, alone);
      EXPECT_EQ(reversed, alone);
    }
  }
}

TEST(PartitionerCoarsening, HubsStayApartWhereTheyHoldManyPins) {
  // A grid of cells, each tied to its row's hub, its column's hub and the next cell of its row
  // (24 x 24 cells, 48 hubs of degree 24 against an average of 5.5; the hubs hold a third of the
  // pins): every hub stays alone, and the cells still group along their rows. With 300 cliques of
  // 5 beside the grid, the hubs hold an eighth of the pins and are grouped like any other node.
  // The same holds for the clusters of a bisection's level.
  constexpr std::uint32_t kSide = 24, kCells = kSide * kSide, kHubs = 2 * kSide;
  for (const std::uint32_t groups : {0u, 300u}) {
    SCOPED_TRACE(testing::Message() << groups << " cliques beside the grid");
    std::mt19937 rng(5);
    const std::uint32_t n = kCells + kHubs + groups * 5;
    const std::vector<std::uint32_t> id = shuffled_ids(n, rng);
    const std::vector<std::uint32_t> clique_ids(id.begin() + kCells + kHubs, id.end());
    pt::Hypergraph h = cliques(groups, 5, clique_ids);
    h.num_nodes = n;
    h.node_weight.assign(n, 1);
    for (std::uint32_t c = 0; c < kCells; ++c) {
      add_pair(h, id[c], id[kCells + c / kSide]);
      add_pair(h, id[c], id[kCells + kSide + c % kSide]);
      if (c % kSide + 1 < kSide) add_pair(h, id[c], id[c + 1]);
    }
    h.finish_edges();
    const std::vector<std::uint32_t> comm = pt::communities(h, 100, 3);
    std::vector<std::uint32_t> members(n, 0);
    for (std::uint32_t v = 0; v < n; ++v) ++members[comm[v]];
    std::uint32_t alone_hubs = 0, grouped_cells = 0;
    for (std::uint32_t i = 0; i < kHubs; ++i) alone_hubs += members[comm[id[kCells + i]]] == 1 ? 1 : 0;
    for (std::uint32_t c = 0; c < kCells; ++c) grouped_cells += members[comm[id[c]]] > 1 ? 1 : 0;
    EXPECT_GE(grouped_cells, kCells * 9 / 10);
    // A bisection's level (no partition, no pairs) keeps its hubs out of its clusters the same way.
    pt::Hypergraph coarse;
    std::vector<std::uint32_t> cluster_of;
    ASSERT_TRUE(pt::coarsen(h, 4, 7, coarse, cluster_of, nullptr, false));
    std::vector<std::uint32_t> in_cluster(coarse.num_nodes, 0);
    for (std::uint32_t v = 0; v < n; ++v) ++in_cluster[cluster_of[v]];
    std::uint32_t unclustered_hubs = 0;
    for (std::uint32_t i = 0; i < kHubs; ++i) unclustered_hubs += in_cluster[cluster_of[id[kCells + i]]] == 1 ? 1 : 0;
    if (groups == 0) {
      EXPECT_EQ(alone_hubs, kHubs);
      EXPECT_EQ(unclustered_hubs, kHubs);
      for (const nembra_kernels::Tasks& tasks : {kThreaded, kReversed}) EXPECT_EQ(pt::communities(h, 100, 3, tasks), comm);
    } else {
      EXPECT_LT(alone_hubs, kHubs / 2);
      EXPECT_LT(unclustered_hubs, kHubs / 2);
    }
  }
}
