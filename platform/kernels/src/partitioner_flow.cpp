// Flow-based refinement of pairs of adjacent parts. For a pair (A, B), a region around their common
// cut is grown by BFS into each side up to a weight budget; the rest of A is contracted into the
// source, the rest of B into the sink. Each hyperedge becomes an in-node and an out-node joined by
// an arc of its weight, its pins joined to them by unbounded arcs, so a minimum cut of the network
// is a minimum-weight set of hyperedges that separates the two sides. The source and sink sides
// grow by piercing (the lighter reachable side takes one more node next to the cut) until a
// minimum cut fits both limits or the flow reaches the present cut. A cut as light as the present
// one is taken when it makes the heavier of the two parts lighter, so later refinement has room.
//
// Only pins in A or B count: moving nodes between A and B changes a hyperedge's connectivity by
// whether it holds both, whatever other parts it holds. Every change is checked against the exact
// metric before it is applied (the networks leave out very large hyperedges).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "partitioner.h"
#include "partitioner_flow_schedule.h"

namespace nembra_kernels::partitioner {
namespace {

// The capacity of arcs no cut may take: above any sum of hyperedge weights.
constexpr std::int64_t kUnbounded = std::int64_t(1) << 60;

// A max-flow network with several sources and sinks, augmented along paths found by depth-first
// search (after a pierce, along a side's tree: see PairFlow::augment_across). Arcs are added as
// pairs (u -> v with cap, v -> u with back), then laid out per node (finish) so that scans read
// each node's arcs in one run. The sources and the sinks are also kept as lists, so searches
// start from them without scanning every node. Each node's arcs are laid out by the pull of their
// heads, highest first: sinks, then nodes the caller marks as near the sinks, then the rest, so
// that searches from the sources head for the sinks first.
//
// The networks are small (a few hundred nodes) and their max flows low (tens of units), so
// depth-first searches cost less than building level graphs: a search goes on after each path it
// finds, past the nodes it already found leading nowhere, and only a search that finds no path at
// all ends the augmenting; that last one visits exactly the nodes the starts reach.
class FlowNetwork {
 public:
  enum Role : std::uint8_t { kInner = 0, kSource = 1, kSink = 2 };

  void clear() {
    role_.clear();
    pull_.clear();
    added_.clear();
    terminals_[0].clear();
    terminals_[1].clear();
  }
  std::uint32_t add_node(Role role, bool near_sinks = false) {
    const std::uint32_t x = size();
    role_.push_back(role);
    pull_.push_back(role == kSink ? 2 : near_sinks ? 1 : 0);
    if (role != kInner) terminals_[role - 1].push_back(x);
    return x;
  }
  void add_arc(std::uint32_t u, std::uint32_t v, std::int64_t cap, std::int64_t back = 0) {
    added_.push_back({u, v, cap, back});
  }
  // Lays out the arcs added since clear; no arcs are added after it. One counting sort by tail and
  // by the pull of the head, highest first.
  void finish() {
    const std::uint32_t n = size();
    auto bucket = [&](std::uint32_t tail, std::uint32_t head) { return 3 * std::size_t(tail) + 2 - pull_[head]; };
    runs_.assign(3 * std::size_t(n) + 1, 0);
    for (const Added& a : added_) {
      ++runs_[bucket(a.u, a.v) + 1];
      ++runs_[bucket(a.v, a.u) + 1];
    }
    for (std::size_t r = 0; r < 3 * std::size_t(n); ++r) runs_[r + 1] += runs_[r];
    offsets_.resize(std::size_t(n) + 1);
    for (std::uint32_t x = 0; x <= n; ++x) offsets_[x] = runs_[3 * std::size_t(x)];
    const std::size_t arcs = offsets_[n];
    to_.resize(arcs);
    cap_.resize(arcs);
    rev_.resize(arcs);
    it_.resize(n);
    parent_[0].resize(n);
    parent_[1].resize(n);
    if (seen_.size() < n) seen_.resize(n, 0);
    queue_.clear();
    for (const Added& a : added_) {
      const std::uint32_t f = runs_[bucket(a.u, a.v)]++, b = runs_[bucket(a.v, a.u)]++;
      to_[f] = a.v;
      cap_[f] = a.cap;
      rev_[f] = b;
      to_[b] = a.u;
      cap_[b] = a.back;
      rev_[b] = f;
    }
  }
  std::uint32_t size() const { return static_cast<std::uint32_t>(role_.size()); }
  Role role(std::uint32_t x) const { return static_cast<Role>(role_[x]); }
  // Makes an inner node a terminal (terminals keep their role).
  void set_role(std::uint32_t x, Role r) {
    if (role_[x] != kInner) return;
    role_[x] = r;
    terminals_[r - 1].push_back(x);
  }
  // The sources (kSource) or the sinks (kSink).
  const std::vector<std::uint32_t>& terminals(Role r) const { return terminals_[r - 1]; }
  // The arcs of x: [begin(x), end(x)), each to head(a).
  std::uint32_t begin(std::uint32_t x) const { return offsets_[x]; }
  std::uint32_t end(std::uint32_t x) const { return offsets_[x + 1]; }
  std::uint32_t head(std::uint32_t a) const { return to_[a]; }
  std::uint32_t tail(std::uint32_t a) const { return to_[rev_[a]]; }
  // The arc back from head(a) to its tail, and what a can still carry.
  std::uint32_t reverse(std::uint32_t a) const { return rev_[a]; }
  std::int64_t residual(std::uint32_t a) const { return cap_[a]; }
  // Sends amount more along a.
  void push(std::uint32_t a, std::int64_t amount) {
    cap_[a] -= amount;
    cap_[rev_[a]] += amount;
  }
  // Tree arcs of the reachable sets, kept by searches and reach_from for PairFlow's repairs: for
  // side 0 (forwards from the sources) the arc a search last entered x by, for side 1 (towards
  // the sinks) the arc from x to the node a backward reach came from, so a side's nodes form a
  // tree of residual arcs rooted at its terminals.
  std::uint32_t parent(int side, std::uint32_t x) const { return parent_[side][x]; }
  void set_parent(int side, std::uint32_t x, std::uint32_t a) { parent_[side][x] = a; }

