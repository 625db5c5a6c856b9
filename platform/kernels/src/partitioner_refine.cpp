// k-way FM refinement and greedy rebalancing of the connectivity metric, on a per-hyperedge list
// of (part, member count) pairs, so memory stays linear in the pins whatever the part count.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "partitioner.h"
#include "partitioner_heap.h"

namespace nembra_kernels::partitioner {

void Hypergraph::build_incidence() {
  node_offsets.assign(std::uint64_t(num_nodes) + 1, 0);
  for (std::uint32_t v : pins) ++node_offsets[v + 1];
  for (std::uint32_t v = 0; v < num_nodes; ++v) node_offsets[v + 1] += node_offsets[v];
  incidence.assign(pins.size(), 0);
  std::vector<std::uint32_t> fill(node_offsets.begin(), node_offsets.end() - 1);
  for (std::uint32_t e = 0; e < num_edges; ++e)
    for (std::uint32_t i = edge_offsets[e]; i < edge_offsets[e + 1]; ++i) incidence[fill[pins[i]]++] = e;
  total_weight = 0;
  for (std::uint32_t w : node_weight) total_weight += w;
}

std::uint64_t connectivity_metric(const Hypergraph& h, const std::vector<std::uint32_t>& part) {
  std::vector<std::uint32_t> seen;
  std::uint64_t sum = 0;
  for (std::uint32_t e = 0; e < h.num_edges; ++e) {
    seen.clear();
    for (std::uint32_t i = h.edge_offsets[e]; i < h.edge_offsets[e + 1]; ++i) {
      const std::uint32_t p = part[h.pins[i]];
      if (std::find(seen.begin(), seen.end(), p) == seen.end()) seen.push_back(p);
    }
    if (!seen.empty()) sum += std::uint64_t(h.edge_weight[e]) * (seen.size() - 1);
  }
  return sum;
}

namespace {

// Above this size a hyperedge's members are not re-rated after a move of one of them: such
// hyperedges rarely change a member's best move, and rating them would make a pass quadratic.
constexpr std::uint32_t kUpdateEdgeCap = 200;

// After an FM move, members of its hyperedges up to this size are re-rated, at most
// kRerateBudget of them: a move's effect on members of larger hyperedges is small, and on coarse
// levels, whose nodes lie in hundreds of hyperedges, unbounded re-rating makes a pass quadratic.
// Gains that were not re-rated are corrected when their entry comes up.
constexpr std::uint32_t kRerateEdgeCap = 32;
constexpr std::uint32_t kRerateBudget = 96;

struct Move {
  std::uint32_t target = 0xFFFFFFFFu;
  std::int64_t gain = 0;
  bool valid() const { return target != 0xFFFFFFFFu; }
};

// The partition with its part weights, part node counts and per-hyperedge connectivity lists.
class State {
 public:
  State(const Hypergraph& h, std::uint32_t k, std::vector<std::uint32_t>& part)
      : h_(h), k_(k), part_(part), weight_(k, 0), count_(k, 0), lambda_(h.num_edges, 0),
        slot_part_(h.pins.size()), slot_count_(h.pins.size()), present_(k, 0) {
    for (std::uint32_t v = 0; v < h.num_nodes; ++v) {
      weight_[part[v]] += h.node_weight[v];
      ++count_[part[v]];
    }
    for (std::uint32_t e = 0; e < h.num_edges; ++e)
      for (std::uint32_t i = h.edge_offsets[e]; i < h.edge_offsets[e + 1]; ++i) add(e, part[h.pins[i]]);
  }

  std::uint64_t weight(std::uint32_t p) const { return weight_[p]; }
  std::uint32_t count(std::uint32_t p) const { return count_[p]; }

  std::uint32_t phi(std::uint32_t e, std::uint32_t p) const {
    const std::uint32_t base = h_.edge_offsets[e];
    for (std::uint32_t s = 0; s < lambda_[e]; ++s)
      if (slot_part_[base + s] == p) return slot_count_[base + s];
    return 0;
  }

