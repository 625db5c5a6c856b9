// The multilevel cycle: coarsen to a few dozen nodes per part, partition the coarsest level,
// then project level by level with k-way FM refinement at each.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "common.h"
#include "partitioner.h"

namespace nembra_kernels::partitioner {

namespace {
// Coarsening stops at this many nodes per part; clusters may weigh up to 1.5 times the average
// node weight at that size, so the coarsest level still balances within the limit.
constexpr std::uint64_t kCoarsestNodesPerPart = 40;
}  // namespace

std::vector<std::uint32_t> partition(const Hypergraph& h, std::uint32_t k, std::uint64_t max_part_weight,
                                     std::uint64_t seed) {
  std::vector<std::uint32_t> part(h.num_nodes, 0);
  if (h.num_nodes == 0 || k <= 1) return part;
  if (h.num_nodes <= k) {
    for (std::uint32_t v = 0; v < h.num_nodes; ++v) part[v] = v;
    return part;
  }
  const std::uint64_t limit_nodes = kCoarsestNodesPerPart * k;
  const std::uint64_t max_cluster_weight =
      std::max<std::uint64_t>(1, std::min<std::uint64_t>((3 * h.total_weight + 2 * limit_nodes - 1) / (2 * limit_nodes),
                                                         max_part_weight / 4));
  std::vector<Hypergraph> levels;
  std::vector<std::vector<std::uint32_t>> maps;
  const Hypergraph* current = &h;
  while (current->num_nodes > limit_nodes) {
    Hypergraph coarse;
    std::vector<std::uint32_t> map;
    if (!coarsen(*current, max_cluster_weight, mix64(seed ^ levels.size()), coarse, map)) break;
    levels.push_back(std::move(coarse));
    maps.push_back(std::move(map));
    current = &levels.back();
  }
  const std::vector<std::uint64_t> max_weight(k, max_part_weight);
  std::vector<std::uint32_t> coarse_part;
  recursive_bisection(*current, k, max_part_weight, seed, coarse_part);
  rebalance(*current, k, max_weight, coarse_part);
  refine(*current, k, max_weight, coarse_part, 8);
  for (std::size_t level = levels.size(); level-- > 0;) {
    const Hypergraph& finer = level == 0 ? h : levels[level - 1];
    std::vector<std::uint32_t> finer_part(finer.num_nodes);
    for (std::uint32_t v = 0; v < finer.num_nodes; ++v) finer_part[v] = coarse_part[maps[level][v]];
    refine(finer, k, max_weight, finer_part, 4);
    coarse_part = std::move(finer_part);
  }
  rebalance(h, k, max_weight, coarse_part);
  return coarse_part;
}

}  // namespace nembra_kernels::partitioner