  // Augments from starts (sources) to the sinks until no path is left or the flow added reaches
  // limit. Searches never enter a source that is not a start, so a caller may leave out sources
  // that reach no sink (see PairFlow::find_cut). When it returns less than limit, reached() holds
  // the nodes its last (failing) search visited: the starts and every node but a source that they
  // reach in the residual network.
  std::int64_t augment(std::int64_t limit, std::span<const std::uint32_t> starts) {
    std::int64_t added = 0;
    while (added < limit) {
      const std::int64_t got = search(limit - added, starts);
      if (got == 0) break;
      added += got;
    }
    return added;
  }
  const std::vector<std::uint32_t>& reached() const { return queue_; }

  // Marks (reach[x] = stamp) every node reachable in the residual network from start, forwards
  // from a source side or, with backwards, towards a sink side; visits stop at marked nodes.
  // Appends the newly marked nodes to found.
  void reach_from(std::uint32_t start, bool backwards, std::vector<std::uint32_t>& reach, std::uint32_t stamp,
                  std::vector<std::uint32_t>& found) {
    if (reach[start] == stamp) return;
    reach[start] = stamp;
    std::size_t at = found.size();
    found.push_back(start);
    while (at < found.size()) {
      const std::uint32_t x = found[at++];
      for (std::uint32_t a = offsets_[x]; a < offsets_[x + 1]; ++a) {
        const std::uint32_t y = to_[a];
        if (reach[y] == stamp || (backwards ? cap_[rev_[a]] : cap_[a]) <= 0) continue;
        reach[y] = stamp;
        parent_[backwards][y] = backwards ? rev_[a] : a;
        found.push_back(y);
      }
    }
  }

 private:
  // One depth-first search from starts (iterative, each node's arcs scanned once), carrying at
  // most limit along the paths it finds; returns what they carried, 0 when it found none. After a
  // path the search goes on from its start with the nodes of the path unmarked: the others it
  // visited led to nothing new then, and the next search (with fresh marks) finds whatever the
  // path's reverse arcs opened up. A search that goes on past its last path scans all that is
  // left of what the starts reach, which costs more than a fresh search on networks whose paths
  // are found early (large hyperedges: many arcs per node), so each path after the first may scan
  // only kFlowPathBudget times the arcs the first took; past that the search returns what it
  // carried and the next one starts afresh. The visited nodes are in queue_.
  std::int64_t search(std::int64_t limit, std::span<const std::uint32_t> starts) {
    seen_stamp_ += 2;
    if (seen_stamp_ < 2) {
      std::fill(seen_.begin(), seen_.end(), 0);
      seen_stamp_ = 2;
    }
    const std::uint32_t seen = seen_stamp_, left = seen + 1;
    const std::int64_t* const cap = cap_.data();
    const std::uint32_t* const to = to_.data();
    const std::uint32_t* const seen_mark = seen_.data();
    const std::uint8_t* const role = role_.data();
    queue_.clear();
    std::int64_t added = 0;
    // Arcs scanned so far, and at the last path; the budget for each path after the first.
    constexpr std::uint64_t kNoBudget = ~std::uint64_t(0);
    std::uint64_t scanned = 0, last = 0, budget = kNoBudget;
    for (const std::uint32_t s : starts) {
      if (seen_[s] == seen) continue;
      seen_[s] = seen;
      it_[s] = offsets_[s];
      queue_.push_back(s);
      path_.clear();
      std::uint32_t x = s;
      while (true) {
        // The scan runs on a local copy of x's next arc: it_ shares its type with seen_, so
        // stepping it in place would store it on every arc.
        std::uint32_t a = it_[x];
        const std::uint32_t end = offsets_[x + 1];
        const std::uint32_t from = a;
        while (a < end && (cap[a] <= 0 || seen_mark[to[a]] == seen || role[to[a]] == kSource)) ++a;
        it_[x] = a;
        scanned += a - from + 1;
        if (scanned - last > budget) return added;  // found paths: the next search starts afresh
        if (a == end) {  // x leads nowhere new: back to the node before it
          if (path_.empty()) break;
          x = to_[rev_[path_.back()]];
          path_.pop_back();
          ++it_[x];
          continue;
        }
        const std::uint32_t y = to_[a];
        // A node with many arcs that a path of this search left keeps its next arc: the arcs
        // before it still lead nowhere new, or back along the path. Others scan theirs again from
        // the first (the arcs towards the sinks).
        if (seen_[y] != left) {
          it_[y] = offsets_[y];
          queue_.push_back(y);
        } else if (offsets_[y + 1] - offsets_[y] <= settings::kFlowRescanArcs) {
          it_[y] = offsets_[y];
        }
        seen_[y] = seen;
        parent_[0][y] = a;
        path_.push_back(a);
        if (role_[y] != kSink) {
          x = y;
          continue;
        }
        std::int64_t bottleneck = limit - added;
        for (const std::uint32_t b : path_) bottleneck = std::min(bottleneck, cap_[b]);
        for (const std::uint32_t b : path_) {
          push(b, bottleneck);
          seen_[to_[b]] = left;
        }
        added += bottleneck;
        if (added == limit) return added;
        if (budget == kNoBudget) budget = settings::kFlowPathBudget * scanned;
        last = scanned;
        path_.clear();
        x = s;
      }
    }
    return added;
  }

  struct Added {
    std::uint32_t u, v;
    std::int64_t cap, back;
  };
  std::vector<Added> added_;
  std::vector<std::uint32_t> offsets_, to_, rev_, it_, seen_, queue_, path_, parent_[2];
  std::uint32_t seen_stamp_ = 0;
  std::vector<std::int64_t> cap_;
  std::vector<std::uint8_t> role_, pull_;
  std::vector<std::uint32_t> runs_;  // finish's counting sort
  std::vector<std::uint32_t> terminals_[2];
};

// The flow refinement of one pair of parts at a time, against a partition it only reads: the
// change it finds is left in moves() for the caller to apply. What it finds depends only on the
// nodes of its two parts, so pairs that share no part can be refined side by side, each by its
// own PairFlow (which holds its own per-node and per-hyperedge marks).
class PairFlow {
 public:
  PairFlow(const Hypergraph& h, std::uint32_t num_parts, const std::vector<std::uint64_t>& max_weight,
           const std::vector<std::uint32_t>& part, const std::vector<std::uint64_t>& weight,
           const std::vector<std::uint32_t>& count)
      : h_(h), num_parts_(num_parts), max_weight_(max_weight), part_(part), weight_(weight), count_(count),
        node_stamp_(h.num_nodes, 0), local_(h.num_nodes, kNone), edge_stamp_(h.num_hyperedges, 0),
        grown_stamp_(h.num_hyperedges, 0) {}

