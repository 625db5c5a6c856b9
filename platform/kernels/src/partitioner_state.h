// A k-way partition with its part weights, part node counts and per-hyperedge connectivity lists
// (one (part, member count) slot per part present, stored in the hyperedge's own pin range, so
// memory stays linear in the pins whatever the part count), and a cache of every node's best
// move for FM.
//
// Cache convention: a node's cached move is fresh until a move changes a count that decides its
// gain (a part leaving or entering one of its hyperedges, its own part's count there falling to
// one or rising from one, its own part's node count falling to one or rising from one, or its own
// move). A fresh cached move is what a new best_move would report as long as the part limits shut
// out the same targets: cached_holds checks that, so FM starts every pass from exactly the moves
// it would rate anew. Moves are numbered by a clock (set_clock); after FM rolls a pass back to its
// first moves, keep_prefix makes fresh again every node that was rated within that prefix and
// first went stale after it, since the state it was rated in is back.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "partitioner.h"

namespace nembra_kernels::partitioner {

// What rating one node needs for itself: a sum per part and the parts it touched. Each rating
// that runs at the same time as others has its own.
struct RateScratch {
  explicit RateScratch(std::uint32_t num_parts = 0) : present(num_parts, 0) {}
  std::vector<std::int64_t> present;
  std::vector<std::uint32_t> touched;
};

struct Move {
  std::uint32_t target = kNone;
  std::int64_t gain = 0;
  bool limited = false;  // some part the limits shut out would have gained more (or at all)
  bool valid() const { return target != kNone; }
};

class PartitionState {
 public:
  // With at most 64 parts: per hyperedge, the parts it holds and the parts it holds twice or more.
  struct Words {
    std::uint64_t any = 0, many = 0;
  };
  // With cache, moves keep the freshness of the cached moves up to date (at a cost of the members
  // of the hyperedges whose deciding counts change).
  // The hyperedges' lists are built in runs, as separate tasks (each hyperedge's own data only).
  PartitionState(const Hypergraph& h, std::uint32_t num_parts, std::vector<std::uint32_t>& part, bool cache = false,
                 const Tasks& tasks = {})
      : h_(h), num_parts_(num_parts), part_(part), lambda_(h.num_hyperedges, 0), slot_part_(h.pins.size()),
        slot_count_(h.pins.size()), own_(num_parts) {
    if (num_parts <= 64) {
      words_.assign(h.num_hyperedges, Words{});
      all_parts_ = num_parts == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << num_parts) - 1;
    }
    if (cache) {
      cached_.assign(h.num_nodes, Move{});
      rated_at_.assign(h.num_nodes, 0);
      rated_epoch_.assign(h.num_nodes, 0);
      epoch_.assign(num_parts, 0);
      stale_at_.assign(h.num_nodes, 0);
    }
    part_sizes(h, num_parts, part, weight_, count_);
    constexpr std::uint32_t kRunEdges = settings::kStateRunEdges;
    tasks.for_each((std::uint64_t(h.num_hyperedges) + kRunEdges - 1) / kRunEdges, [&](std::uint64_t r) {
      const std::uint32_t first = static_cast<std::uint32_t>(r * kRunEdges);
      const std::uint32_t last = std::min(h.num_hyperedges, first + kRunEdges);
      for (std::uint32_t e = first; e < last; ++e)
        for (std::uint32_t i = h.edge_offsets[e]; i < h.edge_offsets[e + 1]; ++i) add(e, part[h.pins[i]]);
    });
  }

  std::uint32_t parts() const { return num_parts_; }
  std::uint64_t weight(std::uint32_t p) const { return weight_[p]; }
  std::uint32_t count(std::uint32_t p) const { return count_[p]; }
  std::uint32_t part(std::uint32_t u) const { return part_[u]; }
  // Only with at most 64 parts (has_words).
  bool has_words() const { return !words_.empty(); }
  const Words& words(std::uint32_t e) const { return words_[e]; }

  // The number of members of e in part p.
  std::uint32_t phi(std::uint32_t e, std::uint32_t p) const {
    const std::uint32_t base = h_.edge_offsets[e];
    for (std::uint32_t s = 0; s < lambda_[e]; ++s)
      if (slot_part_[base + s] == p) return slot_count_[base + s];
    return 0;
  }

