// The multilevel cycle: coarsen to a few dozen nodes per part, partition the coarsest level,
// then project level by level with k-way FM and flow refinement at each.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <queue>
#include <utility>
#include <vector>

#include "common.h"
#include "partitioner.h"

namespace nembra_kernels::partitioner {

namespace {
using settings::Schedule;

const Schedule& schedule_for(const Hypergraph& h) {
  const Schedule* schedule = settings::kSchedules;
  while (h.pins.size() > schedule->max_pins) ++schedule;
  return *schedule;
}

// Flow rounds on one level and the scale their regions grow by.
struct FlowRun {
  std::uint32_t rounds;
  std::uint32_t region_scale = settings::kFlowRegionScale;
};

// A level's flow run where the schedule gives it none (rounds == 0): on a level with a cut of at
// most 1 / flow_cut_share of its hyperedges' weight, flow_small_coarsest rounds with regions grown
// by kFlowWideScale (kFlowFinestScale on the finest); otherwise, in the first cycle (small_nodes),
// flow_small_coarsest rounds at the usual scale on a level of at most flow_small_nodes nodes, and
// at kFlowFinestScale on a finest level of at most kFlowFinestNodes.
FlowRun level_flows(const Hypergraph& g, const std::vector<std::uint32_t>& part, const Schedule& plan,
                    std::uint32_t rounds, bool small_nodes, bool finest) {
  if (rounds > 0 || plan.flow_small_coarsest == 0) return {rounds};
  if (plan.flow_cut_share > 0) {
    std::uint64_t edge_weight = 0;
    for (const std::uint32_t w : g.edge_weight) edge_weight += w;
    if (connectivity_metric(g, part) * plan.flow_cut_share <= edge_weight)
      return {plan.flow_small_coarsest, finest ? settings::kFlowFinestScale : settings::kFlowWideScale};
  }
  if (small_nodes && g.num_nodes <= plan.flow_small_nodes) return {plan.flow_small_coarsest};
  if (small_nodes && finest && g.num_nodes <= settings::kFlowFinestNodes)
    return {plan.flow_small_coarsest, settings::kFlowFinestScale};
  return {0};
}

// Flow refinement, then FM again when the flows lowered the metric.
void refine_flows_then_fm(const Hypergraph& g, std::uint32_t num_parts, const std::vector<std::uint64_t>& limits,
                          std::vector<std::uint32_t>& part, FlowRun flows, std::uint32_t passes,
                          const Tasks& tasks) {
  if (flows.rounds > 0 &&
      refine_flows(g, num_parts, limits, part, flows.rounds, tasks, flows.region_scale) > 0)
    refine(g, num_parts, limits, part, passes, tasks);
}
}  // namespace

namespace {

std::vector<std::uint32_t> one_cycle(const Hypergraph& h, std::uint32_t num_parts, std::uint64_t max_part_size,
                                     std::uint64_t seed, const Schedule& plan, const Tasks& tasks) {
  std::vector<std::uint32_t> part(h.num_nodes, 0);
  if (h.num_nodes == 0 || num_parts <= 1) return part;
  if (h.num_nodes <= num_parts) {
    for (std::uint32_t v = 0; v < h.num_nodes; ++v) part[v] = v;
    return part;
  }
  const std::uint64_t limit_nodes =
      std::max<std::uint64_t>(settings::kCoarsestNodesPerPart * num_parts,
                              std::min<std::uint64_t>(settings::kCoarsestNodesPerPartMax * num_parts,
                                                      h.num_nodes / settings::kCoarsestNodeShare));
  const std::uint64_t max_cluster_weight =
      std::max<std::uint64_t>(1, std::min<std::uint64_t>({(3 * h.total_weight + 2 * limit_nodes - 1) / (2 * limit_nodes),
                                                          max_part_size / settings::kClusterPartShare,
                                                          settings::kMaxClusterWeight}));
  // Pairs per level: each level at most halves the nodes, so the hierarchy goes deeper in gentler
  // steps and every level's FM sees clusters formed from ratings on the level just below. On
  // smaller hypergraphs, and on larger ones of few nodes, the clusters also stay within
  // communities, so that pairing does not merge across loosely tied groups; on larger ones of
  // many pins per node, the communities grow again on the first level (community_hierarchy).
  std::vector<std::uint32_t> groups;
  const bool small = h.pins.size() <= settings::kCommunityMaxPins;
  const bool few_nodes = h.num_nodes <= settings::kCommunityMaxNodes;
  const bool dense = !small && few_nodes && h.pins.size() > settings::kCommunityDensePinsPerNode * h.num_nodes;
  const std::uint64_t community_weight = std::max<std::uint64_t>(1, max_part_size / settings::kCommunityPartShare);
  const std::uint64_t community_seed = mix64(seed ^ settings::kCommunitySalt);
  if ((small || few_nodes) && !dense)
    groups = communities(h, community_weight, community_seed, tasks,
                         small ? settings::kCommunityRounds : settings::kCommunityLargeRounds);
  Hierarchy hy =
      dense ? community_hierarchy(h, limit_nodes, max_cluster_weight, community_weight, seed, community_seed,
                                  settings::kCycleHierarchySalt, settings::kCommunityDenseRounds,
                                  settings::kCommunityDenseLevelRounds, tasks)
            : coarsen_hierarchy(h, limit_nodes, max_cluster_weight, seed, settings::kCycleHierarchySalt, true,
                                groups.empty() ? nullptr : &groups, tasks);
  const Hypergraph& coarsest = hy.coarsest(h);
  // Coarse levels may exceed the limit by their heaviest node less one, so that their heavy nodes
  // do not lock the partition in place; each finer level rebalances to its own allowance, and the
  // finest to the limit itself.
  auto allowance = [&](const Hypergraph& g) {
    return std::vector<std::uint64_t>(num_parts, max_part_size + heaviest_node_weight(g) - 1);
  };
  std::vector<std::uint32_t> coarse_part;
  recursive_bisection(coarsest, num_parts, max_part_size, seed, coarse_part, tasks);
  {
    const std::vector<std::uint64_t> limits = allowance(coarsest);
    rebalance(coarsest, num_parts, limits, coarse_part);
    refine(coarsest, num_parts, limits, coarse_part, settings::kCoarsestFmPasses, tasks);
    const std::uint32_t rounds = plan.flow_coarsest == 0 && coarsest.pins.size() <= settings::kSmallLevelPins
                                     ? plan.flow_small_coarsest
                                     : plan.flow_coarsest;
    refine_flows_then_fm(coarsest, num_parts, limits, coarse_part, {rounds}, settings::kCoarsestFmPasses, tasks);
  }
  for (std::size_t level = hy.levels.size(); level-- > 0;) {
    const Hypergraph& finer = hy.below(h, level);
    std::vector<std::uint32_t> finer_part = project(hy.maps[level], coarse_part);
    hy.release_coarsest();
    const std::vector<std::uint64_t> limits = level == 0 ? std::vector<std::uint64_t>(num_parts, max_part_size)
                                                         : allowance(finer);
    rebalance(finer, num_parts, limits, finer_part);
    refine(finer, num_parts, limits, finer_part, settings::kLevelFmPasses, tasks);
    refine_flows_then_fm(finer, num_parts, limits, finer_part, level_flows(finer, finer_part, plan, plan.flow_levels, true, level == 0),
                         settings::kLevelFmPasses, tasks);
    coarse_part = std::move(finer_part);
  }
  const std::vector<std::uint64_t> max_weight(num_parts, max_part_size);
  rebalance(h, num_parts, max_weight, coarse_part);
  return coarse_part;
}

// A second cycle that keeps part: clusters never cross a part, so the coarsest level inherits it
// unchanged, and each level on the way back refines it again. Flow refinement runs flow_rounds
// rounds on every level, or where that is 0, small_rounds on the coarse levels of at most
// settings::kSmallLevelPins pins, and otherwise what level_flows gives a level of a small cut.
void v_cycle(const Hypergraph& h, std::uint32_t num_parts, std::uint64_t max_part_size, std::uint64_t seed,
             std::vector<std::uint32_t>& part, const Schedule& plan, std::uint32_t flow_rounds,
             std::uint32_t small_rounds, const Tasks& tasks) {
  const std::uint64_t limit_nodes = settings::kCoarsestNodesPerPart * num_parts;
  const std::uint64_t max_cluster_weight = std::max<std::uint64_t>(
      1, std::min<std::uint64_t>((3 * h.total_weight + 2 * limit_nodes - 1) / (2 * limit_nodes),
                                 max_part_size / settings::kClusterPartShare));
  Hierarchy hy =
      coarsen_hierarchy(h, limit_nodes, max_cluster_weight, seed, settings::kCycleHierarchySalt, false, &part, tasks);
  const std::vector<std::uint64_t> limits(num_parts, max_part_size);
  std::vector<std::uint32_t> coarse_part = hy.parts.empty() ? part : hy.parts.back();
  for (std::size_t level = hy.levels.size(); level-- > 0;) {
    refine(hy.levels[level], num_parts, limits, coarse_part, settings::kLevelFmPasses, tasks);
    const std::uint32_t rounds =
        flow_rounds == 0 && hy.levels[level].pins.size() <= settings::kSmallLevelPins ? small_rounds : flow_rounds;
    refine_flows_then_fm(hy.levels[level], num_parts, limits, coarse_part,
                         level_flows(hy.levels[level], coarse_part, plan, rounds, false, false), settings::kLevelFmPasses,
                         tasks);
    coarse_part = project(hy.maps[level], coarse_part);
    hy.release_coarsest();
  }
  refine(h, num_parts, limits, coarse_part, settings::kLevelFmPasses, tasks);
  refine_flows_then_fm(h, num_parts, limits, coarse_part, level_flows(h, coarse_part, plan, flow_rounds, false, true),
                       settings::kLevelFmPasses, tasks);
  part = std::move(coarse_part);
}

// Nodes in no hyperedge of two or more pins cost nothing in any part, but FM never moves them
// (they gain nothing anywhere), so wherever the cycle drops them they take room that tied nodes
// need. When there are such free nodes, the others are partitioned on their own, and the free
// ones then go, heaviest first, to the lightest part; a rebalancing follows for node weights that
// do not pack. Returns false (part untouched) when there are none, or nothing but them.
bool place_free_nodes_last(const Hypergraph& h, std::uint32_t num_parts, std::uint64_t max_part_size,
                           std::uint64_t seed, const Tasks& tasks, std::vector<std::uint32_t>& part) {
  std::vector<std::uint32_t> tied_id(h.num_nodes, kNone);
  for (std::uint32_t e = 0; e < h.num_hyperedges; ++e)
    if (h.edge_size(e) >= 2)
      for (std::uint32_t i = h.edge_offsets[e]; i < h.edge_offsets[e + 1]; ++i) tied_id[h.pins[i]] = 0;
  std::uint32_t tied = 0;
  std::vector<std::uint32_t> free_nodes;
  for (std::uint32_t v = 0; v < h.num_nodes; ++v) {
    if (tied_id[v] == kNone) free_nodes.push_back(v);
    else tied_id[v] = tied++;
  }
  if (free_nodes.empty() || tied == 0) return false;
  // The tied nodes and every hyperedge with one of them (a one-pin hyperedge of a free node is
  // left out: it costs nothing either).
  Hypergraph g;
  g.num_nodes = tied;
  for (std::uint32_t v = 0; v < h.num_nodes; ++v)
    if (tied_id[v] != kNone) g.node_weight.push_back(h.node_weight[v]);
  g.edge_offsets.push_back(0);
  for (std::uint32_t e = 0; e < h.num_hyperedges; ++e) {
    if (h.edge_size(e) == 0 || tied_id[h.pins[h.edge_offsets[e]]] == kNone) continue;
    for (std::uint32_t i = h.edge_offsets[e]; i < h.edge_offsets[e + 1]; ++i) g.pins.push_back(tied_id[h.pins[i]]);
    g.edge_offsets.push_back(static_cast<std::uint32_t>(g.pins.size()));
    g.edge_weight.push_back(h.edge_weight[e]);
    g.edge_rating.push_back(h.edge_rating[e]);
  }
  g.num_hyperedges = static_cast<std::uint32_t>(g.edge_weight.size());
  g.build_incidence();
  std::stable_sort(free_nodes.begin(), free_nodes.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return h.node_weight[a] > h.node_weight[b]; });
  // The tied nodes over parts parts, then the free ones each into the lightest part (the lower
  // index among equals).
  auto place = [&](std::uint32_t parts, std::vector<std::uint32_t>& out) {
    const std::vector<std::uint32_t> tied_part = partition(g, parts, max_part_size, seed, tasks);
    out.assign(h.num_nodes, 0);
    std::vector<std::uint64_t> weight(num_parts, 0);
    for (std::uint32_t v = 0; v < h.num_nodes; ++v) {
      if (tied_id[v] == kNone) continue;
      out[v] = tied_part[tied_id[v]];
      weight[out[v]] += h.node_weight[v];
    }
    using Entry = std::pair<std::uint64_t, std::uint32_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> lightest;
    for (std::uint32_t p = 0; p < num_parts; ++p) lightest.push({weight[p], p});
    for (const std::uint32_t v : free_nodes) {
      const auto [w, p] = lightest.top();
      lightest.pop();
      out[v] = p;
      lightest.push({w + h.node_weight[v], p});
    }
    rebalance(h, num_parts, std::vector<std::uint64_t>(num_parts, max_part_size), out);
  };
  place(num_parts, part);
  // Spread over all num_parts parts, tied nodes of one long chain are cut num_parts times where
  // fewer, fuller parts would do; packed into the fewest parts that hold them (with a 1/32 margin
  // for the balancing), groups that want num_parts parts are split. Both are tried, the lower
  // metric kept.
  const std::uint64_t room = std::max<std::uint64_t>(1, max_part_size - max_part_size / settings::kPackMarginShare);
  const std::uint64_t fewest = std::max<std::uint64_t>(1, (g.total_weight + room - 1) / room);
  if (fewest < num_parts) {
    std::vector<std::uint32_t> packed;
    place(static_cast<std::uint32_t>(fewest), packed);
    if (connectivity_metric(h, packed) < connectivity_metric(h, part)) part = std::move(packed);
  }
  return true;
}

}  // namespace

