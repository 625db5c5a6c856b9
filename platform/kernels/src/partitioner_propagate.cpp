// Label propagation rounds on a k-way partition: every node is rated against the same state, as
// separate tasks over runs of nodes, and the nodes with a positive gain are then moved one by one
// in a fixed order (best gain first, then the lower node), each with its gain and the part limits
// checked again on the state the earlier moves left. The result depends only on the state the
// round starts from, never on how the ratings were spread over threads.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "partitioner.h"
#include "partitioner_state.h"

namespace nembra_kernels::partitioner {

std::int64_t propagate(const Hypergraph& h, PartitionState& s, const std::vector<std::uint64_t>& max_weight,
                       std::uint32_t max_rounds, const Tasks& tasks) {
  const std::uint32_t n = h.num_nodes;
  constexpr std::uint32_t kRunNodes = settings::kRateRunNodes;
  const std::uint32_t runs = (n + kRunNodes - 1) / kRunNodes;
  // Per run, the nodes whose cached move gains; their gains are read back from the cache, which
  // nothing changes before they are ordered.
  std::vector<std::vector<std::uint32_t>> found(runs);
  std::vector<std::uint32_t> order;
  std::int64_t total = 0;
  for (std::uint32_t round = 0; round < max_rounds; ++round) {
    // Ratings carry clock 0, as FM's pass start does, so that FM's rollback keeps their meaning.
    s.set_clock(0);
    tasks.for_each(runs, [&](std::uint64_t r) {
      RateScratch rating(s.parts());
      std::vector<std::uint32_t>& list = found[r];
      list.clear();
      const std::uint32_t first = static_cast<std::uint32_t>(r * kRunNodes), last = std::min(n, first + kRunNodes);
      for (std::uint32_t u = first; u < last; ++u) {
        const Move m = s.cached_holds(u, max_weight) ? s.cached(u) : s.rate(u, max_weight, rating);
        if (m.valid() && m.gain > 0) list.push_back(u);
      }
    });
    order.clear();
    for (std::vector<std::uint32_t>& list : found) {
      order.insert(order.end(), list.begin(), list.end());
      std::vector<std::uint32_t>().swap(list);
    }
    if (order.empty()) break;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      const std::int64_t ga = s.cached(a).gain, gb = s.cached(b).gain;
      return ga != gb ? ga > gb : a < b;
    });
    // An earlier move may have changed a node's best move or filled its target: the node is
    // rated again when its cached move no longer holds, and moves only at a positive gain.
    std::int64_t got = 0;
    std::uint32_t moved = 0;
    for (const std::uint32_t u : order) {
      const Move m = s.cached_holds(u, max_weight) ? s.cached(u) : s.rate(u, max_weight);
      if (!m.valid() || m.gain <= 0) continue;
      s.move(u, m.target);
      got += m.gain;
      ++moved;
    }
    s.check();
    total += got;
    // A round that moves only a few nodes leaves the rest to FM.
    if (moved <= n / settings::kPropagateStopShare) break;
  }
  return total;
}

}  // namespace nembra_kernels::partitioner