  // Calls f(part, member count) for every part present in e.
  template <class F>
  void for_each_part(std::uint32_t e, F&& f) const {
    const std::uint32_t base = h_.edge_offsets[e];
    for (std::uint32_t s = 0; s < lambda_[e]; ++s) f(slot_part_[base + s], slot_count_[base + s]);
  }

  // The metric reduction of moving u to part to (not its own), on the state as it is.
  std::int64_t gain_to(std::uint32_t u, std::uint32_t to) const {
    const std::uint32_t a = part_[u];
    std::int64_t g = 0;
    for (std::uint32_t i = h_.node_offsets[u]; i < h_.node_offsets[u + 1]; ++i) {
      const std::uint32_t e = h_.incidence[i];
      const std::int64_t w = h_.edge_weight[e];
      if (!words_.empty()) {
        const std::uint64_t any = words_[e].any, single = any & ~words_[e].many;
        g += ((single >> a) & 1 ? w : 0) - ((any >> to) & 1 ? 0 : w);
      } else {
        g += (phi(e, a) == 1 ? w : 0) - (phi(e, to) == 0 ? w : 0);
      }
    }
    return g;
  }

  // The best move of u among the parts its hyperedges touch (and, with any_part, the lightest
  // part as well) whose weight stays within max_weight. Equal gains prefer the lighter target,
  // then the lower index.
  Move best_move(std::uint32_t u, const std::vector<std::uint64_t>& max_weight, bool any_part) {
    return best_move(u, max_weight, any_part, own_);
  }
  // The same with the caller's scratch (sized for num_parts parts), so that several nodes can be rated at
  // once while nothing moves.
  Move best_move(std::uint32_t u, const std::vector<std::uint64_t>& max_weight, bool any_part,
                 RateScratch& scratch) const {
    return best_move_in(*this, u, max_weight, any_part, scratch);
  }
  // best_move on a view of this state: a search's own moves on top of it. A view answers what the
  // state does here (part, count, weight, words, for_each_part, phi) as its moves left them.
  template <class View>
  Move best_move_in(const View& view, std::uint32_t u, const std::vector<std::uint64_t>& max_weight, bool any_part,
                    RateScratch& scratch) const {
    std::vector<std::int64_t>& present_ = scratch.present;
    std::vector<std::uint32_t>& touched_ = scratch.touched;
    const std::uint32_t a = view.part(u);
    Move best;
    if (view.count(a) <= 1) return best;
    const std::uint64_t wu = h_.node_weight[u];
    std::int64_t benefit = 0, wsum = 0;
    std::uint64_t best_weight = 0;
    bool shut = false;  // some candidate exceeded its limit; shut_gain: the best such gain
    std::int64_t shut_gain = 0;
    auto consider = [&](std::uint32_t p, std::int64_t g) {
      const std::uint64_t wp = view.weight(p);
      if (wp + wu > max_weight[p]) {
        if (!shut || g > shut_gain) shut_gain = g;
        shut = true;
        return;
      }
      if (!best.valid() || g > best.gain ||
          (g == best.gain && (wp < best_weight || (wp == best_weight && p < best.target)))) {
        best.target = p;
        best.gain = g;
        best_weight = wp;
      }
    };
    if (has_words()) {
      // present_[p] sums the weight of u's hyperedges that hold p; a hyperedge holding more than
      // half of the other parts adds to every part (everywhere_) and takes back from the parts it
      // lacks, so a nearly full hyperedge costs a few steps instead of one per part.
      const std::uint64_t own = std::uint64_t(1) << a;
      std::uint64_t candidates = 0, lacking = 0;
      std::int64_t everywhere = 0;
      for (std::uint32_t i = h_.node_offsets[u]; i < h_.node_offsets[u + 1]; ++i) {
        const std::uint32_t e = h_.incidence[i];
        const std::int64_t w = h_.edge_weight[e];
        wsum += w;
        const Words we = view.words(e);
        const std::uint64_t holds = we.any;
        if ((holds & ~we.many & own) != 0) benefit += w;
        const std::uint64_t others = holds & ~own;
        candidates |= others;
        if (2 * std::uint32_t(__builtin_popcountll(others)) > num_parts_) {
          everywhere += w;
          std::uint64_t lack = all_parts_ & ~holds & ~own;
          lacking |= lack;
          for (; lack != 0; lack &= lack - 1) present_[__builtin_ctzll(lack)] -= w;
        } else {
          for (std::uint64_t b = others; b != 0; b &= b - 1) present_[__builtin_ctzll(b)] += w;
        }
      }
      for (std::uint64_t b = candidates; b != 0; b &= b - 1) {
        const std::uint32_t p = static_cast<std::uint32_t>(__builtin_ctzll(b));
        consider(p, benefit - (wsum - present_[p] - everywhere));
      }
      for (std::uint64_t b = candidates | lacking; b != 0; b &= b - 1) present_[__builtin_ctzll(b)] = 0;
    } else {
      touched_.clear();
      for (std::uint32_t i = h_.node_offsets[u]; i < h_.node_offsets[u + 1]; ++i) {
        const std::uint32_t e = h_.incidence[i];
        const std::int64_t w = h_.edge_weight[e];
        wsum += w;
        view.for_each_part(e, [&](std::uint32_t p, std::uint32_t c) {
          if (p == a) {
            if (c == 1) benefit += w;
          } else {
            if (present_[p] == 0) touched_.push_back(p);
            present_[p] += w;
          }
        });
      }
      for (std::uint32_t p : touched_) consider(p, benefit - (wsum - present_[p]));
      for (std::uint32_t p : touched_) present_[p] = 0;
    }
    if (any_part) {
      std::uint32_t lightest = a == 0 ? 1 : 0;
      for (std::uint32_t p = 0; p < num_parts_; ++p)
        if (p != a && view.weight(p) < view.weight(lightest)) lightest = p;
      if (num_parts_ > 1) {
        std::int64_t holding = 0;  // weight of u's hyperedges that already hold lightest
        for (std::uint32_t i = h_.node_offsets[u]; i < h_.node_offsets[u + 1]; ++i)
          if (view.phi(h_.incidence[i], lightest) > 0) holding += h_.edge_weight[h_.incidence[i]];
        consider(lightest, benefit - wsum + holding);
      }
    }
    best.limited = shut && (!best.valid() || shut_gain > best.gain);
    return best;
  }

