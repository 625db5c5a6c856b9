// Localized k-way FM. A pass rates every node, orders the nodes with a move best gain first (then
// the lower node), and deals them out in rounds: each round hands kLocalSeeds nodes to each of up
// to kLocalSearches searches (fewer on a small level, so that it still takes several rounds),
// which run as separate tasks on one state that nothing changes meanwhile. A search keeps its own
// moves in a view of its own (the parts of the nodes it moved, the member-count changes of their
// hyperedges, the part weight and count changes), moves the
// best-gain node of its queue within the part limits as seen there, queues the neighbours whose
// gain may have risen, and keeps its best prefix. The sequences are then applied one search after
// another, in search order, each move with its exact gain on the current state and only where the
// limits hold there; each sequence is rolled back to its own best prefix (on levels below
// kLocalPlateauPins pins the longest prefix at the best total, so that moves across a plateau are
// kept). The result depends on the state and the order alone, never on the threads the searches
// ran on.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "partitioner.h"
#include "partitioner_state.h"

namespace nembra_kernels::partitioner {

namespace {
// A map from node or hyperedge indices to values, by open addressing in a power-of-two table
// that doubles at half full; clearing costs the entries held, not the table.
template <class T>
class IndexMap {
 public:
  bool empty() const { return used_.empty(); }
  std::size_t count(std::uint32_t k) const { return find(k) != nullptr; }
  const T* find(std::uint32_t k) const {
    if (used_.empty()) return nullptr;
    for (std::size_t i = slot(k);; i = (i + 1) & mask_) {
      if (keys_[i] == kNone) return nullptr;
      if (keys_[i] == k) return &values_[i];
    }
  }
  T* find(std::uint32_t k) { return const_cast<T*>(static_cast<const IndexMap*>(this)->find(k)); }
  // The value of k, inserted as fill where absent.
  T& at(std::uint32_t k, T fill) {
    if (2 * (used_.size() + 1) > keys_.size()) grow();
    std::size_t i = slot(k);
    for (; keys_[i] != kNone; i = (i + 1) & mask_)
      if (keys_[i] == k) return values_[i];
    keys_[i] = k;
    values_[i] = fill;
    used_.push_back(static_cast<std::uint32_t>(i));
    return values_[i];
  }
  void clear() {
    for (const std::uint32_t i : used_) keys_[i] = kNone;
    used_.clear();
  }

 private:
  std::size_t slot(std::uint32_t k) const { return (std::uint64_t(k) * 0x9E3779B97F4A7C15ull >> 20) & mask_; }
  void grow() {
    std::vector<std::uint32_t> old_keys(std::max<std::size_t>(64, 2 * keys_.size()), kNone);
    std::vector<T> old_values(old_keys.size());
    old_keys.swap(keys_);
    old_values.swap(values_);
    mask_ = keys_.size() - 1;
    std::vector<std::uint32_t> old_used;
    old_used.swap(used_);
    for (const std::uint32_t i : old_used) at(old_keys[i], old_values[i]);
  }
  std::vector<std::uint32_t> keys_;
  std::vector<T> values_;
  std::vector<std::uint32_t> used_;  // the slots in use
  std::size_t mask_ = 0;
};

struct Step {
  std::uint32_t node, target;
};

// The best prefix of a move sequence as its total gain goes: the first prefix at the best total,
// or with plateau the last one, also at a total of 0 (moves of zero gain are kept).
class BestPrefix {
 public:
  explicit BestPrefix(bool plateau) : plateau_(plateau) {}
  // After the len-th move, at total gain total.
  void step(std::int64_t total, std::size_t len) {
    if (total > best_) {
      best_ = total;
      improved_at_ = kept_ = len;
    } else if (plateau_ && total == best_) {
      kept_ = len;
    }
  }
  std::int64_t best() const { return best_; }
  std::size_t kept() const { return kept_; }
  // The length of the last prefix that improved on the total (0 while none did).
  std::size_t improved_at() const { return improved_at_; }

 private:
  bool plateau_;
  std::int64_t best_ = 0;
  std::size_t kept_ = 0, improved_at_ = 0;
};

// A search's moves on top of the shared state, and the work lists of its queue.
struct View {
  struct Delta {
    std::uint32_t part;
    std::int32_t change;
    std::uint32_t next;  // the hyperedge's next delta, kNone at its end
  };
  IndexMap<std::uint32_t> moved;  // node -> its part in the view
  IndexMap<std::uint32_t> first;  // hyperedge -> its first delta
  std::vector<Delta> deltas;
  std::vector<std::int64_t> weight_change;
  std::vector<std::int32_t> count_change;
  RateScratch rating;
  std::vector<std::pair<std::int64_t, std::uint32_t>> queue;  // (gain, node), a heap
  IndexMap<std::int64_t> key;  // node -> its latest entry's gain
  std::vector<Step> steps;