  // The best move of u among the parts its hyperedges touch (and, with any_part, the lightest
  // part as well) whose weight stays within max_weight. Equal gains prefer the lighter target,
  // then the lower index.
  Move best_move(std::uint32_t u, const std::vector<std::uint64_t>& max_weight, bool any_part) {
    const std::uint32_t a = part_[u];
    Move best;
    if (count_[a] <= 1) return best;
    const std::uint64_t wu = h_.node_weight[u];
    std::int64_t benefit = 0, wsum = 0;
    touched_.clear();
    for (std::uint32_t i = h_.node_offsets[u]; i < h_.node_offsets[u + 1]; ++i) {
      const std::uint32_t e = h_.incidence[i];
      const std::int64_t w = h_.edge_weight[e];
      wsum += w;
      const std::uint32_t base = h_.edge_offsets[e];
      for (std::uint32_t s = 0; s < lambda_[e]; ++s) {
        const std::uint32_t p = slot_part_[base + s];
        if (p == a) {
          if (slot_count_[base + s] == 1) benefit += w;
        } else {
          if (present_[p] == 0) touched_.push_back(p);
          present_[p] += w;
        }
      }
    }
    std::uint64_t best_weight = 0;
    auto consider = [&](std::uint32_t p, std::int64_t g) {
      if (weight_[p] + wu > max_weight[p]) return;
      if (!best.valid() || g > best.gain || (g == best.gain && (weight_[p] < best_weight ||
                                                               (weight_[p] == best_weight && p < best.target)))) {
        best.target = p;
        best.gain = g;
        best_weight = weight_[p];
      }
    };
    for (std::uint32_t p : touched_) consider(p, benefit - (wsum - present_[p]));
    for (std::uint32_t p : touched_) present_[p] = 0;
    if (any_part) {
      std::uint32_t lightest = a == 0 ? 1 : 0;
      for (std::uint32_t p = 0; p < k_; ++p)
        if (p != a && weight_[p] < weight_[lightest]) lightest = p;
      if (k_ > 1) consider(lightest, benefit - wsum + (phi_any(u, lightest)));
    }
    return best;
  }

  void move(std::uint32_t u, std::uint32_t to) {
    const std::uint32_t from = part_[u];
    for (std::uint32_t i = h_.node_offsets[u]; i < h_.node_offsets[u + 1]; ++i) {
      const std::uint32_t e = h_.incidence[i];
      remove(e, from);
      add(e, to);
    }
    weight_[from] -= h_.node_weight[u];
    weight_[to] += h_.node_weight[u];
    --count_[from];
    ++count_[to];
    part_[u] = to;
  }

 private:
  // Weight of u's hyperedges that already hold part p (the lightest part is often untouched).
  std::int64_t phi_any(std::uint32_t u, std::uint32_t p) const {
    std::int64_t w = 0;
    for (std::uint32_t i = h_.node_offsets[u]; i < h_.node_offsets[u + 1]; ++i) {
      const std::uint32_t e = h_.incidence[i];
      if (phi(e, p) > 0) w += h_.edge_weight[e];
    }
    return w;
  }
  void add(std::uint32_t e, std::uint32_t p) {
    const std::uint32_t base = h_.edge_offsets[e];
    for (std::uint32_t s = 0; s < lambda_[e]; ++s) {
      if (slot_part_[base + s] == p) {
        ++slot_count_[base + s];
        return;
      }
    }
    slot_part_[base + lambda_[e]] = p;
    slot_count_[base + lambda_[e]] = 1;
    ++lambda_[e];
  }
  void remove(std::uint32_t e, std::uint32_t p) {
    const std::uint32_t base = h_.edge_offsets[e];
    for (std::uint32_t s = 0; s < lambda_[e]; ++s) {
      if (slot_part_[base + s] != p) continue;
      if (--slot_count_[base + s] == 0) {
        const std::uint32_t last = base + --lambda_[e];
        slot_part_[base + s] = slot_part_[last];
        slot_count_[base + s] = slot_count_[last];
      }
      return;
    }
  }

