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
  // Per run, the nodes with a move and its gain (as FM's pass start rates them).
  std::vector<std::vector<std::uint32_t>> run_nodes;
  std::vector<std::vector<std::int64_t>> run_gains;
  std::vector<std::uint32_t> order;
  std::int64_t total = 0;
  for (std::uint32_t round = 0; round < max_rounds; ++round) {
    // Ratings carry clock 0, as FM's pass start does, so that FM's rollback keeps their meaning.
    s.set_clock(0);
    rate_all(h, s, max_weight, run_nodes, run_gains, tasks);
    // The nodes that gain; their gains are read back from the cache, which nothing changes
    // before they are ordered.
    order.clear();
    for (std::size_t r = 0; r < run_nodes.size(); ++r)
      for (std::size_t i = 0; i < run_nodes[r].size(); ++i)
        if (run_gains[r][i] > 0) order.push_back(run_nodes[r][i]);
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