  // best_move among touched parts, stored in the cache (which must be on).
  Move rate(std::uint32_t u, const std::vector<std::uint64_t>& max_weight) { return rate(u, max_weight, own_); }
  // The same with the caller's scratch: rates of different nodes may run at once while nothing
  // moves, each writing only its own node's cache entry.
  Move rate(std::uint32_t u, const std::vector<std::uint64_t>& max_weight, RateScratch& scratch) {
    cached_[u] = best_move(u, max_weight, false, scratch);
    rated_at_[u] = clock_;
    rated_epoch_[u] = epoch_[part_[u]];
    stale_at_[u] = kNone;
    return cached_[u];
  }
  // Fetches ahead what best_move(u) reads of u's hyperedges.
  void prefetch(std::uint32_t u) const {
    for (std::uint32_t i = h_.node_offsets[u], end = h_.node_offsets[u + 1]; i < end; ++i) {
      const std::uint32_t e = h_.incidence[i];
      if (!words_.empty()) __builtin_prefetch(&words_[e]);
      __builtin_prefetch(&h_.edge_weight[e]);
    }
  }
  // Whether u's cached move is what rating it now would give: fresh, no better part shut out
  // by its limit then, and its target still within its limit.
  bool cached_holds(std::uint32_t u, const std::vector<std::uint64_t>& max_weight) const {
    if (!fresh(u) || cached_[u].limited) return false;
    const Move& m = cached_[u];
    return !m.valid() || weight_[m.target] + h_.node_weight[u] <= max_weight[m.target];
  }
  bool fresh(std::uint32_t u) const { return stale_at_[u] == kNone && rated_epoch_[u] == epoch_[part_[u]]; }
  const Move& cached(std::uint32_t u) const { return cached_[u]; }