  // A node's part. Pairs refined side by side apply their moves while others read, so every read
  // and write of the partition during refinement is atomic; what a pair reads of parts other than
  // its own only tells it that a node is in neither, which no other pair can change.
  std::uint32_t part_of(std::uint32_t v) const {
    return std::atomic_ref<const std::uint32_t>(part_[v]).load(std::memory_order_relaxed);
  }

  // Refines the pair (a, b) around the hyperedges in cut (some may no longer hold both), with
  // regions grown by region_scale first (see budget) and by half as much on each retry. Returns
  // true when it found a change: a lighter cut within the limits (gain() > 0), or an equal one
  // that makes the heavier part lighter (gain() == 0); moves() then holds it.
  bool refine_pair(std::uint32_t a, std::uint32_t b, const std::vector<std::uint32_t>& cut, std::uint32_t region_scale) {
    gain_ = 0;
    for (std::uint32_t scale = region_scale; scale >= 1; scale /= 2) {
      const Outcome got = attempt(a, b, cut, scale);
      if (got == kImproved || got == kEven) return true;
      if (got == kNoBetterCut) break;
    }
    moves_.clear();
    gain_ = 0;
    return false;
  }
  std::int64_t gain() const { return gain_; }
  // Each moved node with its new part.
  const Moves& moves() const { return moves_; }

 private:
  enum Outcome { kImproved, kEven, kNoBetterCut, kUnbalanced };

  std::uint32_t stamp() {
    if (++stamp_ == 0 || grown_counter_ > 0xFFFFFFF0u) {
      grown_counter_ = 0;
      std::fill(node_stamp_.begin(), node_stamp_.end(), 0);
      std::fill(edge_stamp_.begin(), edge_stamp_.end(), 0);
      std::fill(grown_stamp_.begin(), grown_stamp_.end(), 0);
      stamp_ = 1;
    }
    return stamp_;
  }

  // The weight of one side's region: what the other side could take in and stay within its limit
  // widened by scale times its slack over an even share.
  std::uint64_t budget(std::uint32_t other, std::uint32_t scale) const {
    const std::uint64_t even = (h_.total_weight + num_parts_ - 1) / num_parts_;
    const std::uint64_t slack = max_weight_[other] > even ? max_weight_[other] - even : 0;
    const std::uint64_t wide = max_weight_[other] + scale * slack;
    return wide > weight_[other] ? wide - weight_[other] : 0;
  }

  // Grows the region of one side by BFS from the given seeds within budget, leaving at least one
  // node of the side outside it (in its terminal), so no part is ever emptied.
  void grow(std::uint32_t side, const std::vector<std::uint32_t>& seeds, std::uint64_t budget, std::uint32_t st) {
    std::uint64_t taken = 0;
    std::uint32_t room = count_[side] - 1;
    const std::size_t first = region_.size();
    const std::uint32_t grown = ++grown_counter_;
    auto take = [&](std::uint32_t v) {
      if (room == 0 || node_stamp_[v] == st || part_of(v) != side || taken + h_.node_weight[v] > budget) return;
      --room;
      node_stamp_[v] = st;
      taken += h_.node_weight[v];
      region_.push_back(v);
    };
    for (std::uint32_t v : seeds) take(v);
    // Nothing more is taken once the budget or the room is used up.
    for (std::size_t at = first; at < region_.size() && taken < budget && room > 0; ++at) {
      const std::uint32_t v = region_[at];
      for (std::uint32_t i = h_.node_offsets[v]; i < h_.node_offsets[v + 1] && taken < budget && room > 0; ++i) {
        const std::uint32_t e = h_.incidence[i];
        // Each hyperedge is scanned once per region (its members on this side all joined then).
        if (grown_stamp_[e] == grown || h_.edge_size(e) > settings::kFlowEdgeCap) continue;
        grown_stamp_[e] = grown;
        for (std::uint32_t j = h_.edge_offsets[e]; j < h_.edge_offsets[e + 1]; ++j) take(h_.pins[j]);
      }
    }
    region_weight_[side == a_ ? 0 : 1] = taken;
  }

  // One attempt at the pair (a, b) with regions grown by scale: the network, a cut found in it by
  // piercing, and that cut taken if the exact metric agrees.
  Outcome attempt(std::uint32_t a, std::uint32_t b, const std::vector<std::uint32_t>& cut, std::uint32_t scale) {
    a_ = a;
    b_ = b;
    const std::uint32_t st = stamp();
    if (!grow_regions(cut, scale, st)) return kNoBetterCut;
    const std::int64_t present_cut = build_network(st);
    if (present_cut == 0) return kNoBetterCut;
    std::int64_t flow = 0;
    const int chosen = find_cut(present_cut, flow);
    if (chosen < 0) return flow >= present_cut ? kNoBetterCut : kUnbalanced;
    return accept(chosen, flow, present_cut);
  }

  // Seeds the regions with the members of the hyperedges of cut that still hold both parts, and
  // grows them; region_ then holds A's region members, then (from a_end_) B's. Returns false when
  // there is nothing to refine.
  bool grow_regions(const std::vector<std::uint32_t>& cut, std::uint32_t scale, std::uint32_t st) {
    const std::uint32_t a = a_, b = b_;
    seeds_[0].clear();
    seeds_[1].clear();
    for (std::uint32_t e : cut) {
      bool has_a = false, has_b = false;
      for (std::uint32_t j = h_.edge_offsets[e]; j < h_.edge_offsets[e + 1]; ++j) {
        has_a |= part_of(h_.pins[j]) == a;
        has_b |= part_of(h_.pins[j]) == b;
      }
      if (!has_a || !has_b) continue;
      for (std::uint32_t j = h_.edge_offsets[e]; j < h_.edge_offsets[e + 1]; ++j) {
        const std::uint32_t v = h_.pins[j];
        if (part_of(v) == a) seeds_[0].push_back(v);
        else if (part_of(v) == b) seeds_[1].push_back(v);
      }
    }
    if (seeds_[0].empty()) return false;
    region_.clear();
    grow(a, seeds_[0], budget(b, scale), st);
    a_end_ = region_.size();
    grow(b, seeds_[1], budget(a, scale), st);
    return !region_.empty();
  }

