// A multilevel k-way partitioner for the connectivity metric (sum over hyperedges of their weight
// times the number of distinct parts among their members, minus one), under a per-part weight
// limit. compute_node_preferences runs it in one block on the whole hypergraph, its independent
// pieces of work on the launch's task runner (Tasks).
//
// Coarsening (partitioner_coarsen.cpp) clusters nodes by a hyperedge-aware rating, the sum over
// shared hyperedges of their rating weight (the fixed-point w(e) / (|e| - 1), 0 for hyperedges too
// large to rate), divided by the product of the two cluster weights, under a cluster-weight limit.
// The coarsest level is partitioned by recursive bisection (partitioner_initial.cpp); every level
// on the way back is refined by localized k-way FM with rollback (partitioner_refine.cpp,
// partitioner_fm_local.cpp) and, on mid-sized hypergraphs, by flows between pairs of parts
// (partitioner_flow.cpp). Every step gives the same
// result however its pieces are spread over threads, and its work is near-linear in the pins:
// rating scans are capped per node, gain updates skip very large hyperedges, FM keeps every node's
// best move across passes and re-rates only nodes whose gains may have changed
// (partitioner_state.h), and FM passes stop after a bounded run of moves that do not improve on
// the best prefix.
#pragma once
#include <cstdint>
#include <vector>

#include "nembra_kernels/abi.h"
#include "partitioner_settings.h"

namespace nembra_kernels::partitioner {

// No part, no node, no cluster: the one index value that is never a real one.
inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Frees the storage of each container (clear() keeps it), for scratch whose work has ended while
// its function goes on.
template <class... C>
void release(C&... c) {
  (C().swap(c), ...);
}

struct Hypergraph {
  std::uint32_t num_nodes = 0, num_hyperedges = 0;
  std::vector<std::uint32_t> node_weight;                // per node
  std::vector<std::uint32_t> edge_weight;                // per hyperedge
  std::vector<std::uint32_t> edge_rating;                // per hyperedge: coarsening rating weight
  std::vector<std::uint32_t> edge_offsets, pins;         // hyperedge -> members (num_hyperedges + 1 offsets)
  std::vector<std::uint32_t> node_offsets, incidence;    // node -> hyperedges (num_nodes + 1 offsets)
  std::uint64_t total_weight = 0;