  // Ratings carry the clock; moves mark staleness with it (the number of the move under way).
  void set_clock(std::uint32_t t) { clock_ = t; }
  // After the moves numbered above len were undone: nodes rated at most len and stale only since
  // a later move are fresh again. Restarts the clock at 0 with every fresh node rated at 0.
  void keep_prefix(std::uint32_t len) {
    for (std::uint32_t v = 0; v < h_.num_nodes; ++v) {
      if (stale_at_[v] != kNone && stale_at_[v] > len && rated_at_[v] <= len) stale_at_[v] = kNone;
      if (fresh(v)) rated_at_[v] = 0;
      else stale_at_[v] = 0;
    }
    clock_ = 0;
  }

  // Whether the part weights, the node counts and every hyperedge's (part, count) slots and part
  // words agree with a full recount from the nodes' parts.
  bool consistent() const {
    std::vector<std::uint64_t> weight;
    std::vector<std::uint32_t> count;
    part_sizes(h_, num_parts_, part_, weight, count);
    if (weight != weight_ || count != count_) return false;
    std::vector<std::uint32_t> members(num_parts_, 0), seen;
    for (std::uint32_t e = 0; e < h_.num_hyperedges; ++e) {
      seen.clear();
      for (std::uint32_t i = h_.edge_offsets[e]; i < h_.edge_offsets[e + 1]; ++i) {
        const std::uint32_t p = part_[h_.pins[i]];
        if (members[p]++ == 0) seen.push_back(p);
      }
      bool agree = lambda_[e] == seen.size();
      Words words;
      for (std::uint32_t s = 0; agree && s < lambda_[e]; ++s) {
        const std::uint32_t p = slot_part_[h_.edge_offsets[e] + s];
        agree = p < num_parts_ && members[p] == slot_count_[h_.edge_offsets[e] + s];
        if (agree && !words_.empty()) {
          words.any |= std::uint64_t(1) << p;
          if (members[p] >= 2) words.many |= std::uint64_t(1) << p;
        }
      }
      if (agree && !words_.empty()) agree = words.any == words_[e].any && words.many == words_[e].many;
      for (std::uint32_t p : seen) members[p] = 0;
      if (!agree) return false;
    }
    return true;
  }
  // After a refinement pass: in builds with NEMBRA_PARTITION_CHECKS (the sanitizer builds), a
  // state out of step with the partition stops the process; in others it costs nothing.
  void check() const {
#ifdef NEMBRA_PARTITION_CHECKS
    if (!consistent()) {
      std::fprintf(stderr, "partition state out of step with the partition\n");
      std::abort();
    }
#endif
  }

  void move(std::uint32_t u, std::uint32_t to) {
    const std::uint32_t from = part_[u];
    const bool track = !stale_at_.empty();
    auto stale = [&](std::uint32_t v) {
      if (stale_at_[v] == kNone) stale_at_[v] = clock_;
    };
    for (std::uint32_t i = h_.node_offsets[u]; i < h_.node_offsets[u + 1]; ++i) {
      const std::uint32_t e = h_.incidence[i];
      const std::uint32_t pf = remove(e, from), pt = add(e, to);
      if (!track) continue;
      // A part leaving or entering e changes every member's gain towards it; a count of one in
      // the source (now) or the target (before) changes that member's benefit.
      if (pf == 0 || pt == 1) {
        for (std::uint32_t j = h_.edge_offsets[e]; j < h_.edge_offsets[e + 1]; ++j) stale(h_.pins[j]);
      } else if (pf == 1 || pt == 2) {
        for (std::uint32_t j = h_.edge_offsets[e]; j < h_.edge_offsets[e + 1]; ++j) {
          const std::uint32_t p = part_[h_.pins[j]];
          if ((pf == 1 && p == from) || (pt == 2 && p == to)) stale(h_.pins[j]);
        }
      }
    }
    weight_[from] -= h_.node_weight[u];
    weight_[to] += h_.node_weight[u];
    --count_[from];
    ++count_[to];
    part_[u] = to;
    if (track) {
      stale(u);
      // A part's last node cannot move: its nodes' moves change when it gets to or leaves one node.
      if (count_[from] == 1) ++epoch_[from];
      if (count_[to] == 2) ++epoch_[to];
    }
  }