  void reset(std::uint32_t num_parts) {
    moved.clear();
    first.clear();
    deltas.clear();
    weight_change.assign(num_parts, 0);
    count_change.assign(num_parts, 0);
    if (rating.present.size() != num_parts) rating = RateScratch(num_parts);
    queue.clear();
    key.clear();
    steps.clear();
  }
};

// Larger gains first, then the lower node.
bool queued_below(const std::pair<std::int64_t, std::uint32_t>& a, const std::pair<std::int64_t, std::uint32_t>& b) {
  return a.first != b.first ? a.first < b.first : a.second > b.second;
}

class Search {
 public:
  Search(const Hypergraph& h, const PartitionState& s, const std::vector<std::uint64_t>& max_weight,
         const std::vector<char>& locked, const std::vector<std::uint32_t>& owner, std::uint32_t round_first,
         std::uint32_t self, bool plateau, View& view)
      : h_(h), s_(s), max_weight_(max_weight), locked_(locked), owner_(owner), round_first_(round_first),
        self_(self), plateau_(plateau), v_(view) {}

  // Grows the search from seeds; leaves its best prefix in the view's steps (none unless it gains,
  // or with plateau, unless it ends at a total of 0 or more).
  void run(const std::uint32_t* seeds, std::uint32_t count) {
    v_.reset(s_.parts());
    for (std::uint32_t i = 0; i < count; ++i) {
      const Move m = rate(seeds[i]);
      if (m.valid()) push(m.gain, seeds[i]);
    }
    std::int64_t total = 0;
    BestPrefix prefix(plateau_);
    const std::uint32_t stop = plateau_ ? settings::kLocalPlateauStop : settings::kLocalStop;
    while (!v_.queue.empty() && v_.steps.size() < settings::kLocalMaxMoves) {
      std::pop_heap(v_.queue.begin(), v_.queue.end(), queued_below);
      const auto [queued_gain, u] = v_.queue.back();
      v_.queue.pop_back();
      if (v_.moved.count(u) != 0) continue;
      const std::int64_t* key = v_.key.find(u);
      if (key == nullptr || *key != queued_gain) continue;  // a later entry of u holds
      const Move m = rate(u);
      if (!m.valid()) continue;
      if (m.gain < queued_gain) {
        push(m.gain, u);
        continue;
      }
      const std::uint32_t from = part(u);
      apply(u, from, m.target);
      v_.steps.push_back({u, m.target});
      total += m.gain;
      prefix.step(total, v_.steps.size());
      if (v_.steps.size() - prefix.improved_at() > (prefix.best() > 0 ? stop : settings::kLocalIdleStop)) break;
      queue_neighbours(u, from, m.target);
    }
    v_.steps.resize(prefix.kept());
  }

  // What best_move_in reads, as this search's moves left it.
  std::uint32_t part(std::uint32_t v) const {
    const std::uint32_t* p = v_.moved.find(v);
    return p == nullptr ? s_.part(v) : *p;
  }
  std::uint32_t first_delta(std::uint32_t e) const {
    const std::uint32_t* d = v_.first.find(e);
    return d == nullptr ? kNone : *d;
  }
  std::int32_t change(std::uint32_t d, std::uint32_t p) const {
    for (; d != kNone; d = v_.deltas[d].next)
      if (v_.deltas[d].part == p) return v_.deltas[d].change;
    return 0;
  }
  std::uint32_t phi(std::uint32_t e, std::uint32_t p) const {
    return static_cast<std::uint32_t>(std::int64_t(s_.phi(e, p)) + change(first_delta(e), p));
  }
  std::uint32_t count(std::uint32_t p) const {
    return static_cast<std::uint32_t>(std::int64_t(s_.count(p)) + v_.count_change[p]);
  }
  std::uint64_t weight(std::uint32_t p) const {
    return static_cast<std::uint64_t>(std::int64_t(s_.weight(p)) + v_.weight_change[p]);
  }
  PartitionState::Words words(std::uint32_t e) const {
    PartitionState::Words w = s_.words(e);
    for (std::uint32_t d = first_delta(e); d != kNone; d = v_.deltas[d].next) {
      const std::uint64_t bit = std::uint64_t(1) << v_.deltas[d].part;
      const std::int64_t c = std::int64_t(s_.phi(e, v_.deltas[d].part)) + v_.deltas[d].change;
      w.any = c > 0 ? w.any | bit : w.any & ~bit;
      w.many = c > 1 ? w.many | bit : w.many & ~bit;
    }
    return w;
  }
  template <class F>
  void for_each_part(std::uint32_t e, F&& f) const {
    const std::uint32_t d = first_delta(e);
    if (d == kNone) {
      s_.for_each_part(e, f);
      return;
    }
    s_.for_each_part(e, [&](std::uint32_t p, std::uint32_t c) {
      const std::uint32_t now = static_cast<std::uint32_t>(std::int64_t(c) + change(d, p));
      if (now > 0) f(p, now);
    });
    for (std::uint32_t x = d; x != kNone; x = v_.deltas[x].next)
      if (v_.deltas[x].change > 0 && s_.phi(e, v_.deltas[x].part) == 0)
        f(v_.deltas[x].part, static_cast<std::uint32_t>(v_.deltas[x].change));
  }