  // The network: 0 the source (rest of A), 1 the sink (rest of B), then the region, then two
  // nodes per hyperedge that has region members and is not cut between source and sink. Returns
  // the present cut's weight in it.
  std::int64_t build_network(std::uint32_t st) {
    const std::uint32_t a = a_, b = b_;
    net_.clear();
    node_weight_.clear();
    net_.add_node(FlowNetwork::kSource);
    net_.add_node(FlowNetwork::kSink);
    node_weight_.push_back(weight_[a] - region_weight_[0]);
    node_weight_.push_back(weight_[b] - region_weight_[1]);
    for (std::size_t i = 0; i < region_.size(); ++i) {
      local_[region_[i]] = net_.add_node(FlowNetwork::kInner, i >= a_end_);  // B's are near the sink
      node_weight_.push_back(h_.node_weight[region_[i]]);
    }
    std::int64_t present_cut = 0;
    const std::uint32_t b_first = 2 + static_cast<std::uint32_t>(a_end_);
    for (const std::uint32_t v : region_) {
      for (std::uint32_t i = h_.node_offsets[v]; i < h_.node_offsets[v + 1]; ++i) {
        const std::uint32_t e = h_.incidence[i];
        if (edge_stamp_[e] == st || h_.edge_size(e) > settings::kFlowEdgeCap) continue;
        edge_stamp_[e] = st;
        bool to_source = false, to_sink = false, has_a = false, has_b = false;
        members_.clear();
        // Region members below network node b_first are in A, the others in B. A hyperedge with
        // pins outside the region on both sides is cut by every cut, so it is left out.
        for (std::uint32_t j = h_.edge_offsets[e]; j < h_.edge_offsets[e + 1] && !(to_source && to_sink); ++j) {
          const std::uint32_t u = h_.pins[j];
          if (node_stamp_[u] == st) {
            const std::uint32_t x = local_[u];
            members_.push_back(x);
            (x < b_first ? has_a : has_b) = true;
            continue;
          }
          const std::uint32_t p = part_of(u);
          if (p == a) has_a = to_source = true;
          else if (p == b) has_b = to_sink = true;
        }
        const std::size_t ends = members_.size() + (to_source ? 1 : 0) + (to_sink ? 1 : 0);
        if ((to_source && to_sink) || ends < 2) continue;
        const std::int64_t w = h_.edge_weight[e];
        if (has_a && has_b) present_cut += w;
        if (ends == 2) {
          // Two ends: one arc each way (the source only sends, the sink only takes).
          if (to_source) net_.add_arc(0, members_[0], w);
          else if (to_sink) net_.add_arc(members_[0], 1, w);
          else net_.add_arc(members_[0], members_[1], w, w);
          continue;
        }
        // The nodes of hyperedges that hold both parts are near the sink too.
        const bool near = has_a && has_b;
        const std::uint32_t in = net_.add_node(FlowNetwork::kInner, near);
        const std::uint32_t out = net_.add_node(FlowNetwork::kInner, near);
        node_weight_.push_back(0);
        node_weight_.push_back(0);
        net_.add_arc(in, out, w);
        if (to_source) net_.add_arc(0, in, kUnbounded);
        if (to_sink) net_.add_arc(out, 1, kUnbounded);
        for (const std::uint32_t x : members_) {
          net_.add_arc(x, in, kUnbounded);
          net_.add_arc(out, x, kUnbounded);
        }
      }
    }
    net_.finish();
    return present_cut;
  }

  // Up to one more than the present cut, to tell a lighter cut from an equal one. Piercing: while
  // no cut at the reachable sets fits, the lighter reachable side takes in its whole reachable
  // set and one node next to the cut, preferring nodes the other side cannot reach (no flow
  // added) and nodes already on its side (nothing moves).
  //
  // The present partition is a cut of capacity present_cut in the network (each hyperedge that
  // holds both parts by its in -> out arc or its single arc), so the first max flow is at most
  // present_cut and augmenting stops there. After piercing it can exceed present_cut, so later
  // augmenting runs to flow_limit. The reachable sets are read only while the flow is maximum:
  // any maximum flow gives the same sets.
  //
  // The reachable sets are kept from one pierce to the next. No residual arc leaves the source
  // side, so the paths from a node that joins it never cross it, and it grows by what that node
  // reaches afterwards; likewise no residual arc enters the sink side, so the paths into a node
  // that joins it never cross it, and it grows by what reaches that node. When the pierced node
  // was on the other side, the paths run inside that side, which only shrinks and is repaired
  // rather than found anew (augment_across).
  //
  // Returns the side (0 source, 1 sink) whose reachable set, marked side_stamp_ in reach_, is the
  // cut found, or -1 when none fits; flow gets the flow reached.
  int find_cut(std::int64_t present_cut, std::int64_t& flow) {
    const std::uint32_t a = a_, b = b_;
    const std::uint32_t nodes = net_.size();
    for (std::vector<std::uint32_t>& r : reach_)
      if (r.size() < nodes) r.resize(nodes, 0);
    if (tree_.size() < nodes) tree_.resize(nodes, 0);
    const std::int64_t flow_limit = present_cut + 1;
    const std::uint64_t heavier = std::max(weight_[a], weight_[b]);
    std::uint64_t reached[2] = {0, 0};
    const std::uint64_t total = weight_[a] + weight_[b];
    const std::uint64_t limit[2] = {max_weight_[a], max_weight_[b]};
    bool stale[2] = {true, true};
    flow = net_.augment(present_cut, net_.terminals(FlowNetwork::kSource));
    // A failing last search visited the source side.
    if (flow < present_cut) {
      restart_side(0, reached);
      add_to_side(0, net_.reached(), reached);
      stale[0] = false;
    }
    // An equal cut is taken only when one side's reachable set, which holds its terminal and not
    // the other's, fits both limits and leaves both parts lighter than the heavier one now.
    const bool even_possible =
        equal_cut_possible(node_weight_[0], node_weight_[1], limit[0], limit[1], total, heavier) ||
        equal_cut_possible(node_weight_[1], node_weight_[0], limit[1], limit[0], total, heavier);
    while (flow < flow_limit) {
      if (stale[0] || stale[1]) {
        if (flow == present_cut && !even_possible) break;
        for (int s = 0; s < 2; ++s) {
          if (!stale[s]) continue;
          stale[s] = false;
          restart_side(s, reached);
          for (std::uint32_t x : net_.terminals(s == 0 ? FlowNetwork::kSource : FlowNetwork::kSink))
            net_.reach_from(x, s == 1, reach_[s], side_stamp_[s], found_[s]);
          for (std::uint32_t x : found_[s]) reached[s] += node_weight_[x];
        }
      }
      // At the present cut only an equal cut can be taken, and the sink side, disjoint from the
      // source side, may then be too light to be one: it would not fit, so it is left out.
      if (flow == present_cut &&
          !equal_cut_possible(node_weight_[1], reached[0], limit[1], limit[0], total, heavier))
        restart_side(1, reached);
      // Side s's reachable set as its whole side: the other side gets the rest. A cut equal to the
      // present one must make the heavier part lighter.
      bool fits[2];
      for (int s = 0; s < 2; ++s) fits[s] = reached[s] <= limit[s] && total - reached[s] <= limit[1 - s];
      if (flow == present_cut)
        for (int s = 0; s < 2; ++s) fits[s] = fits[s] && std::max(reached[s], total - reached[s]) < heavier;
      if (fits[0] || fits[1]) {
        // The more even of the two, by the heavier side's weight.
        if (fits[0] && fits[1])
          return std::max(reached[0], total - reached[0]) <= std::max(reached[1], total - reached[1]) ? 0 : 1;
        return fits[0] ? 0 : 1;
      }
      if (flow == present_cut) break;  // piercing cannot find a lighter cut now
      const int grow_side = reached[0] <= reached[1] ? 0 : 1;
      const std::uint32_t pierced = pierce(grow_side);
      if (pierced == kNone) break;
      for (std::uint32_t x : found_[grow_side])
        net_.set_role(x, grow_side == 0 ? FlowNetwork::kSource : FlowNetwork::kSink);
      net_.set_role(pierced, grow_side == 0 ? FlowNetwork::kSource : FlowNetwork::kSink);
      if (reach_[1 - grow_side][pierced] != side_stamp_[1 - grow_side]) {
        grow_side_from(grow_side, pierced, reached);
        continue;
      }
      // A path from the other side now, along that side's tree.
      const std::int64_t wanted = flow_limit - flow;
      const std::int64_t added = augment_across(1 - grow_side, pierced, wanted, reached);
      flow += added;
      if (added == wanted) break;
      grow_side_from(grow_side, pierced, reached);
    }
    return -1;
  }