 private:
  // Both return the new count of p in e.
  std::uint32_t add(std::uint32_t e, std::uint32_t p) {
    const std::uint32_t base = h_.edge_offsets[e];
    for (std::uint32_t s = 0; s < lambda_[e]; ++s) {
      if (slot_part_[base + s] != p) continue;
      const std::uint32_t now = ++slot_count_[base + s];
      if (now == 2 && !words_.empty()) words_[e].many |= std::uint64_t(1) << p;
      return now;
    }
    slot_part_[base + lambda_[e]] = p;
    slot_count_[base + lambda_[e]] = 1;
    ++lambda_[e];
    if (!words_.empty()) words_[e].any |= std::uint64_t(1) << p;
    return 1;
  }
  std::uint32_t remove(std::uint32_t e, std::uint32_t p) {
    const std::uint32_t base = h_.edge_offsets[e];
    for (std::uint32_t s = 0; s < lambda_[e]; ++s) {
      if (slot_part_[base + s] != p) continue;
      const std::uint32_t left = --slot_count_[base + s];
      if (!words_.empty()) {
        if (left == 1) words_[e].many &= ~(std::uint64_t(1) << p);
        if (left == 0) words_[e].any &= ~(std::uint64_t(1) << p);
      }
      if (left == 0) {
        const std::uint32_t last = base + --lambda_[e];
        slot_part_[base + s] = slot_part_[last];
        slot_count_[base + s] = slot_count_[last];
      }
      return left;
    }
    return 0;
  }

  const Hypergraph& h_;
  std::uint32_t num_parts_;
  std::vector<std::uint32_t>& part_;
  std::vector<std::uint64_t> weight_;
  std::vector<std::uint32_t> count_;
  std::vector<std::uint32_t> lambda_;
  std::vector<std::uint32_t> slot_part_, slot_count_;
  RateScratch own_;
  std::vector<Words> words_;
  std::uint64_t all_parts_ = 0;
  std::vector<Move> cached_;
  std::vector<std::uint32_t> rated_at_, stale_at_;  // stale_at_: the move that made it stale (kNone: fresh)
  std::vector<std::uint32_t> rated_epoch_, epoch_;  // epoch_: per part, node-count changes at one
  std::uint32_t clock_ = 0;
};

// Label propagation on s (its cache must be on): at most max_rounds rounds, each rating every node
// against the round's starting state through tasks and then moving, best gain first, the nodes whose
// move still gains on the state the earlier moves left, within max_weight. Stops after a round that
// moves at most a 1024th of the nodes. Returns the metric reduction achieved.
std::int64_t propagate(const Hypergraph& h, PartitionState& s, const std::vector<std::uint64_t>& max_weight,
                       std::uint32_t max_rounds, const Tasks& tasks = {});

// Rates every node whose cached move does not hold (the others keep theirs) against the state as
// it is, in runs of nodes as separate tasks (settings::kRateRuns), and lists per run the nodes
// with a valid move and their gains, in node order.
void rate_all(const Hypergraph& h, PartitionState& s, const std::vector<std::uint64_t>& max_weight,
              std::vector<std::vector<std::uint32_t>>& run_nodes, std::vector<std::vector<std::int64_t>>& run_gains,
              const Tasks& tasks);

// One pass of localized k-way FM on s (its cache must be on): searches grown from disjoint sets of
// boundary nodes run as separate tasks, each on its own view of one state; their best move
// sequences are then applied in a fixed order with exact gains on the current state, each kept
// up to its best prefix (below settings::kLocalPlateauPins pins, the longest one at the best
// total, zero-gain moves included). Every node moves at most once. Returns the metric reduction
// kept.
std::int64_t local_fm_pass(const Hypergraph& h, PartitionState& s, const std::vector<std::uint64_t>& max_weight,
                           const Tasks& tasks = {});

}  // namespace nembra_kernels::partitioner