 private:
  void add_change(std::uint32_t e, std::uint32_t p, std::int32_t c) {
    std::uint32_t& head = v_.first.at(e, kNone);
    for (std::uint32_t d = head; d != kNone; d = v_.deltas[d].next)
      if (v_.deltas[d].part == p) {
        v_.deltas[d].change += c;
        return;
      }
    v_.deltas.push_back({p, c, head});
    head = static_cast<std::uint32_t>(v_.deltas.size() - 1);
  }
  void push(std::int64_t gain, std::uint32_t v) {
    v_.key.at(v, 0) = gain;
    v_.queue.push_back({gain, v});
    std::push_heap(v_.queue.begin(), v_.queue.end(), queued_below);
  }

  Move rate(std::uint32_t v) { return s_.best_move_in(*this, v, max_weight_, false, v_.rating); }

  void apply(std::uint32_t u, std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t i = h_.node_offsets[u]; i < h_.node_offsets[u + 1]; ++i) {
      add_change(h_.incidence[i], from, -1);
      add_change(h_.incidence[i], to, 1);
    }
    const std::int64_t w = h_.node_weight[u];
    v_.weight_change[from] -= w;
    v_.weight_change[to] += w;
    --v_.count_change[from];
    ++v_.count_change[to];
    v_.moved.at(u, to) = to;
  }

  // Queues the neighbours whose gain may have risen: members of u's small hyperedges where the
  // target is new or the source is down to one member.
  void queue_neighbours(std::uint32_t u, std::uint32_t from, std::uint32_t to) {
    std::uint32_t queued = 0;
    for (std::uint32_t i = h_.node_offsets[u]; i < h_.node_offsets[u + 1] && queued < settings::kRerateBudget; ++i) {
      const std::uint32_t e = h_.incidence[i];
      if (h_.edge_size(e) > settings::kRerateEdgeCap) continue;
      const std::uint32_t pf = phi(e, from), pt = phi(e, to);
      if (pt != 1 && pf != 1) continue;
      for (std::uint32_t j = h_.edge_offsets[e]; j < h_.edge_offsets[e + 1] && queued < settings::kRerateBudget; ++j) {
        const std::uint32_t v = h_.pins[j];
        if (v == u || locked_[v] || v_.moved.count(v) != 0) continue;
        // Another search's seeds of this round are that search's to move.
        if (owner_[v] != kNone && owner_[v] >= round_first_ && owner_[v] != self_) continue;
        if (pt != 1 && part(v) != from) continue;
        if (h_.node_offsets[v + 1] - h_.node_offsets[v] > settings::kRerateDegreeCap) continue;
        ++queued;
        // Its gain rose by at most w(e) for each count here that decides it: its entry is raised by
        // that much (from the last one, or from its rating on the shared state) and the node is
        // rated when the entry comes up.
        const std::int64_t rise =
            std::int64_t(h_.edge_weight[e]) * ((pt == 1 ? 1 : 0) + (pf == 1 && part(v) == from ? 1 : 0));
        if (const std::int64_t* key = v_.key.find(v)) {
          push(*key + rise, v);
          continue;
        }
        if (s_.fresh(v) && s_.cached(v).valid() && !s_.cached(v).limited) {
          push(s_.cached(v).gain + rise, v);
          continue;
        }
        const Move m = rate(v);
        if (m.valid()) push(m.gain, v);
      }
    }
  }