  const Hypergraph& h_;
  std::uint32_t k_;
  std::vector<std::uint32_t>& part_;
  std::vector<std::uint64_t> weight_;
  std::vector<std::uint32_t> count_;
  std::vector<std::uint32_t> lambda_;
  std::vector<std::uint32_t> slot_part_, slot_count_;
  std::vector<std::int64_t> present_;
  std::vector<std::uint32_t> touched_;
};

bool on_boundary(const Hypergraph& h, const State& s, const std::vector<std::uint32_t>& part, std::uint32_t u) {
  for (std::uint32_t i = h.node_offsets[u]; i < h.node_offsets[u + 1]; ++i) {
    const std::uint32_t e = h.incidence[i];
    if (s.phi(e, part[u]) < h.edge_size(e)) return true;
  }
  return false;
}

// One FM pass: moves every unlocked node at most once, best gain first, and rolls back to the best
// prefix. Returns the metric reduction kept.
std::int64_t fm_pass(const Hypergraph& h, State& s, std::vector<std::uint32_t>& part,
                     const std::vector<std::uint64_t>& max_weight) {
  const std::uint32_t n = h.num_nodes;
  std::vector<std::uint32_t> touched_at(n, 0xFFFFFFFFu);
  std::vector<char> locked(n, 0);
  GainHeap heap(n);
  for (std::uint32_t u = 0; u < n; ++u) {
    if (!on_boundary(h, s, part, u)) continue;
    const Move m = s.best_move(u, max_weight, false);
    if (m.valid()) heap.set(u, m.gain);
  }
  struct Done {
    std::uint32_t node, from;
  };
  std::vector<Done> log;
  std::int64_t total = 0, best_total = 0;
  std::size_t best_len = 0;
  const std::size_t stop_after = std::max<std::size_t>(100, n / 64);
  while (!heap.empty()) {
    const std::uint32_t u = heap.top();
    const std::int64_t top_gain = heap.top_gain();
    heap.pop();
    if (locked[u]) continue;
    const Move m = s.best_move(u, max_weight, false);
    if (!m.valid()) continue;
    if (m.gain < top_gain) {
      heap.set(u, m.gain);
      continue;
    }
    const std::uint32_t from = part[u];
    s.move(u, m.target);
    locked[u] = 1;
    log.push_back({u, from});
    total += m.gain;
    if (total > best_total) {
      best_total = total;
      best_len = log.size();
    } else if (log.size() - best_len > stop_after) {
      break;
    }
    // Re-rate the unlocked members of u's hyperedges whose connectivity changed at a count that
    // decides gains (the source down to 0 or 1, the target up to 1 or 2).
    const std::uint32_t move_id = static_cast<std::uint32_t>(log.size());
    std::uint32_t rerated = 0;
    for (std::uint32_t i = h.node_offsets[u]; i < h.node_offsets[u + 1] && rerated < kRerateBudget; ++i) {
      const std::uint32_t e = h.incidence[i];
      if (h.edge_size(e) > kRerateEdgeCap) continue;
      const std::uint32_t pf = s.phi(e, from), pt = s.phi(e, m.target);
      // Gains that fell are found when their entry is popped; only rises need a new entry: every
      // member gains towards a target new to the hyperedge, the last member left in the source
      // gains towards every part.
      if (pt != 1 && pf != 1) continue;
      for (std::uint32_t j = h.edge_offsets[e]; j < h.edge_offsets[e + 1]; ++j) {
        const std::uint32_t v = h.pins[j];
        if (pt != 1 && part[v] != from) continue;
        if (locked[v] || touched_at[v] == move_id) continue;
        touched_at[v] = move_id;
        ++rerated;
        const Move mv = s.best_move(v, max_weight, false);
        if (mv.valid()) heap.set(v, mv.gain);
        else heap.remove(v);
      }
    }
  }
  for (std::size_t i = log.size(); i > best_len; --i) s.move(log[i - 1].node, log[i - 1].from);
  return best_total;
}

}  // namespace

std::int64_t refine(const Hypergraph& h, std::uint32_t k, const std::vector<std::uint64_t>& max_weight,
                    std::vector<std::uint32_t>& part, std::uint32_t max_passes) {
  if (k < 2 || h.num_nodes == 0) return 0;
  State s(h, k, part);
  std::int64_t total = 0;
  for (std::uint32_t pass = 0; pass < max_passes; ++pass) {
    const std::int64_t got = fm_pass(h, s, part, max_weight);
    total += got;
    if (got <= 0) break;
  }
  return total;
}

std::int64_t refine_bisection(const Hypergraph& h, const std::vector<std::uint64_t>& max_weight,
                              std::vector<std::uint32_t>& side, std::uint32_t max_passes) {
  const std::uint32_t n = h.num_nodes, m = h.num_edges;
  if (n < 2) return 0;
  std::vector<std::uint32_t> pins_on[2] = {std::vector<std::uint32_t>(m, 0), std::vector<std::uint32_t>(m, 0)};
  std::uint64_t weight[2] = {0, 0};
  std::uint32_t count[2] = {0, 0};
  for (std::uint32_t v = 0; v < n; ++v) {
    weight[side[v]] += h.node_weight[v];
    ++count[side[v]];
  }
  for (std::uint32_t e = 0; e < m; ++e)
    for (std::uint32_t i = h.edge_offsets[e]; i < h.edge_offsets[e + 1]; ++i) ++pins_on[side[h.pins[i]]][e];
  std::vector<std::int64_t> gain(n);
  std::vector<char> locked(n), dirty(n, 0);
  GainHeap heap[2] = {GainHeap(n), GainHeap(n)};
  std::int64_t kept = 0;
  for (std::uint32_t pass = 0; pass < max_passes; ++pass) {
    heap[0].clear();
    heap[1].clear();
    std::fill(locked.begin(), locked.end(), 0);
    for (std::uint32_t v = 0; v < n; ++v) {
      const std::uint32_t a = side[v];
      std::int64_t g = 0;
      bool boundary = false;
      for (std::uint32_t i = h.node_offsets[v]; i < h.node_offsets[v + 1]; ++i) {
        const std::uint32_t e = h.incidence[i];
        const std::int64_t w = h.edge_weight[e];
        g += (pins_on[a][e] == 1 ? w : 0) - (pins_on[1 - a][e] == 0 ? w : 0);
        boundary |= pins_on[1 - a][e] != 0;
      }
      gain[v] = g;
      if (boundary) heap[a].set(v, g);
    }
    // A move's gain changes are gathered first, so each changed node gets one new heap entry.
    std::vector<std::uint32_t> changed;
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
    const std::size_t stop_after = std::max<std::size_t>(50, n / 32);
    while (true) {
      // The best movable node of each side; a node too heavy for the other side waits until its
      // gain changes.
      std::uint32_t pick = 0xFFFFFFFFu;
      for (std::uint32_t from = 0; from < 2; ++from) {
        auto& hp = heap[from];
        while (!hp.empty()) {
          const std::uint32_t t = hp.top();
          if (weight[1 - from] + h.node_weight[t] > max_weight[1 - from] || count[from] <= 1) {
            hp.pop();
            continue;
          }
          if (pick == 0xFFFFFFFFu || gain[t] > gain[pick]) pick = t;
          break;
        }
      }
      if (pick == 0xFFFFFFFFu) break;
      const std::uint32_t u = pick, from = side[u], to = 1 - from;
      heap[from].pop();
      locked[u] = 1;
      total += gain[u];
      for (std::uint32_t i = h.node_offsets[u]; i < h.node_offsets[u + 1]; ++i) {
        const std::uint32_t e = h.incidence[i];
        const std::int64_t w = h.edge_weight[e];
        const std::uint32_t b = h.edge_offsets[e], end = h.edge_offsets[e + 1];
        if (pins_on[to][e] == 0) {
          for (std::uint32_t j = b; j < end; ++j) update(h.pins[j], w);
        } else if (pins_on[to][e] == 1) {
          for (std::uint32_t j = b; j < end; ++j)
            if (side[h.pins[j]] == to) update(h.pins[j], -w);
        }
        --pins_on[from][e];
        ++pins_on[to][e];
        if (pins_on[from][e] == 0) {
          for (std::uint32_t j = b; j < end; ++j)
            if (h.pins[j] != u) update(h.pins[j], -w);
        } else if (pins_on[from][e] == 1) {
          for (std::uint32_t j = b; j < end; ++j)
            if (side[h.pins[j]] == from && h.pins[j] != u) update(h.pins[j], w);
        }
      }
      side[u] = to;
      weight[from] -= h.node_weight[u];
      weight[to] += h.node_weight[u];
      --count[from];
      ++count[to];
      for (std::uint32_t v : changed) {
        dirty[v] = 0;
        heap[side[v]].set(v, gain[v]);
      }
      changed.clear();
      log.push_back(u);
      if (total > best_total) {
        best_total = total;
        best_len = log.size();
      } else if (log.size() - best_len > stop_after) {
        break;
      }
    }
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
      if (size < 2 || size > kUpdateEdgeCap) continue;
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

bool rebalance(const Hypergraph& h, std::uint32_t k, const std::vector<std::uint64_t>& max_weight,
               std::vector<std::uint32_t>& part) {
  if (k == 0) return true;
  State s(h, k, part);
  auto over = [&](std::uint32_t p) { return s.weight(p) > max_weight[p]; };
  // Empty parts first: each takes the node whose move costs least from the heaviest part.
  for (std::uint32_t q = 0; q < k; ++q) {
    if (s.count(q) != 0) continue;
    std::uint32_t donor = q;
    for (std::uint32_t p = 0; p < k; ++p)
      if (s.count(p) > 1 && (donor == q || s.weight(p) > s.weight(donor))) donor = p;
    if (donor == q) return false;
    std::uint32_t pick = 0xFFFFFFFFu;
    std::int64_t pick_gain = 0;
    for (std::uint32_t v = 0; v < h.num_nodes; ++v) {
      if (part[v] != donor) continue;
      std::int64_t g = 0;
      for (std::uint32_t i = h.node_offsets[v]; i < h.node_offsets[v + 1]; ++i) {
        const std::uint32_t e = h.incidence[i];
        g += (s.phi(e, donor) == 1 ? 1 : 0) * std::int64_t(h.edge_weight[e]) - std::int64_t(h.edge_weight[e]);
      }
      if (pick == 0xFFFFFFFFu || g > pick_gain) {
        pick = v;
        pick_gain = g;
      }
    }
    s.move(pick, q);
  }
  bool any_over = false;
  for (std::uint32_t p = 0; p < k; ++p) any_over |= over(p);
  if (!any_over) return true;
  // Nodes of overloaded parts, cheapest move first, re-rated when popped.
  GainHeap heap(h.num_nodes);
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
    if (!over(part[v])) continue;
    const Move m = s.best_move(v, max_weight, true);
    if (!m.valid()) continue;
    if (m.gain < top_gain) {
      heap.set(v, m.gain);
      continue;
    }
    s.move(v, m.target);
  }
  for (std::uint32_t p = 0; p < k; ++p)
    if (over(p) || s.count(p) == 0) return false;
  return true;
}

}  // namespace nembra_kernels::partitioner