  // The end of side s's tree arc a towards its terminals.
  std::uint32_t rootward(int s, std::uint32_t a) const { return s == 0 ? net_.tail(a) : net_.head(a); }
  // The arc between x and y = head(a), a an arc of x, in the direction of side s's tree (flow
  // runs from the sources to the sinks): into x from y on the source side, from x to y on the
  // sink side.
  std::uint32_t tree_arc(int s, std::uint32_t a) const { return s == 0 ? net_.reverse(a) : a; }

  // Augments through p, a node of side s that just became a terminal of the other side, until
  // wanted is added or no path is left; returns what it added. Every path runs inside side s from
  // p (to p from the sources for s 0, from p to the sinks for s 1): no residual arc crosses the
  // side's border but at p. So the side only shrinks: the arcs a path opens lead back towards
  // p. The paths are the side's tree paths from p's neighbours on it; a sweep over p's arcs
  // takes each path whose tree arcs all still carry, then the tree is repaired (see
  // repair_side), and sweeps go on until one after a repair finds nothing. Searching the side
  // anew instead scans every arc of it for each path and once more to find none (ws_memplus:
  // 640 -> 350 ms on one thread). The side is left exact when less than wanted is added.
  std::int64_t augment_across(int s, std::uint32_t p, std::int64_t wanted, std::uint64_t (&reached)[2]) {
    reach_[s][p] = 0;
    reached[s] -= node_weight_[p];
    const FlowNetwork::Role root = s == 0 ? FlowNetwork::kSource : FlowNetwork::kSink;
    std::int64_t added = 0;
    // Whether the side and its tree are exact for the flow as it is.
    bool exact = false;
    while (true) {
      for (std::uint32_t a = net_.begin(p); a < net_.end(p); ++a) {
        if (reach_[s][net_.head(a)] != side_stamp_[s]) continue;
        const std::uint32_t first = tree_arc(s, a);
        while (net_.residual(first) > 0) {
          std::int64_t carried = wanted - added;
          std::uint32_t arc = first;
          bool holds = false;
          for (;; arc = net_.parent(s, rootward(s, arc))) {
            const std::uint32_t x = rootward(s, arc);
            if (net_.residual(arc) <= 0 || x == p) break;
            carried = std::min(carried, net_.residual(arc));
            if (net_.role(x) == root) {
              holds = true;
              break;
            }
          }
          if (!holds) break;
          for (arc = first;; arc = net_.parent(s, rootward(s, arc))) {
            net_.push(arc, carried);
            if (net_.role(rootward(s, arc)) == root) break;
          }
          added += carried;
          exact = false;
          if (added == wanted) return added;
        }
      }
      if (exact) return added;
      repair_side(s, reached);
      exact = true;
    }
  }

  // Makes side s exact again after sends along its tree or the loss of a node: found_[s] lists
  // it root first, so one pass keeps the nodes whose tree arc still carries to a kept node. The
  // others (cut off) are taken back where a kept node still joins them by a residual arc, and
  // the rest leave the side. Costs the side's size plus the arcs of the cut-off nodes.
  void repair_side(int s, std::uint64_t (&reached)[2]) {
    tree_stamp_ += 2;
    if (tree_stamp_ < 2) {
      std::fill(tree_.begin(), tree_.end(), 0);
      tree_stamp_ = 2;
    }
    const std::uint32_t kept = tree_stamp_, cut_off = kept + 1;
    const FlowNetwork::Role root = s == 0 ? FlowNetwork::kSource : FlowNetwork::kSink;
    std::vector<std::uint32_t>& side = found_[s];
    std::size_t count = 0;
    orphans_.clear();
    for (const std::uint32_t x : side) {
      if (reach_[s][x] != side_stamp_[s]) continue;
      bool holds = net_.role(x) == root;
      if (!holds) {
        const std::uint32_t arc = net_.parent(s, x);
        holds = net_.residual(arc) > 0 && tree_[rootward(s, arc)] == kept;
      }
      if (holds) {
        tree_[x] = kept;
        side[count++] = x;
      } else {
        tree_[x] = cut_off;
        orphans_.push_back(x);
      }
    }
    side.resize(count);
    // Two passes in which each cut-off node looks for a kept neighbour joined to it by a residual
    // arc; a node still cut off after them can only be joined through one taken back in the
    // second pass after it, so those spread to the rest. Arcs are laid out by their heads' pull
    // towards the sinks, highest first: the source side looks from the last, the sink side from
    // the first, so the trees stay shallow and later sends cut off fewer nodes (ws_memplus: 88 ->
    // 18 cut off per repair).
    auto joined = [&](std::uint32_t a) { return tree_[net_.head(a)] == kept && net_.residual(tree_arc(s, a)) > 0; };
    std::size_t second = side.size();
    for (int pass = 0; pass < 2 && !orphans_.empty(); ++pass) {
      second = side.size();
      std::size_t left = 0;
      for (const std::uint32_t o : orphans_) {
        std::uint32_t a = kNone;
        if (s == 0) {
          for (std::uint32_t b = net_.end(o); b > net_.begin(o); --b)
            if (joined(b - 1)) {
              a = b - 1;
              break;
            }
        } else {
          for (std::uint32_t b = net_.begin(o); b < net_.end(o); ++b)
            if (joined(b)) {
              a = b;
              break;
            }
        }
        if (a == kNone) {
          orphans_[left++] = o;
          continue;
        }
        tree_[o] = kept;
        net_.set_parent(s, o, tree_arc(s, a));
        side.push_back(o);
      }
      orphans_.resize(left);
    }
    for (std::size_t at = second; at < side.size() && !orphans_.empty(); ++at) {
      const std::uint32_t x = side[at];
      for (std::uint32_t b = net_.begin(x); b < net_.end(x); ++b) {
        const std::uint32_t y = net_.head(b);
        // The arc between y and x towards x, the kept end.
        const std::uint32_t arc = s == 0 ? b : net_.reverse(b);
        if (tree_[y] != cut_off || net_.residual(arc) <= 0) continue;
        tree_[y] = kept;
        net_.set_parent(s, y, arc);
        side.push_back(y);
      }
    }
    for (const std::uint32_t o : orphans_) {
      if (tree_[o] != cut_off) continue;
      reach_[s][o] = 0;
      reached[s] -= node_weight_[o];
    }
  }

