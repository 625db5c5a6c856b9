// k-way refinement (label propagation and localized FM) and greedy rebalancing of the connectivity
// metric, on the partition state of partitioner_state.h; 2-way FM and greedy growing of bisections.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "partitioner.h"
#include "partitioner_heap.h"
#include "partitioner_state.h"

namespace nembra_kernels::partitioner {

// Builds the node-to-hyperedge lists from the pins by counting sort, so num_nodes, pins,
// edge_offsets and node_weight must be filled first. For hyperedges {0,1} and {1,2} the offsets
// become 0, 1, 3, 4 and the incidence 0, 0, 1, 1.
void Hypergraph::build_incidence() {
  node_offsets.assign(std::uint64_t(num_nodes) + 1, 0);
  // Counted one slot late, so that the running sum below turns the counts into start positions.
  for (std::uint32_t v : pins) ++node_offsets[v + 1];
  for (std::uint32_t v = 0; v < num_nodes; ++v) node_offsets[v + 1] += node_offsets[v];
  incidence.assign(pins.size(), 0);
  // A write cursor per node, starting at its offset. Hyperedges are visited in ascending order, so
  // each node's list comes out ascending too.
  std::vector<std::uint32_t> fill(node_offsets.begin(), node_offsets.end() - 1);
  for (std::uint32_t e = 0; e < num_hyperedges; ++e)
    for (std::uint32_t i = edge_offsets[e]; i < edge_offsets[e + 1]; ++i) incidence[fill[pins[i]]++] = e;
  total_weight = 0;
  for (std::uint32_t w : node_weight) total_weight += w;
}

// Entries of part index the two results directly, so each must be below num_parts. Parts without
// nodes keep weight and count 0.
void part_sizes(const Hypergraph& h, std::uint32_t num_parts, const std::vector<std::uint32_t>& part,
                std::vector<std::uint64_t>& weight, std::vector<std::uint32_t>& count) {
  weight.assign(num_parts, 0);
  count.assign(num_parts, 0);
  for (std::uint32_t v = 0; v < h.num_nodes; ++v) {
    weight[part[v]] += h.node_weight[v];
    ++count[part[v]];
  }
}

// Adds, for each hyperedge, its weight times the number of distinct parts it touches less one:
// weight 3 with pins in parts 0, 2, 2, 5 adds 6, and a hyperedge inside one part adds nothing.
std::uint64_t connectivity_metric(const Hypergraph& h, const std::vector<std::uint32_t>& part) {
  std::vector<std::uint32_t> seen;
  std::uint64_t sum = 0;
  for (std::uint32_t e = 0; e < h.num_hyperedges; ++e) {
    seen.clear();
    for (std::uint32_t i = h.edge_offsets[e]; i < h.edge_offsets[e + 1]; ++i) {
      const std::uint32_t p = part[h.pins[i]];
      if (std::find(seen.begin(), seen.end(), p) == seen.end()) seen.push_back(p);
    }
    // Without the test, a hyperedge without pins would wrap the unsigned size() - 1.
    if (!seen.empty()) sum += std::uint64_t(h.edge_weight[e]) * (seen.size() - 1);
  }
  return sum;
}

void rate_all(const Hypergraph& h, PartitionState& s, const std::vector<std::uint64_t>& max_weight,
              std::vector<std::vector<std::uint32_t>>& run_nodes, std::vector<std::vector<std::int64_t>>& run_gains,
              const Tasks& tasks) {
  // Nothing moves meanwhile, so runs of nodes are rated as separate tasks, each with its own
  // scratch, and their lists joined in order.
  const std::uint32_t n = h.num_nodes;
  constexpr std::uint32_t kAhead = settings::kRatePrefetchAhead;
  const std::uint32_t run_nodes_each =
      std::clamp<std::uint32_t>(n / settings::kRateRuns, settings::kRateMinRunNodes, settings::kRateRunNodes);
  // Rounded up, so the last run may be short: 10 nodes in runs of 4 make 3 runs, the last of 2
  // nodes.
  const std::uint32_t runs = (n + run_nodes_each - 1) / run_nodes_each;
  run_nodes.resize(runs);
  run_gains.resize(runs);
  tasks.for_each(runs, [&](std::uint64_t r) {
    RateScratch rating(s.parts());
    std::vector<std::uint32_t>& nodes = run_nodes[r];
    std::vector<std::int64_t>& gains = run_gains[r];
    // The lists may still hold the previous round's nodes; clearing keeps their capacity for this
    // one.
    nodes.clear();
    gains.clear();
    const std::uint32_t first = static_cast<std::uint32_t>(r * run_nodes_each), last = std::min(n, first + run_nodes_each);
    for (std::uint32_t u = first; u < last; ++u) {
      // Looks ahead only within this run, and only for nodes that will need a full rating.
      if (u + kAhead < last && !s.cached_holds(u + kAhead, max_weight)) s.prefetch(u + kAhead);
      const Move m = s.cached_holds(u, max_weight) ? s.cached(u) : s.rate(u, max_weight, rating);
      // Moves of zero or negative gain are listed too; a caller that wants only improvements
      // filters them, as propagate does.
      if (!m.valid()) continue;
      nodes.push_back(u);
      gains.push_back(m.gain);
    }
  });
}

// Returns the summed gain of the propagation rounds and FM passes, and stops at the first pass
// that gains nothing.
std::int64_t refine(const Hypergraph& h, std::uint32_t num_parts, const std::vector<std::uint64_t>& max_weight,
                    std::vector<std::uint32_t>& part, std::uint32_t max_passes, const Tasks& tasks) {
  if (num_parts < 2 || h.num_nodes == 0) return 0;
  const Tasks& run = tasks_for(h, tasks);
  PartitionState s(h, num_parts, part, true, run);
  std::int64_t total = 0;
  // Large hypergraphs get the cheaper propagation first, and then at most kLocalFmPasses FM
  // passes, whatever the caller allowed.
  if (h.pins.size() >= settings::kPropagatePins) {
    total += propagate(h, s, max_weight, settings::kPropagateRounds, run);
    max_passes = std::min(max_passes, settings::kLocalFmPasses);
  }
  for (std::uint32_t pass = 0; pass < max_passes; ++pass) {
    const std::int64_t got = local_fm_pass(h, s, max_weight, run);
    total += got;
    if (got <= 0) break;
  }
  return total;
}

// Two-way FM: each pass moves nodes one at a time by best gain, losing moves included, then undoes
// everything after the best point reached. Returns the total cut reduction. Entries of side must
// be 0 or 1. Only the receiving side's limit is checked, so an overweight side may shed nodes but
// nothing forces it to.
std::int64_t refine_bisection(const Hypergraph& h, const std::vector<std::uint64_t>& max_weight,
                              std::vector<std::uint32_t>& side, std::uint32_t max_passes, const Tasks& tasks) {
  const std::uint32_t n = h.num_nodes, m = h.num_hyperedges;
  if (n < 2) return 0;
  const Tasks& run = tasks_for(h, tasks);
  // The counts and every pass's starting gains are per hyperedge and per node, so runs of them
  // are computed as separate tasks; the heaps' pop order depends only on their keys.
  constexpr std::uint32_t kRun = settings::kBisectionRunItems;
  // pins_on[s][e] counts the pins of hyperedge e on side s. It is carried from pass to pass, so
  // moves and their rollback must both keep it exact.
  std::vector<std::uint32_t> pins_on[2] = {std::vector<std::uint32_t>(m, 0), std::vector<std::uint32_t>(m, 0)};
  std::vector<std::uint64_t> weight;
  std::vector<std::uint32_t> count;
  part_sizes(h, 2, side, weight, count);
  run.for_each((std::uint64_t(m) + kRun - 1) / kRun, [&](std::uint64_t r) {
    const std::uint32_t first = static_cast<std::uint32_t>(r * kRun), last = std::min(m, first + kRun);
    for (std::uint32_t e = first; e < last; ++e)
      for (std::uint32_t i = h.edge_offsets[e]; i < h.edge_offsets[e + 1]; ++i) ++pins_on[side[h.pins[i]]][e];
  });
  std::vector<std::int64_t> gain(n);
  // One char per flag, not vector<bool>: tasks write neighbouring entries of boundary at the same
  // time, which packed bits would not allow.
  std::vector<char> locked(n), dirty(n, 0), boundary(n);
  GainHeap heap[2] = {GainHeap(n), GainHeap(n)};
  std::int64_t kept = 0;
  for (std::uint32_t pass = 0; pass < max_passes; ++pass) {
    std::fill(locked.begin(), locked.end(), 0);
    run.for_each((std::uint64_t(n) + kRun - 1) / kRun, [&](std::uint64_t r) {
      const std::uint32_t first = static_cast<std::uint32_t>(r * kRun), last = std::min(n, first + kRun);
      for (std::uint32_t v = first; v < last; ++v) {
        const std::uint32_t a = side[v];
        std::int64_t g = 0;
        bool on_cut = false;
        for (std::uint32_t i = h.node_offsets[v]; i < h.node_offsets[v + 1]; ++i) {
          const std::uint32_t e = h.incidence[i];
          const std::int64_t w = h.edge_weight[e];
          // A hyperedge of weight 5 gives +5 if v is its last pin on this side (the move uncuts
          // it) and -5 if the other side has none (the move cuts it). For a single-pin hyperedge
          // the two cancel.
          g += (pins_on[a][e] == 1 ? w : 0) - (pins_on[1 - a][e] == 0 ? w : 0);
          on_cut |= pins_on[1 - a][e] != 0;
        }
        gain[v] = g;
        boundary[v] = on_cut;
      }
    });
    // A pass that stopped early leaves entries behind, and add() needs nodes that are not in the
    // heap.
    heap[0].clear();
    heap[1].clear();
    // Only nodes on the cut start in the heaps. Others enter through set() once a neighbour's move
    // changes their gain.
    for (std::uint32_t v = 0; v < n; ++v)
      if (boundary[v]) heap[side[v]].add(v, gain[v]);
    heap[0].build();
    heap[1].build();
    // A move's gain changes are gathered first, so each changed node gets one new heap entry.
    std::vector<std::uint32_t> changed;
    // Collects the changes to v over all hyperedges of one move. Locked nodes are skipped, since
    // they cannot move again in this pass and the next pass computes gains afresh.
    auto update = [&](std::uint32_t v, std::int64_t delta) {
      if (locked[v]) return;
      if (delta != 0 && dirty[v] == 0) {
        dirty[v] = 1;
        changed.push_back(v);
      }
      gain[v] += delta;
    };
    std::vector<std::uint32_t> log;
    std::int64_t total = 0, best_total = 0;
    std::size_t best_len = 0;
    const std::size_t stop_after =
        std::max<std::size_t>(settings::kBisectionStopMinimum, n / settings::kBisectionStopShare);
    while (true) {
      // The best movable node of each side; a node too heavy for the other side waits until its
      // gain changes.
      std::uint32_t pick = kNone;
      for (std::uint32_t from = 0; from < 2; ++from) {
        auto& hp = heap[from];
        while (!hp.empty()) {
          const std::uint32_t t = hp.top();
          // The count test keeps a side from losing its last node. A node popped here is still
          // unlocked, so a later gain change can bring it back.
          if (weight[1 - from] + h.node_weight[t] > max_weight[1 - from] || count[from] <= 1) {
            hp.pop();
            continue;
          }
          // Strictly greater, so side 0 wins ties. Neither top is popped yet: the one not picked
          // stays for the next move.
          if (pick == kNone || gain[t] > gain[pick]) pick = t;
          break;
        }
      }
      if (pick == kNone) break;
      const std::uint32_t u = pick, from = side[u], to = 1 - from;
      heap[from].pop();
      // Locked before the updates, so that the loops below leave u's own gain alone. Each node
      // moves at most once per pass, which also bounds the pass.
      locked[u] = 1;
      total += gain[u];
      for (std::uint32_t i = h.node_offsets[u]; i < h.node_offsets[u + 1]; ++i) {
        const std::uint32_t e = h.incidence[i];
        const std::int64_t w = h.edge_weight[e];
        const std::uint32_t b = h.edge_offsets[e], end = h.edge_offsets[e + 1];
        // The state before the move: with no pin on the target side the hyperedge becomes cut, so
        // its other pins no longer pay w for leaving; a lone pin there stops being the last one
        // and loses its w.
        if (pins_on[to][e] == 0) {
          for (std::uint32_t j = b; j < end; ++j) update(h.pins[j], w);
        } else if (pins_on[to][e] == 1) {
          for (std::uint32_t j = b; j < end; ++j)
            if (side[h.pins[j]] == to) update(h.pins[j], -w);
        }
        // The counts change between the two halves, because the tests above need the state before
        // the move and those below the state after it.
        --pins_on[from][e];
        ++pins_on[to][e];
        // With no pin left behind, moving any pin back would cut the hyperedge again; a single one
        // left could now uncut it. Take a hyperedge of weight 4 with two pins on one side: when
        // one moves, the other gets +4 above and +4 here, from -4 to 4.
        if (pins_on[from][e] == 0) {
          for (std::uint32_t j = b; j < end; ++j)
            if (h.pins[j] != u) update(h.pins[j], -w);
        } else if (pins_on[from][e] == 1) {
          for (std::uint32_t j = b; j < end; ++j)
            if (side[h.pins[j]] == from && h.pins[j] != u) update(h.pins[j], w);
        }
      }
      // Flipped only after the loops, which read side as it was before the move.
      side[u] = to;
      weight[from] -= h.node_weight[u];
      weight[to] += h.node_weight[u];
      --count[from];
      ++count[to];
      for (std::uint32_t v : changed) {
        dirty[v] = 0;
        // Nodes that were popped or never on the cut are inserted here; the rest are moved in
        // place.
        heap[side[v]].set(v, gain[v]);
      }
      changed.clear();
      log.push_back(u);
      // Strictly greater, so among equal totals the shortest run of moves is kept.
      if (total > best_total) {
        best_total = total;
        best_len = log.size();
      } else if (log.size() - best_len > stop_after) {
        break;
      }
    }
    // Undoes the moves past the best point. Gains are not repaired, as the next pass recomputes
    // them.
    for (std::size_t i = log.size(); i > best_len; --i) {
      const std::uint32_t u = log[i - 1], from = side[u], to = 1 - from;
      for (std::uint32_t j = h.node_offsets[u]; j < h.node_offsets[u + 1]; ++j) {
        --pins_on[from][h.incidence[j]];
        ++pins_on[to][h.incidence[j]];
      }
      side[u] = to;
      weight[from] -= h.node_weight[u];
      weight[to] += h.node_weight[u];
      --count[from];
      ++count[to];
    }
    kept += best_total;
    if (best_total <= 0) break;
  }
  return kept;
}

// Grows side 0 from nothing, taking the node with the strongest pull until target0 is reached.
// Side 0 never exceeds max0 and side 1 keeps at least one node, so growth may end short of the
// target.
void grow_bisection(const Hypergraph& h, std::uint64_t target0, std::uint64_t max0,
                    const std::vector<std::uint32_t>& order, std::vector<std::uint32_t>& side) {
  side.assign(h.num_nodes, 1);
  if (h.num_nodes < 2) return;
  // A node's pull towards side 0: the sum of w(e) * 2^16 / (|e| - 1) over its hyperedges, one
  // share for every member already there.
  std::vector<std::int64_t> pull(h.num_nodes, 0);
  std::vector<std::uint32_t> changed;
  std::vector<char> dirty(h.num_nodes, 0);
  GainHeap heap(h.num_nodes);
  std::uint64_t weight0 = 0;
  std::uint32_t count1 = h.num_nodes;
  std::size_t next = 0;
  auto take = [&](std::uint32_t u) {
    side[u] = 0;
    weight0 += h.node_weight[u];
    --count1;
    for (std::uint32_t i = h.node_offsets[u]; i < h.node_offsets[u + 1]; ++i) {
      const std::uint32_t e = h.incidence[i];
      const std::uint32_t size = h.edge_size(e);
      // A size below 2 would divide by zero in the share. Hyperedges above the cap exert no pull,
      // which spares walking their long pin lists.
      if (size < 2 || size > settings::kUpdateEdgeCap) continue;
      // Fixed point keeps the pull an integer: weight 1 gives 65536 with two pins but 21845 with
      // four, so small hyperedges pull harder.
      const std::int64_t share = (std::int64_t(h.edge_weight[e]) << 16) / (size - 1);
      for (std::uint32_t j = h.edge_offsets[e]; j < h.edge_offsets[e + 1]; ++j) {
        const std::uint32_t v = h.pins[j];
        if (side[v] != 1) continue;
        if (!dirty[v]) {
          dirty[v] = 1;
          changed.push_back(v);
        }
        pull[v] += share;
      }
    }
    // One heap entry per node whose pull rose, after all of u's hyperedges.
    for (std::uint32_t v : changed) {
      dirty[v] = 0;
      heap.set(v, pull[v]);
    }
    changed.clear();
  };
  while (weight0 < target0 && count1 > 1) {
    // At the start, or when no reached node is left, the next node of order that fits becomes a
    // new seed. next never goes back: weight0 only grows, so a node too heavy once stays too
    // heavy.
    if (heap.empty()) {
      while (next < order.size() && (side[order[next]] != 1 || weight0 + h.node_weight[order[next]] > max0)) ++next;
      if (next == order.size()) break;
      take(order[next]);
      continue;
    }
    const std::uint32_t u = heap.top();
    heap.pop();
    if (side[u] != 1 || weight0 + h.node_weight[u] > max0) continue;
    take(u);
  }
}

// Returns true when each part is non-empty and within its limit. Empty parts are filled first,
// then overweight ones are unloaded. Moves made before a false return are not undone.
bool rebalance(const Hypergraph& h, std::uint32_t num_parts, const std::vector<std::uint64_t>& max_weight,
               std::vector<std::uint32_t>& part) {
  if (num_parts == 0) return true;
  {
    // Most calls find nothing to do: that costs a pass over the nodes, not the hyperedges' lists.
    std::vector<std::uint64_t> weight;
    std::vector<std::uint32_t> count;
    part_sizes(h, num_parts, part, weight, count);
    bool fine = true;
    for (std::uint32_t p = 0; p < num_parts && fine; ++p) fine = count[p] != 0 && weight[p] <= max_weight[p];
    if (fine) return true;
  }
  PartitionState s(h, num_parts, part);
  auto over = [&](std::uint32_t p) { return s.weight(p) > max_weight[p]; };
  // Empty parts first: each takes the node whose move costs least from the heaviest part.
  for (std::uint32_t q = 0; q < num_parts; ++q) {
    if (s.count(q) != 0) continue;
    // donor == q means none was found: q is empty, so it can never qualify itself.
    std::uint32_t donor = q;
    for (std::uint32_t p = 0; p < num_parts; ++p)
      if (s.count(p) > 1 && (donor == q || s.weight(p) > s.weight(donor))) donor = p;
    // No part has a node to spare, as with 2 nodes for 3 parts.
    if (donor == q) return false;
    std::uint32_t pick = kNone;
    std::int64_t pick_gain = 0;
    for (std::uint32_t v = 0; v < h.num_nodes; ++v) {
      if (part[v] != donor) continue;
      std::int64_t g = 0;
      for (std::uint32_t i = h.node_offsets[v]; i < h.node_offsets[v + 1]; ++i) {
        const std::uint32_t e = h.incidence[i];
        // The target is empty, so each hyperedge costs its weight, except where phi(e, donor) is 1
        // and the donor drops out in exchange. The gain is therefore never positive.
        g += (s.phi(e, donor) == 1 ? 1 : 0) * std::int64_t(h.edge_weight[e]) - std::int64_t(h.edge_weight[e]);
      }
      if (pick == kNone || g > pick_gain) {
        pick = v;
        pick_gain = g;
      }
    }
    // The limit of q is not checked here; if the node is too heavy for it, the overload step below
    // sees that.
    s.move(pick, q);
  }
  bool any_over = false;
  for (std::uint32_t p = 0; p < num_parts; ++p) any_over |= over(p);
  if (!any_over) return true;
  // Nodes of overloaded parts, cheapest move first, re-rated when popped.
  GainHeap heap(h.num_nodes);
  // Nodes without a valid move are left out and not tried again later.
  auto push = [&](std::uint32_t v) {
    const Move m = s.best_move(v, max_weight, true);
    if (m.valid()) heap.set(v, m.gain);
  };
  for (std::uint32_t v = 0; v < h.num_nodes; ++v)
    if (over(part[v])) push(v);
  while (!heap.empty()) {
    const std::uint32_t v = heap.top();
    const std::int64_t top_gain = heap.top_gain();
    heap.pop();
    // Earlier moves may have brought this part within its limit, so its remaining nodes stay.
    if (!over(part[v])) continue;
    const Move m = s.best_move(v, max_weight, true);
    if (!m.valid()) continue;
    // The stored gain was too good, so the node queues again at its present one: popped at -2 but
    // now worth -5, it lets a node at -3 go first. An equal or better gain is used at once.
    if (m.gain < top_gain) {
      heap.set(v, m.gain);
      continue;
    }
    s.move(v, m.target);
  }
  // The heap can run dry with parts still overweight, so the outcome is checked rather than
  // assumed.
  for (std::uint32_t p = 0; p < num_parts; ++p)
    if (over(p) || s.count(p) == 0) return false;
  return true;
}

}  // namespace nembra_kernels::partitioner