  std::uint32_t edge_size(std::uint32_t e) const { return edge_offsets[e + 1] - edge_offsets[e]; }
  // Fills node_offsets and incidence from the member lists, and total_weight from node_weight.
  void build_incidence();
  // With edge_offsets, pins and edge_weight built: sets num_hyperedges, rates every hyperedge by its
  // size and weight (solver::hyperedge_rating) and builds the incidence.
  void finish_edges();
};

// The tasks for work on h: the calling thread alone below settings::kTaskPins pins.
inline const Tasks& tasks_for(const Hypergraph& h, const Tasks& tasks) {
  static const Tasks inline_tasks{};
  return h.pins.size() >= settings::kTaskPins ? tasks : inline_tasks;
}

// The summed node weight and the node count of each of the num_parts parts of part.
void part_sizes(const Hypergraph& h, std::uint32_t num_parts, const std::vector<std::uint32_t>& part,
                std::vector<std::uint64_t>& weight, std::vector<std::uint32_t>& count);

// The weighted connectivity metric of part (one entry per node).
std::uint64_t connectivity_metric(const Hypergraph& h, const std::vector<std::uint32_t>& part);

// One coarsening level: clusters of total weight at most max_cluster_weight, and with part given,
// only of nodes of one part. cluster_of maps every fine node to its coarse node. Returns false (and
// leaves out unspecified) when the level would remove fewer than a twentieth of the nodes. With
// pairs, every cluster joins at most two nodes of the finer level (a matching). With part, the
// parts are clustered as separate tasks.
bool coarsen(const Hypergraph& fine, std::uint64_t max_cluster_weight, std::uint64_t seed, Hypergraph& coarse,
             std::vector<std::uint32_t>& cluster_of, const std::vector<std::uint32_t>* part = nullptr,
             bool pairs = false, const Tasks& tasks = {});

// A coarsening hierarchy above a hypergraph h: levels[i] is made from below(h, i) by maps[i]
// (fine node -> coarse node); with a partition, parts[i] is its image on levels[i].
struct Hierarchy {
  std::vector<Hypergraph> levels;
  std::vector<std::vector<std::uint32_t>> maps, parts;
  const Hypergraph& below(const Hypergraph& h, std::size_t i) const { return i == 0 ? h : levels[i - 1]; }
  const Hypergraph& coarsest(const Hypergraph& h) const { return levels.empty() ? h : levels.back(); }
  // Frees the coarsest level with its map and partition, once its partition has gone down to the
  // level below: a level on the way back needs nothing coarser, so the levels above it need not
  // stay alive while it is refined.
  void release_coarsest() {
    levels.pop_back();
    maps.pop_back();
    if (parts.size() > levels.size()) parts.pop_back();
  }
};

// Coarsens h level by level while the coarsest level has more than limit_nodes nodes, until a
// level would remove too few; level i is seeded mix64(seed ^ (salt + i)). With part, clusters stay
// within its parts and parts carries it up. A level that removes too few while more than 1.5 times
// limit_nodes nodes are left is tried again with twice the cluster-weight limit, up to cap_raises
// times in all: around high-degree nodes, clusters reach the limit while their many neighbours
// find no partner under it, and the hierarchy would stop far above its target.
Hierarchy coarsen_hierarchy(const Hypergraph& h, std::uint64_t limit_nodes, std::uint64_t max_cluster_weight,
                            std::uint64_t seed, std::uint64_t salt, bool pairs,
                            const std::vector<std::uint32_t>* part = nullptr, const Tasks& tasks = {},
                            std::uint32_t cap_raises = 0);

// Communities of h for its coarsening to keep clusters within (one id per node, numbered from 0):
// rounds of label propagation in which every node moves to the neighbouring community of
// the best modularity gain, by the hyperedges' rating weights, while that community weighs at
// most max_weight. Each round's nodes go in slices of the visiting order: a slice's nodes choose
// side by side against the labels as the slice began, and their moves are applied in order, so
// the result is the same for any number of tasks.
std::vector<std::uint32_t> communities(const Hypergraph& h, std::uint64_t max_weight, std::uint64_t seed,
                                       const Tasks& tasks = {}, std::uint32_t rounds = settings::kCommunityRounds);

// communities(h, ...) from the communities start (one id per node, each below h.num_nodes) instead
// of every node alone.
std::vector<std::uint32_t> communities(const Hypergraph& h, const std::vector<std::uint32_t>& start,
                                       std::uint64_t max_weight, std::uint64_t seed, const Tasks& tasks,
                                       std::uint32_t rounds);

// A hierarchy of pairs within communities that grow on its first level, for hypergraphs of many
// pins per node: rounds of communities on h (seeded community_seed), one level of pairs within
// them, level_rounds more rounds on that level starting from the communities its nodes carry up
// (seeded community_seed ^ 1), then coarsen_hierarchy within those (seeds and salt as there). On
// the coarser level a round scans far fewer members than on h, and the grown communities let the
// hierarchy go further down than those of h alone.
Hierarchy community_hierarchy(const Hypergraph& h, std::uint64_t limit_nodes, std::uint64_t max_cluster_weight,
                              std::uint64_t max_community_weight, std::uint64_t seed, std::uint64_t community_seed,
                              std::uint64_t salt, std::uint32_t rounds, std::uint32_t level_rounds,
                              const Tasks& tasks = {});

// The partition one level down: node v of the finer level gets coarse_part[map[v]].
std::vector<std::uint32_t> project(const std::vector<std::uint32_t>& map, const std::vector<std::uint32_t>& coarse_part);

// k-way FM refinement of part within max_weight (one limit per part); never empties a part.
// Returns the metric reduction achieved. The ratings at each pass start and the localized
// searches of each pass run through tasks.
std::int64_t refine(const Hypergraph& h, std::uint32_t num_parts, const std::vector<std::uint64_t>& max_weight,
                    std::vector<std::uint32_t>& part, std::uint32_t max_passes, const Tasks& tasks = {});

// Flow-based refinement of pairs of parts that share cut hyperedges: a bounded region around each
// pair's cut is re-cut by a minimum cut that fits both limits, when that lowers the metric.
// Rounds repeat on pairs with a part changed in the last round, at most max_rounds. Pairs are
// refined as separate tasks, also ahead of earlier pairs that share a part with them, with the
// result of refining them in order. Returns the metric reduction achieved. Regions are grown by
// region_scale (settings::kFlowRegionScale in the first form) times the slack of the other part.
std::int64_t refine_flows(const Hypergraph& h, std::uint32_t num_parts, const std::vector<std::uint64_t>& max_weight,
                          std::vector<std::uint32_t>& part, std::uint32_t max_rounds, const Tasks& tasks = {});
std::int64_t refine_flows(const Hypergraph& h, std::uint32_t num_parts, const std::vector<std::uint64_t>& max_weight,
                          std::vector<std::uint32_t>& part, std::uint32_t max_rounds, const Tasks& tasks,
                          std::uint32_t region_scale);

// Moves nodes out of parts above max_weight, and into empty parts, at the least metric cost found
// move by move. Returns false when some part is still above its limit or empty.
bool rebalance(const Hypergraph& h, std::uint32_t num_parts, const std::vector<std::uint64_t>& max_weight,
               std::vector<std::uint32_t>& part);

// 2-way FM on side (0 or 1 per node) with exact gains kept up to date move by move, within
// max_weight (two limits); never empties a side. Returns the cut reduction achieved. The counts
// and gains at each pass start run through tasks.
std::int64_t refine_bisection(const Hypergraph& h, const std::vector<std::uint64_t>& max_weight,
                              std::vector<std::uint32_t>& side, std::uint32_t max_passes, const Tasks& tasks = {});

// Greedy growing of a bisection: side 0 starts empty and takes, one at a time, the frontier node of
// side 1 whose move gains most (a fresh node from order when the frontier is empty), each within
// max0, until side 0 weighs at least target0. side gets 0 or 1 per node.
void grow_bisection(const Hypergraph& h, std::uint64_t target0, std::uint64_t max0,
                    const std::vector<std::uint32_t>& order, std::vector<std::uint32_t>& side);

// Breadth-first growing of a bisection: side 0 takes the nodes in the order a breadth-first search
// from order's first node reaches them (from the next node of order not yet reached when the search
// runs dry), each that fits within max0, until side 0 weighs at least target0. Every hyperedge's
// members are scanned once. side gets 0 or 1 per node.
void breadth_first_bisection(const Hypergraph& h, std::uint64_t target0, std::uint64_t max0,
                             const std::vector<std::uint32_t>& order, std::vector<std::uint32_t>& side);

// The largest node weight of h (1 for a hypergraph without nodes). Coarse levels let a part
// exceed its limit by this less one, so that heavy clusters do not lock a partition in place.
std::uint32_t heaviest_node_weight(const Hypergraph& h);

// Recursive bisection of h into num_parts parts of weight at most max_part_size each; each split is
// multilevel (its own coarsening, growing and 2-way FM at the coarsest, 2-way FM on the way back).
// Independent work (the halves of a split, the growings of one split) runs through tasks.
void recursive_bisection(const Hypergraph& h, std::uint32_t num_parts, std::uint64_t max_part_size, std::uint64_t seed,
                         std::vector<std::uint32_t>& part, const Tasks& tasks = {});

// The whole multilevel partition: one part index below num_parts per node, every part within
// max_part_size whenever the greedy rebalancing can reach it.
// Independent pieces of the work run through tasks; the result does not depend on how.
std::vector<std::uint32_t> partition(const Hypergraph& h, std::uint32_t num_parts, std::uint64_t max_part_size,
                                     std::uint64_t seed, const Tasks& tasks = {});

}  // namespace nembra_kernels::partitioner