  // Empties side s's reachable set under a fresh stamp.
  void restart_side(int s, std::uint64_t (&reached)[2]) {
    if (++side_stamp_[s] == 0) {
      std::fill(reach_[s].begin(), reach_[s].end(), 0);
      side_stamp_[s] = 1;
    }
    found_[s].clear();
    reached[s] = 0;
  }
  // Adds to side s's reachable set what x reaches (towards the sink side: what reaches x).
  void grow_side_from(int s, std::uint32_t x, std::uint64_t (&reached)[2]) {
    const std::size_t from = found_[s].size();
    net_.reach_from(x, s == 1, reach_[s], side_stamp_[s], found_[s]);
    for (std::size_t i = from; i < found_[s].size(); ++i) reached[s] += node_weight_[found_[s][i]];
  }
  // Adds nodes (none of them on side s yet) to side s's reachable set.
  void add_to_side(int s, const std::vector<std::uint32_t>& nodes, std::uint64_t (&reached)[2]) {
    for (const std::uint32_t x : nodes) {
      reach_[s][x] = side_stamp_[s];
      found_[s].push_back(x);
      reached[s] += node_weight_[x];
    }
  }

  // The new sides of the region by the cut of side chosen; taken (left in moves_) when the exact
  // reduction is positive, or zero for an equal cut that balances better.
  Outcome accept(int chosen, std::int64_t flow, std::int64_t present_cut) {
    moves_.clear();
    for (std::size_t i = 0; i < region_.size(); ++i) {
      const std::uint32_t x = 2 + static_cast<std::uint32_t>(i);
      const bool on_a = chosen == 0 ? reach_[0][x] == side_stamp_[0] : reach_[1][x] != side_stamp_[1];
      const std::uint32_t to = on_a ? a_ : b_;
      if ((i < a_end_) != on_a) moves_.push_back({region_[i], to});
    }
    gain_ = exact_gain(a_, b_);
    if (gain_ < 0 || (gain_ == 0 && flow < present_cut)) return kNoBetterCut;
    return gain_ > 0 ? kImproved : kEven;
  }

  // Whether a side of weight r (the rest, total - r, going to the other part) can be found with r
  // in [own_terminal, total - other_terminal], within both limits, and both parts lighter than
  // heavier.
  static bool equal_cut_possible(std::uint64_t own_terminal, std::uint64_t other_terminal, std::uint64_t own_limit,
                                 std::uint64_t other_limit, std::uint64_t total, std::uint64_t heavier) {
    if (heavier == 0 || other_terminal > total) return false;
    const std::uint64_t lo = std::max({own_terminal, total > other_limit ? total - other_limit : 0,
                                       total >= heavier ? total - heavier + 1 : 0});
    const std::uint64_t hi = std::min({total - other_terminal, own_limit, heavier - 1});
    return lo <= hi;
  }

  // A region node on the far side of side s's cut: next to a node s reaches, or a member of a
  // hyperedge with a node next to one; not the other side's terminal.
  std::uint32_t pierce(int s) {
    std::uint32_t best = kNone;
    int best_rank = -1;
    const std::vector<std::uint32_t>& mine = reach_[s];
    const std::vector<std::uint32_t>& theirs = reach_[1 - s];
    const std::uint32_t my_stamp = side_stamp_[s], their_stamp = side_stamp_[1 - s];
    const FlowNetwork::Role other = s == 0 ? FlowNetwork::kSink : FlowNetwork::kSource;
    const std::uint32_t own_part = s == 0 ? a_ : b_;
    const std::uint32_t region_end = 2 + static_cast<std::uint32_t>(region_.size());
    auto consider = [&](std::uint32_t x) {
      if (mine[x] == my_stamp || net_.role(x) == other) return;
      const int rank = (theirs[x] != their_stamp ? 2 : 0) + (part_of(region_[x - 2]) == own_part ? 1 : 0);
      if (rank > best_rank || (rank == best_rank && x < best)) {
        best = x;
        best_rank = rank;
      }
    };
    for (const std::uint32_t x : found_[s]) {
      for (std::uint32_t a = net_.begin(x); a < net_.end(x); ++a) {
        const std::uint32_t y = net_.head(a);
        if (mine[y] == my_stamp || y < 2) continue;
        if (y < region_end) {
          consider(y);
          continue;
        }
        for (std::uint32_t b = net_.begin(y); b < net_.end(y); ++b) {
          const std::uint32_t z = net_.head(b);
          if (z >= 2 && z < region_end) consider(z);
        }
      }
    }
    return best;
  }