std::uint32_t heaviest_node_weight(const Hypergraph& h) {
  std::uint32_t heaviest = 1;
  for (std::uint32_t w : h.node_weight) heaviest = std::max(heaviest, w);
  return heaviest;
}

std::vector<std::uint32_t> partition(const Hypergraph& h, std::uint32_t num_parts, std::uint64_t max_part_size,
                                     std::uint64_t seed, const Tasks& tasks) {
  if (std::vector<std::uint32_t> part;
      num_parts > 1 && place_free_nodes_last(h, num_parts, max_part_size, seed, tasks, part))
    return part;
  // Independent cycles differ in their visit orders and bisection starts.
  const Schedule& schedule = schedule_for(h);
  const std::uint32_t cycles = schedule.cycles;
  std::vector<std::uint32_t> best;
  std::uint64_t best_metric = 0;
  for (std::uint32_t c = 0; c < cycles; ++c) {
    std::vector<std::uint32_t> part = one_cycle(h, num_parts, max_part_size, mix64(seed + c), schedule, tasks);
    if (cycles == 1) {
      best = std::move(part);
      break;
    }
    const std::uint64_t metric = connectivity_metric(h, part);
    if (best.empty() || metric < best_metric) {
      best = std::move(part);
      best_metric = metric;
    }
  }
  // V-cycles until the schedule's count, or until one lowers the metric by less than
  // 1 / settings::kVCycleStopShare: the next would find less still.
  std::uint64_t metric = schedule.v_cycles > 1 ? connectivity_metric(h, best) : 0;
  for (std::uint32_t r = 0; r < schedule.v_cycles; ++r) {
    v_cycle(h, num_parts, max_part_size, mix64(seed ^ (settings::kVCycleSeedSalt + r)), best, schedule,
            r < schedule.flow_v_cycles ? schedule.flow_levels : 0, schedule.flow_small_v_levels, tasks);
    if (r + 1 == schedule.v_cycles) break;
    const std::uint64_t after = connectivity_metric(h, best);
    if ((metric - std::min(after, metric)) * settings::kVCycleStopShare < metric) break;
    metric = after;
  }
  return best;
}

}  // namespace nembra_kernels::partitioner