  const Hypergraph& h_;
  const PartitionState& s_;
  const std::vector<std::uint64_t>& max_weight_;
  const std::vector<char>& locked_;
  const std::vector<std::uint32_t>& owner_;
  std::uint32_t round_first_, self_;
  bool plateau_;
  View& v_;
};

}  // namespace

std::int64_t local_fm_pass(const Hypergraph& h, PartitionState& s, const std::vector<std::uint64_t>& max_weight,
                           const Tasks& tasks) {
  const std::uint32_t n = h.num_nodes;
  std::vector<std::vector<std::uint32_t>> run_nodes;
  std::vector<std::vector<std::int64_t>> run_gains;
  s.set_clock(0);
  rate_all(h, s, max_weight, run_nodes, run_gains, tasks);
  std::vector<std::pair<std::int64_t, std::uint32_t>> order;
  for (std::size_t r = 0; r < run_nodes.size(); ++r)
    for (std::size_t i = 0; i < run_nodes[r].size(); ++i)
      if (run_gains[r][i] >= 0) order.push_back({run_gains[r][i], run_nodes[r][i]});
  std::vector<std::vector<std::uint32_t>>().swap(run_nodes);
  std::vector<std::vector<std::int64_t>>().swap(run_gains);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return queued_below(b, a); });

  const bool plateau = h.pins.size() < settings::kLocalPlateauPins;
  // Searches per round: kLocalSearches, or fewer where that would deal out more than
  // 1 / kLocalMinRounds of the seeds at once.
  constexpr std::size_t kRoundShare = std::size_t(settings::kLocalSeeds) * settings::kLocalMinRounds;
  const std::size_t per_round =
      std::clamp<std::size_t>((order.size() + kRoundShare - 1) / kRoundShare, 1, settings::kLocalSearches);
  std::vector<char> locked(n, 0);
  std::vector<std::uint32_t> owner(n, kNone), seeds;
  std::vector<std::uint32_t> seed_first;
  std::vector<std::vector<Step>> found(settings::kLocalSearches);
  struct Done {
    std::uint32_t node, from;
  };
  std::vector<Done> log;
  std::uint32_t clock = 0, next_id = 0;
  std::int64_t kept = 0;
  std::size_t pos = 0;
  while (pos < order.size()) {
    // This round's seeds, kLocalSeeds per search, skipping nodes moved earlier in the pass.
    seeds.clear();
    seed_first.clear();
    const std::uint32_t round_first = next_id;
    while (pos < order.size() && seed_first.size() < per_round) {
      seed_first.push_back(static_cast<std::uint32_t>(seeds.size()));
      for (std::uint32_t taken = 0; pos < order.size() && taken < settings::kLocalSeeds; ++pos) {
        const std::uint32_t v = order[pos].second;
        if (locked[v]) continue;
        owner[v] = next_id;
        seeds.push_back(v);
        ++taken;
      }
      ++next_id;
    }
    seed_first.push_back(static_cast<std::uint32_t>(seeds.size()));
    const std::uint32_t searches = static_cast<std::uint32_t>(seed_first.size() - 1);
    tasks.for_each(searches, [&](std::uint64_t b) {
      thread_local View view;
      Search search(h, s, max_weight, locked, owner, round_first, round_first + static_cast<std::uint32_t>(b), plateau,
                    view);
      search.run(seeds.data() + seed_first[b], seed_first[b + 1] - seed_first[b]);
      found[b].assign(view.steps.begin(), view.steps.end());
    });
    // In search order, each sequence with exact gains on the state the earlier ones left.
    for (std::uint32_t b = 0; b < searches; ++b) {
      log.clear();
      std::int64_t total = 0;
      BestPrefix prefix(plateau);
      for (const Step& step : found[b]) {
        const std::uint32_t u = step.node, to = step.target, from = s.part(u);
        if (locked[u] || from == to || s.count(from) <= 1 || s.weight(to) + h.node_weight[u] > max_weight[to])
          continue;
        total += s.gain_to(u, to);
        s.set_clock(++clock);
        s.move(u, to);
        locked[u] = 1;
        log.push_back({u, from});
        prefix.step(total, log.size());
      }
      for (std::size_t i = log.size(); i > prefix.kept(); --i) {
        s.set_clock(++clock);
        s.move(log[i - 1].node, log[i - 1].from);
        locked[log[i - 1].node] = 0;
      }
      kept += prefix.best();
    }
  }
  s.keep_prefix(clock);
  s.check();
  return kept;
}

}  // namespace nembra_kernels::partitioner