  // The metric reduction of moves_: per touched hyperedge, whether it holds both parts before and
  // after.
  std::int64_t exact_gain(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t st = stamp();
    for (const auto& [v, to] : moves_) local_[v] = to;  // the new part, read below for marked nodes
    for (const auto& [v, to] : moves_) node_stamp_[v] = st;
    std::int64_t gain = 0;
    for (const auto& [v, to] : moves_) {
      for (std::uint32_t i = h_.node_offsets[v]; i < h_.node_offsets[v + 1]; ++i) {
        const std::uint32_t e = h_.incidence[i];
        if (edge_stamp_[e] == st) continue;
        edge_stamp_[e] = st;
        bool before[2] = {false, false}, after[2] = {false, false};
        for (std::uint32_t j = h_.edge_offsets[e]; j < h_.edge_offsets[e + 1]; ++j) {
          const std::uint32_t u = h_.pins[j], p = part_of(u);
          const std::uint32_t q = node_stamp_[u] == st ? local_[u] : p;
          if (p == a || p == b) before[p == b] = true;
          if (q == a || q == b) after[q == b] = true;
        }
        gain += std::int64_t(h_.edge_weight[e]) * ((before[0] && before[1]) - (after[0] && after[1]));
      }
    }
    return gain;
  }

  const Hypergraph& h_;
  std::uint32_t num_parts_;
  const std::vector<std::uint64_t>& max_weight_;
  const std::vector<std::uint32_t>& part_;
  const std::vector<std::uint64_t>& weight_;
  const std::vector<std::uint32_t>& count_;
  std::vector<std::uint32_t> node_stamp_, local_, edge_stamp_, grown_stamp_;
  std::uint32_t stamp_ = 0, grown_counter_ = 0;
  std::uint32_t a_ = 0, b_ = 0;
  std::size_t a_end_ = 0;  // region_: A's members before, B's from here
  std::vector<std::uint32_t> seeds_[2], region_;
  std::uint64_t region_weight_[2] = {0, 0};
  FlowNetwork net_;
  std::vector<std::uint64_t> node_weight_;  // per network node
  std::vector<std::uint32_t> members_;  // a hyperedge's region members (network nodes)
  std::vector<std::uint32_t> reach_[2], found_[2];  // reachable-set marks (side_stamp_) and members
  std::uint32_t side_stamp_[2] = {0, 0};
  // Per network node: kept or cut off in the last repair of the source side's tree.
  std::vector<std::uint32_t> tree_, orphans_;
  std::uint32_t tree_stamp_ = 0;
  Moves moves_;
  std::int64_t gain_ = 0;
};

// A round's pairs of parts: those that share cut hyperedges and have a part that changed in the
// last round, heaviest shared cut first, each with its hyperedges.
struct PairList {
  struct Record {
    std::uint64_t pair;  // a * num_parts + b, a < b
    std::uint32_t edge;
  };
  std::vector<Record> records;                 // by pair, then hyperedge
  std::vector<PartPair> parts;                 // per listed pair
  std::vector<std::pair<std::size_t, std::size_t>> edges;  // per listed pair: its run of records
  std::vector<std::vector<Record>> runs;       // per run of hyperedges, joined in order
};

void list_pairs(const Hypergraph& h, std::uint32_t num_parts, const std::vector<std::uint32_t>& part,
                const std::vector<char>& active, const Tasks& tasks, PairList& list) {
  using Record = PairList::Record;
  list.runs.resize((std::uint64_t(h.num_hyperedges) + settings::kPairListRunEdges - 1) / settings::kPairListRunEdges);
  // Runs of hyperedges list their pairs as separate tasks.
  tasks.for_each(list.runs.size(), [&](std::uint64_t r) {
    std::vector<Record>& out = list.runs[r];
    out.clear();
    std::uint32_t parts[settings::kPairLambdaCap + 1];
    const std::uint32_t first = static_cast<std::uint32_t>(r * settings::kPairListRunEdges);
    const std::uint32_t last = std::min(h.num_hyperedges, first + settings::kPairListRunEdges);
    for (std::uint32_t e = first; e < last; ++e) {
      if (h.edge_size(e) > settings::kFlowEdgeCap) continue;
      std::uint32_t spanned = 0;
      for (std::uint32_t j = h.edge_offsets[e]; j < h.edge_offsets[e + 1] && spanned <= settings::kPairLambdaCap; ++j) {
        const std::uint32_t p = part[h.pins[j]];
        if (std::find(parts, parts + spanned, p) == parts + spanned) parts[spanned++] = p;
      }
      if (spanned < 2 || spanned > settings::kPairLambdaCap) continue;
      std::sort(parts, parts + spanned);
      for (std::uint32_t i = 0; i < spanned; ++i)
        for (std::uint32_t j = i + 1; j < spanned; ++j)
          if (active[parts[i]] || active[parts[j]]) out.push_back({std::uint64_t(parts[i]) * num_parts + parts[j], e});
    }
  });
  std::vector<Record>& records = list.records;
  records.clear();
  for (const std::vector<Record>& run : list.runs) records.insert(records.end(), run.begin(), run.end());
  std::sort(records.begin(), records.end(),
            [](const Record& x, const Record& y) { return x.pair != y.pair ? x.pair < y.pair : x.edge < y.edge; });
  struct Pair {
    std::uint64_t weight;
    std::size_t begin, end;
  };
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < records.size();) {
    std::size_t j = i;
    std::uint64_t w = 0;
    for (; j < records.size() && records[j].pair == records[i].pair; ++j) w += h.edge_weight[records[j].edge];
    pairs.push_back({w, i, j});
    i = j;
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) { return x.weight > y.weight; });
  // Pairs sharing less than the average cut rarely improve and would take most of the time.
  std::uint64_t shared = 0;
  for (const Pair& p : pairs) shared += p.weight;
  const std::uint64_t average = pairs.empty() ? 0 : shared / pairs.size();
  while (!pairs.empty() && pairs.back().weight < average) pairs.pop_back();
  list.parts.clear();
  list.edges.clear();
  for (const Pair& p : pairs) {
    const std::uint64_t pair = records[p.begin].pair;
    list.parts.push_back({static_cast<std::uint32_t>(pair / num_parts), static_cast<std::uint32_t>(pair % num_parts)});
    list.edges.emplace_back(p.begin, p.end);
  }
}

