// The initial k-way partition of the coarsest level: recursive bisection. Each split is multilevel:
// the sub-hypergraph is coarsened to about fifty nodes, bisected there by the best of several
// greedy and breadth-first growings refined by 2-way FM, and projected back level by level with
// 2-way FM at each, as several of its best growings side by side; on the way, at about a hundred
// nodes, it is grown again and the best of all go on (on hypergraphs with hundreds of nodes per part, the deeper splits also grow on the
// sub-hypergraph itself, and the better of the two is kept).
// A hyperedge cut by a split lives on in both halves as its members there (cut-net splitting), so
// the cuts of all splits add up to the connectivity metric of the k-way result.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "common.h"
#include "partitioner.h"

namespace nembra_kernels::partitioner {
namespace {

std::uint32_t ceil_log2(std::uint32_t num_parts) {
  std::uint32_t d = 0;
  while ((1u << d) < num_parts) ++d;
  return d;
}

// The members of h on one side, with each hyperedge restricted to them (kept from two members).
Hypergraph side_of(const Hypergraph& h, const std::vector<std::uint32_t>& side, std::uint32_t which,
                   std::vector<std::uint32_t>& local_to_parent) {
  std::vector<std::uint32_t> local(h.num_nodes, kNone);
  local_to_parent.clear();
  Hypergraph out;
  for (std::uint32_t v = 0; v < h.num_nodes; ++v) {
    if (side[v] != which) continue;
    local[v] = static_cast<std::uint32_t>(local_to_parent.size());
    local_to_parent.push_back(v);
    out.node_weight.push_back(h.node_weight[v]);
  }
  out.num_nodes = static_cast<std::uint32_t>(local_to_parent.size());
  out.edge_offsets.push_back(0);
  for (std::uint32_t e = 0; e < h.num_hyperedges; ++e) {
    const std::size_t start = out.pins.size();
    for (std::uint32_t j = h.edge_offsets[e]; j < h.edge_offsets[e + 1]; ++j)
      if (side[h.pins[j]] == which) out.pins.push_back(local[h.pins[j]]);
    if (out.pins.size() - start < 2) {
      out.pins.resize(start);
      continue;
    }
    out.edge_offsets.push_back(static_cast<std::uint32_t>(out.pins.size()));
    out.edge_weight.push_back(h.edge_weight[e]);
  }
  out.finish_edges();
  return out;
}

// Whether both sides of side weigh within their limits.
bool fits_limits(const Hypergraph& h, const std::vector<std::uint32_t>& side, const std::vector<std::uint64_t>& limits) {
  std::uint64_t w0 = 0;
  for (std::uint32_t v = 0; v < h.num_nodes; ++v) w0 += side[v] == 0 ? h.node_weight[v] : 0;
  return w0 <= limits[0] && h.total_weight - w0 <= limits[1];
}

// How a split compares with another within limits: one within them comes first, then the lower cut.
using SplitOrder = std::pair<bool, std::uint64_t>;
SplitOrder split_order(const Hypergraph& h, const std::vector<std::uint32_t>& side,
                       const std::vector<std::uint64_t>& limits) {
  return {!fits_limits(h, side, limits), connectivity_metric(h, side)};
}

}  // namespace

void breadth_first_bisection(const Hypergraph& h, std::uint64_t target0, std::uint64_t max0,
                             const std::vector<std::uint32_t>& order, std::vector<std::uint32_t>& side) {
  side.assign(h.num_nodes, 1);
  std::vector<char> reached(h.num_nodes, 0), scanned(h.num_hyperedges, 0);
  std::vector<std::uint32_t> queue;
  queue.reserve(h.num_nodes);
  std::uint64_t w0 = 0;
  std::size_t head = 0, next = 0;
  while (w0 < target0) {
    if (head == queue.size()) {
      while (next < order.size() && reached[order[next]]) ++next;
      if (next == order.size()) break;
      reached[order[next]] = 1;
      queue.push_back(order[next]);
    }
    const std::uint32_t v = queue[head++];
    if (w0 + h.node_weight[v] > max0) continue;
    side[v] = 0;
    w0 += h.node_weight[v];
    for (std::uint32_t i = h.node_offsets[v]; i < h.node_offsets[v + 1]; ++i) {
      const std::uint32_t e = h.incidence[i];
      if (scanned[e]) continue;
      scanned[e] = 1;
      for (std::uint32_t j = h.edge_offsets[e]; j < h.edge_offsets[e + 1]; ++j)
        if (!reached[h.pins[j]]) {
          reached[h.pins[j]] = 1;
          queue.push_back(h.pins[j]);
        }
    }
  }
}

namespace {

// Keeps the best count of sides by their orders (one per side), best first (the earlier among
// equals).
void keep_best(const std::vector<SplitOrder>& orders, std::size_t count,
               std::vector<std::vector<std::uint32_t>>& sides) {
  std::vector<std::pair<SplitOrder, std::size_t>> ranked;
  for (std::size_t c = 0; c < sides.size(); ++c) ranked.push_back({orders[c], c});
  std::sort(ranked.begin(), ranked.end());
  ranked.resize(std::min(count, ranked.size()));
  std::vector<std::vector<std::uint32_t>> kept;
  for (const auto& r : ranked) kept.push_back(std::move(sides[r.second]));
  sides = std::move(kept);
}

// keep_best by the sides' orders on h within limits.
void keep_best(const Hypergraph& h, const std::vector<std::uint64_t>& limits, std::size_t count,
               std::vector<std::vector<std::uint32_t>>& sides) {
  std::vector<SplitOrder> orders;
  for (const std::vector<std::uint32_t>& side : sides) orders.push_back(split_order(h, side, limits));
  keep_best(orders, count, sides);
}

// The best count of several growings of side 0 towards target0 (greedy ones, then breadth_first
// breadth-first ones), each refined by 2-way FM within limits, best first: a result within the
// limits before any that is not, then the lower cut, and among equals the earlier trial. Trials
// are independent (each starts from its own rotation of the node order), so they run as separate
// tasks.
std::vector<std::vector<std::uint32_t>> grown_bisections(const Hypergraph& h, const std::vector<std::uint64_t>& limits,
                                                         std::uint64_t target0, std::uint64_t seed, std::uint32_t greedy,
                                                         std::uint32_t breadth_first, std::size_t count,
                                                         const Tasks& tasks) {
  const std::uint32_t num_trials = greedy + breadth_first;
  // Trial t visits the nodes from its start on; the starts add up, so each trial's order is the
  // previous one rotated by its own start.
  std::vector<std::uint32_t> rotation(num_trials);
  std::uint64_t at = 0;
  for (std::uint32_t t = 0; t < num_trials; ++t) {
    const std::uint64_t z = mix64(seed ^ mix64(t + 1));
    at = (at + z % h.num_nodes) % h.num_nodes;
    rotation[t] = static_cast<std::uint32_t>(at);
  }
  std::vector<std::vector<std::uint32_t>> sides(num_trials);
  std::vector<SplitOrder> orders(num_trials);
  tasks_for(h, tasks).for_each(num_trials, [&](std::uint64_t t) {
    std::vector<std::uint32_t> order(h.num_nodes);
    for (std::uint32_t i = 0, v = rotation[t]; i < h.num_nodes; ++i, v = v + 1 == h.num_nodes ? 0 : v + 1) order[i] = v;
    if (t < greedy) grow_bisection(h, target0, limits[0], order, sides[t]);
    else breadth_first_bisection(h, target0, limits[0], order, sides[t]);
    refine_bisection(h, limits, sides[t], settings::kTrialPasses, tasks);
    orders[t] = split_order(h, sides[t], limits);
  });
  keep_best(orders, count, sides);
  return sides;
}

// Breadth-first growings per split grown on g: fewer where its trials run one after another on
// the calling thread (see tasks_for).
std::uint32_t breadth_first_trials(const Hypergraph& g) {
  return g.pins.size() >= settings::kTaskPins ? settings::kBreadthFirstTrials : settings::kInlineBreadthFirstTrials;
}

// Splits h into sides 0 and 1 for k0 and k1 final parts of weight at most max_part_size each;
// multilevel unless direct.
std::vector<std::uint32_t> bisect(const Hypergraph& h, std::uint32_t k0, std::uint32_t k1,
                                  std::uint64_t max_part_size, std::uint64_t seed, bool direct, const Tasks& tasks) {
  const std::uint32_t num_parts = k0 + k1;
  const double w = double(h.total_weight);
  // Each of the ceil(log2 num_parts) levels of splits below gets an equal share of the slack that the
  // final limit leaves over this sub-problem's average part.
  double eps = std::pow(double(max_part_size) * num_parts / std::max(w, 1.0),
                        1.0 / std::max<std::uint32_t>(ceil_log2(num_parts), 1)) -
               1.0;
  eps = std::max(eps, 0.0);
  std::uint64_t max0 = static_cast<std::uint64_t>(std::floor((1.0 + eps) * w * k0 / num_parts));
  std::uint64_t max1 = static_cast<std::uint64_t>(std::floor((1.0 + eps) * w * k1 / num_parts));
  max0 = std::min(max0, max_part_size * k0);
  max1 = std::min(max1, max_part_size * k1);
  if (max0 + max1 < h.total_weight) max0 = h.total_weight - max1;
  const std::uint64_t target0 = static_cast<std::uint64_t>(std::ceil(w * k0 / num_parts));
  const std::vector<std::uint64_t> limits{max0, max1};

  // The hierarchy of this split alone, free of any partition.
  constexpr std::uint64_t coarsest_nodes = settings::kBisectionCoarsest;
  const std::uint64_t max_cluster_weight =
      std::max<std::uint64_t>(1, (3 * h.total_weight + 2 * coarsest_nodes - 1) / (2 * coarsest_nodes));
  Hierarchy hy = direct ? Hierarchy{}
                        : coarsen_hierarchy(h, coarsest_nodes, max_cluster_weight, seed,
                                            settings::kBisectionHierarchySalt, false, nullptr, tasks,
                                            settings::kBisectionCapRaises);
  const Hypergraph& coarsest = hy.coarsest(h);
  // Coarse levels may exceed the limits by their heaviest node less one, so that a heavy cluster
  // does not lock the split in place; the finest level keeps the limits themselves.
  auto allowance = [&](const Hypergraph& g) {
    const std::uint32_t heaviest = heaviest_node_weight(g);
    return std::vector<std::uint64_t>{max0 + heaviest - 1, max1 + heaviest - 1};
  };
  // A split grown on a coarsened hierarchy goes down it as its settings::kBisectionCandidates
  // best trials, each projected and refined on every level; the best on the finest goes on.
  // Splits of settings::kCandidateMaxPins pins or more go down as their best trial alone.
  const std::size_t candidates =
      direct || h.pins.size() >= settings::kCandidateMaxPins ? 1 : settings::kBisectionCandidates;
  std::vector<std::vector<std::uint32_t>> sides =
      direct ? grown_bisections(h, limits, target0, seed, settings::kDirectGreedyTrials,
                                settings::kDirectBreadthFirstTrials, 1, tasks)
             : grown_bisections(coarsest, hy.levels.empty() ? limits : allowance(coarsest), target0, seed,
                                settings::kGrowingTrials, breadth_first_trials(coarsest), candidates, tasks);
  // The split is grown twice: on the coarsest level, and again on the coarsest of the finer levels
  // with at least settings::kBisectionSecondGrowing nodes (walk index second - 1), where the
  // best of both growings go on.
  std::size_t second = 0;
  for (std::size_t level = hy.levels.size(); level-- > 0;)
    if (hy.below(h, level).num_nodes >= settings::kBisectionSecondGrowing) {
      second = level + 1;
      break;
    }
  for (std::size_t level = hy.levels.size(); level-- > 0;) {
    const Hypergraph& finer = hy.below(h, level);
    const std::vector<std::uint64_t> level_limits = level == 0 ? limits : allowance(finer);
    const Tasks& each = tasks_for(finer, tasks);
    each.for_each(sides.size(), [&](std::uint64_t c) {
      std::vector<std::uint32_t>& side = sides[c];
      side = project(hy.maps[level], side);
      if (level == 0 && !fits_limits(h, side, limits)) rebalance(h, 2, limits, side);
      refine_bisection(finer, level_limits, side, settings::kBisectionLevelPasses, tasks);
    });
    hy.release_coarsest();
    if (level + 1 == second) {
      std::vector<std::vector<std::uint32_t>> grown = grown_bisections(
          finer, level_limits, target0, seed, settings::kGrowingTrials, breadth_first_trials(finer), candidates, tasks);
      each.for_each(grown.size(), [&](std::uint64_t c) {
        refine_bisection(finer, level_limits, grown[c], settings::kBisectionLevelPasses, tasks);
      });
      for (std::vector<std::uint32_t>& side : grown) sides.push_back(std::move(side));
      keep_best(finer, level_limits, candidates, sides);
    }
  }
  keep_best(h, limits, 1, sides);
  std::vector<std::uint32_t> side = std::move(sides[0]);
  if (!fits_limits(h, side, limits) && rebalance(h, 2, limits, side))
    refine_bisection(h, limits, side, settings::kBisectionLevelPasses, tasks);
  return side;
}

// Hands the memory freed by the splits' threads back (see settings::kReleasePins).
void release_freed_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// How a split of h for k0 and k1 final parts compares with another: one whose sides both fit
// what their parts can hold comes first, then the lower cut.
std::pair<bool, std::uint64_t> split_cost(const Hypergraph& h, const std::vector<std::uint32_t>& side,
                                          std::uint32_t k0, std::uint32_t k1, std::uint64_t max_part_size) {
  return split_order(h, side, {max_part_size * k0, max_part_size * k1});
}

// own: h itself when this split may release it once its halves are cut out (nullptr for the
// caller's hypergraph). direct_parts: splits into at most this many parts are also tried direct.
// The two halves of a split share nothing but out, where each writes only its own nodes, so they
// run as separate tasks.
void split(const Hypergraph& h, Hypergraph* own, const std::vector<std::uint32_t>& ids, std::uint32_t num_parts,
           std::uint32_t base, std::uint64_t max_part_size, std::uint32_t direct_parts, std::uint64_t seed,
           const Tasks& tasks, std::vector<std::uint32_t>& out) {
  if (num_parts == 1 || h.num_nodes <= 1) {
    for (std::uint32_t v : ids) out[v] = base;
    return;
  }
  if (h.num_nodes <= num_parts) {
    for (std::uint32_t v = 0; v < h.num_nodes; ++v) out[ids[v]] = base + v;
    return;
  }
  const std::uint32_t k0 = num_parts / 2, k1 = num_parts - k0;
  std::vector<std::uint32_t> side;
  if (num_parts <= direct_parts) {
    // Growing on the sub-hypergraph itself wins on hypergraphs without much locality, where
    // coarsening merges nodes that a good split would keep apart; on ones built of many small
    // dense groups the multilevel split wins by far. Both run, as separate tasks, and the split of
    // the lower cut is kept (the direct one among equals).
    std::vector<std::uint32_t> tried[2];
    tasks_for(h, tasks).for_each(2, [&](std::uint64_t t) {
      tried[t] = bisect(h, k0, k1, max_part_size, seed, t == 0, tasks);
    });
    side = std::move(tried[split_cost(h, tried[1], k0, k1, max_part_size) <
                                   split_cost(h, tried[0], k0, k1, max_part_size)
                               ? 1
                               : 0]);
  } else {
    side = bisect(h, k0, k1, max_part_size, seed, false, tasks);
  }
  if (h.pins.size() >= settings::kReleasePins) release_freed_memory();
  // Both halves are cut out before either is split further, so that h (when it is the caller's
  // half) can go first: only one level of halves is held at a time, not one per level of splits.
  const Tasks& halves = tasks_for(h, tasks);
  Hypergraph sub[2];
  std::vector<std::uint32_t> sub_ids[2];
  halves.for_each(2, [&](std::uint64_t which) {
    std::vector<std::uint32_t> local_to_parent;
    sub[which] = side_of(h, side, static_cast<std::uint32_t>(which), local_to_parent);
    sub_ids[which].resize(local_to_parent.size());
    for (std::size_t i = 0; i < local_to_parent.size(); ++i) sub_ids[which][i] = ids[local_to_parent[i]];
  });
  if (own != nullptr) *own = Hypergraph{};
  halves.for_each(2, [&](std::uint64_t which) {
    split(sub[which], &sub[which], sub_ids[which], which == 0 ? k0 : k1, which == 0 ? base : base + k0,
          max_part_size, direct_parts, mix64(seed ^ (which + 1)), tasks, out);
  });
}

}  // namespace

void recursive_bisection(const Hypergraph& h, std::uint32_t num_parts, std::uint64_t max_part_size, std::uint64_t seed,
                         std::vector<std::uint32_t>& part, const Tasks& tasks) {
  part.assign(h.num_nodes, 0);
  if (num_parts <= 1 || h.num_nodes == 0) return;
  std::vector<std::uint32_t> ids(h.num_nodes);
  for (std::uint32_t v = 0; v < h.num_nodes; ++v) ids[v] = v;
  const std::uint32_t direct_parts =
      h.num_nodes / num_parts >= settings::kDirectNodesPerPart ? num_parts / settings::kDirectPartsShare : 0;
  split(h, nullptr, ids, num_parts, 0, max_part_size, direct_parts, seed, tasks, part);
  release_freed_memory();
}

}  // namespace nembra_kernels::partitioner