// Moves nodes to their new parts and keeps the part weights and node counts, all with relaxed
// writes: refinements of other pairs read them meanwhile (and check afterwards what still holds).
void apply_moves(const Hypergraph& h, const Moves& moves, std::vector<std::uint32_t>& part,
                 std::vector<std::uint64_t>& weight, std::vector<std::uint32_t>& count) {
  constexpr auto relaxed = std::memory_order_relaxed;
  for (const auto& [v, to] : moves) {
    const std::uint32_t from = part[v];
    std::atomic_ref(weight[from]).store(weight[from] - h.node_weight[v], relaxed);
    std::atomic_ref(count[from]).store(count[from] - 1, relaxed);
    std::atomic_ref(weight[to]).store(weight[to] + h.node_weight[v], relaxed);
    std::atomic_ref(count[to]).store(count[to] + 1, relaxed);
    std::atomic_ref(part[v]).store(to, relaxed);
  }
}

// The pairs of one round refined by PairFlow over at most num_parts / 2 tasks. A refinement takes
// a PairFlow from the ones that no refinement holds (a new one when none is free) and gives it
// back when it ends, so there are only as many as ran at once, however many tasks the round has;
// each is kept for the later rounds with the weights and node counts it reads: its own copy of its
// pair's entries, taken as the pair begins. What a PairFlow finds does not depend on the pairs it
// refined before.
class FlowPairs final : public PairWork {
 public:
  FlowPairs(const Hypergraph& h, std::uint32_t num_parts, const std::vector<std::uint64_t>& max_weight,
            std::vector<std::uint32_t>& part, std::uint32_t region_scale)
      : h_(h), num_parts_(num_parts), max_weight_(max_weight), part_(part), region_scale_(region_scale) {
    part_sizes(h, num_parts, part, weight_, count_);
  }

  // Lists the round's pairs; returns how many.
  std::size_t list(const std::vector<char>& active, const Tasks& tasks) {
    list_pairs(h_, num_parts_, part_, active, tasks, list_);
    return list_.parts.size();
  }
  const std::vector<PartPair>& pairs() const { return list_.parts; }

  // The tasks a round runs on.
  std::uint32_t task_count() const {
    return static_cast<std::uint32_t>(std::min<std::size_t>(
        list_.parts.size(), std::max<std::uint32_t>(num_parts_ / settings::kFlowPartsPerWorker, 1)));
  }

  bool refine(std::uint32_t i, std::int64_t& gain, Moves& moves) override {
    const auto [a, b] = list_.parts[i];
    Held held(*this);
    Worker* mine = held.worker.get();
    for (const std::uint32_t p : {a, b}) {
      mine->weight[p] = std::atomic_ref(weight_[p]).load(std::memory_order_relaxed);
      mine->count[p] = std::atomic_ref(count_[p]).load(std::memory_order_relaxed);
    }
    mine->cut.clear();
    for (std::size_t e = list_.edges[i].first; e < list_.edges[i].second; ++e) mine->cut.push_back(list_.records[e].edge);
    PairFlow& refiner = *mine->refiner;
    if (!refiner.refine_pair(a, b, mine->cut, region_scale_)) return false;
    gain = refiner.gain();
    moves = refiner.moves();
    return true;
  }

  void apply(const Moves& moves) override { apply_moves(h_, moves, part_, weight_, count_); }

 private:
  struct Worker {
    std::vector<std::uint64_t> weight;
    std::vector<std::uint32_t> count;
    std::vector<std::uint32_t> cut;
    std::unique_ptr<PairFlow> refiner;
  };
  // A free worker (made when none is), held for one refinement and given back after it.
  struct Held {
    explicit Held(FlowPairs& pairs) : pairs(pairs) {
      {
        std::lock_guard<std::mutex> lock(pairs.free_lock_);
        if (!pairs.free_.empty()) {
          worker = std::move(pairs.free_.back());
          pairs.free_.pop_back();
          return;
        }
        // Room for every worker made, so that giving one back never allocates.
        pairs.free_.reserve(++pairs.made_);
      }
      worker = std::make_unique<Worker>();
      worker->weight.assign(pairs.num_parts_, 0);
      worker->count.assign(pairs.num_parts_, 0);
      worker->refiner = std::make_unique<PairFlow>(pairs.h_, pairs.num_parts_, pairs.max_weight_, pairs.part_,
                                                   worker->weight, worker->count);
    }
    ~Held() {
      std::lock_guard<std::mutex> lock(pairs.free_lock_);
      pairs.free_.push_back(std::move(worker));
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    FlowPairs& pairs;
    std::unique_ptr<Worker> worker;
  };
  const Hypergraph& h_;
  std::uint32_t num_parts_;
  const std::vector<std::uint64_t>& max_weight_;
  std::vector<std::uint32_t>& part_;
  std::uint32_t region_scale_;
  std::vector<std::uint64_t> weight_;
  std::vector<std::uint32_t> count_;
  PairList list_;
  std::mutex free_lock_;
  std::vector<std::unique_ptr<Worker>> free_;  // the workers no refinement holds
  std::size_t made_ = 0;
};

}  // namespace

std::int64_t refine_flows(const Hypergraph& h, std::uint32_t num_parts, const std::vector<std::uint64_t>& max_weight,
                          std::vector<std::uint32_t>& part, std::uint32_t max_rounds, const Tasks& tasks) {
  return refine_flows(h, num_parts, max_weight, part, max_rounds, tasks, settings::kFlowRegionScale);
}

std::int64_t refine_flows(const Hypergraph& h, std::uint32_t num_parts, const std::vector<std::uint64_t>& max_weight,
                          std::vector<std::uint32_t>& part, std::uint32_t max_rounds, const Tasks& all_tasks,
                          std::uint32_t region_scale) {
  if (num_parts < 2 || h.num_nodes == 0) return 0;
  const Tasks& tasks = tasks_for(h, all_tasks);
  FlowPairs work(h, num_parts, max_weight, part, std::max<std::uint32_t>(region_scale, 1));
  PairScheduler scheduler(num_parts);
  std::vector<char> active(num_parts, 1), next_active(num_parts, 0);
  std::vector<std::int64_t> gained;
  std::int64_t total = 0;
  for (std::uint32_t round = 0; round < max_rounds; ++round) {
    work.list(active, tasks);
    scheduler.run(work.pairs(), work.task_count(), work, tasks, gained);
    // The parts of pairs that gained are refined again next round.
    std::fill(next_active.begin(), next_active.end(), 0);
    std::int64_t round_gain = 0;
    for (std::size_t i = 0; i < gained.size(); ++i) {
      if (gained[i] <= 0) continue;
      round_gain += gained[i];
      next_active[work.pairs()[i].a] = next_active[work.pairs()[i].b] = 1;
    }
    total += round_gain;
    if (round_gain == 0) break;
    active.swap(next_active);
  }
  return total;
}

}  // namespace nembra_kernels::partitioner
