// The partitioning solver's kernels: initial clustering and assignment, move proposals and their
// execution, the radix ordering of proposals by descending gain, and the final balancing. The
// conventions they share are in nembra_kernels/solver.h.
//
// Node- and hyperedge-indexed kernels cover their elements in a grid-stride loop; the one-thread
// kernels run in block 0 only; the radix kernels give every histogram row its own block. Blocks
// never race: each writes only its own elements, and shared counters take commutative atomic adds.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common.h"
#include "kernel_args.h"
#include "kernels.h"
#include "nembra_kernels/solver.h"
#include "partitioner.h"

namespace nembra_kernels {
namespace {

using solver::kNoMove;
using solver::part_bit;

// ---- arguments --------------------------------------------------------------------------------

// Every kernel's arguments as the contract list names them: <kernel>_at::<argument> is an
// argument's position, and <kernel>_args{launch} reads them all from a launch, each as its kind.
// The macros open and close the structs that a kernel's rows make.
// clang-format off
#define NEMBRA_SOLVER_KERNEL(name) struct name##_at { enum : std::uint32_t {
#define NEMBRA_SOLVER_ARG(kind, argument) argument,
#define NEMBRA_SOLVER_KERNEL_END(name) kArgCount }; };
#include "nembra_algorithms/hypergraph/corvale_opt_v2/kernels.def"

#define NEMBRA_SOLVER_KERNEL(name) \
  struct name##_args {             \
    using at = name##_at;          \
    const Launch& launch;
#define NEMBRA_SOLVER_ARG(kind, argument) arg::kind::type argument = arg::kind::read(launch, at::argument);
#define NEMBRA_SOLVER_KERNEL_END(name) };
#include "nembra_algorithms/hypergraph/corvale_opt_v2/kernels.def"
// clang-format on

// ---- initial clustering and assignment --------------------------------------------------------

// The coarsening rating weight of every hyperedge (solver::hyperedge_rating of its size; the
// constant clusters is not needed).
void hyperedge_clustering(const Launch& l, std::uint32_t bx, std::uint32_t, std::uint32_t) {
  const hyperedge_clustering_args args{l};
  const std::uint32_t m = args.num_hyperedges;
  const Span<std::uint32_t> offsets = args.hyperedge_offsets;
  const Span<std::uint32_t> out = args.hyperedge_clusters;
  for_each_thread_index(l, bx, m, [&](std::uint64_t h) {
    const std::uint32_t size = offsets.load(h + 1) - offsets.load(h);
    out.store(h, solver::hyperedge_rating(size));
  });
}

// Block 0 alone partitions the whole hypergraph (the member lists are the transpose of the node
// lists it receives) with the multilevel partitioner of partitioner.h, rating hyperedges by their
// cluster values and keeping every part within solver::initial_part_limit. Every node prefers its
// part; its priority is the number of its hyperedges that hold another node of that part, so where
// a part overflows after all, the nodes most firmly tied to it keep it. One block computes
// everything, so the result does not depend on the grid or on block order.
void compute_node_preferences(const Launch& l, std::uint32_t bx, std::uint32_t, std::uint32_t) {
  const compute_node_preferences_args args{l};
  if (bx != 0) return;
  const std::uint32_t n = args.num_nodes;
  const std::uint32_t num_parts = args.num_parts;
  const Span<std::uint32_t> node_hyperedges = args.node_hyperedges;
  const Span<std::uint32_t> node_offsets = args.node_offsets;
  const Span<std::uint32_t> hyperedge_clusters = args.hyperedge_clusters;
  const Span<std::uint32_t> preferred = args.preferred_part;
  const Span<std::int32_t> priority = args.priority;
  if (n == 0) return;
  if (num_parts == 0) {
    for (std::uint64_t v = 0; v < n; ++v) {
      preferred.store(v, 0);
      priority.store(v, 0);
    }
    return;
  }
  const std::uint32_t m = static_cast<std::uint32_t>(std::min<std::uint64_t>(hyperedge_clusters.size(), 0xFFFFFFFEu));
  partitioner::Hypergraph h;
  h.num_nodes = n;
  h.num_hyperedges = m;
  h.node_weight.assign(n, 1);
  h.edge_weight.assign(m, 1);
  h.edge_rating.resize(m);
  for (std::uint32_t e = 0; e < m; ++e) h.edge_rating[e] = hyperedge_clusters.load(e);
  // Member lists by transposing the node lists; entries naming no hyperedge are skipped.
  const std::uint64_t first = node_offsets.load(0), last = node_offsets.load(n);
  h.edge_offsets.assign(std::uint64_t(m) + 1, 0);
  for (std::uint64_t i = first; i < last; ++i) {
    const std::uint32_t e = node_hyperedges.load(i);
    if (e < m) ++h.edge_offsets[e + 1];
  }
  for (std::uint32_t e = 0; e < m; ++e) h.edge_offsets[e + 1] += h.edge_offsets[e];
  h.pins.assign(h.edge_offsets[m], 0);
  {
    std::vector<std::uint32_t> fill(h.edge_offsets.begin(), h.edge_offsets.end() - 1);
    for (std::uint32_t v = 0; v < n; ++v) {
      const std::uint64_t begin = node_offsets.load(v), end = node_offsets.load(std::uint64_t(v) + 1);
      for (std::uint64_t i = begin; i < end; ++i) {
        const std::uint32_t e = node_hyperedges.load(i);
        if (e < m) h.pins[fill[e]++] = v;
      }
    }
  }
  h.build_incidence();
  const std::vector<std::uint32_t> part =
      partitioner::partition(h, num_parts, solver::initial_part_limit(n, num_parts), solver::kPartitionSeed, l.tasks);
  std::vector<std::int32_t> tied(n, 0);
  std::vector<std::uint32_t> parts;
  for (std::uint32_t e = 0; e < m; ++e) {
    parts.clear();
    for (std::uint32_t i = h.edge_offsets[e]; i < h.edge_offsets[e + 1]; ++i) parts.push_back(part[h.pins[i]]);
    std::sort(parts.begin(), parts.end());
    for (std::uint32_t i = h.edge_offsets[e]; i < h.edge_offsets[e + 1]; ++i) {
      const auto range = std::equal_range(parts.begin(), parts.end(), part[h.pins[i]]);
      if (range.second - range.first > 1) ++tied[h.pins[i]];
    }
  }
  for (std::uint32_t v = 0; v < n; ++v) {
    preferred.store(v, part[v]);
    priority.store(v, tied[v]);
  }
}

// The part with the fewest nodes (the lowest index among equals).
std::uint32_t least_loaded(const Span<std::int32_t>& sizes, std::uint32_t num_parts) {
  std::uint32_t best = 0;
  std::int32_t best_size = sizes.load(0);
  for (std::uint32_t q = 1; q < num_parts; ++q) {
    const std::int32_t s = sizes.load(q);
    if (s < best_size) {
      best = q;
      best_size = s;
    }
  }
  return best;
}

// One thread. Places the nodes in the given order, each in its preferred part while that part has
// fewer than max_part_size nodes, else in the least loaded part. part_sizes ends as the counts.
void execute_node_assignments(const Launch& l, std::uint32_t bx, std::uint32_t, std::uint32_t) {
  const execute_node_assignments_args args{l};
  if (bx != 0) return;
  const std::uint32_t n = args.num_nodes;
  const std::uint32_t num_parts = args.num_parts;
  const std::int64_t max_size = args.max_part_size;
  const Span<std::uint32_t> nodes = args.assign_nodes;
  const Span<std::uint32_t> parts = args.assign_parts;
  const Span<std::uint32_t> partition = args.partition;
  const Span<std::int32_t> sizes = args.part_sizes;
  if (num_parts == 0) return;
  for (std::uint32_t q = 0; q < num_parts; ++q) sizes.store(q, 0);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t v = nodes.load(i);
    std::uint32_t q = parts.load(i);
    if (q >= num_parts || sizes.load(q) >= max_size) q = least_loaded(sizes, num_parts);
    partition.store(v, q);
    sizes.store(q, sizes.load(q) + 1);
  }
}

// ---- move proposals ---------------------------------------------------------------------------

// Per hyperedge, A = parts present among its members, B = parts holding two or more of them.
// Members at or beyond num_nodes are ignored.
void precompute_edge_flags(const Launch& l, std::uint32_t bx, std::uint32_t, std::uint32_t) {
  const precompute_edge_flags_args args{l};
  const std::uint32_t m = args.num_hyperedges;
  const std::uint32_t n = args.num_nodes;
  const Span<std::uint32_t> members = args.hyperedge_nodes;
  const Span<std::uint32_t> offsets = args.hyperedge_offsets;
  const Span<std::uint32_t> partition = args.partition;
  const Span<std::uint64_t> flags_a = args.flags_a;
  const Span<std::uint64_t> flags_b = args.flags_b;
  for_each_thread_index(l, bx, m, [&](std::uint64_t h) {
    const std::uint64_t begin = offsets.load(h), end = offsets.load(h + 1);
    std::uint64_t a = 0, b = 0;
    for (std::uint64_t i = begin; i < end; ++i) {
      const std::uint32_t v = members.load(i);
      if (v >= n) continue;
      const std::uint64_t bit = part_bit(partition.load(v));
      b |= a & bit;
      a |= bit;
    }
    flags_a.store(h, a);
    flags_b.store(h, b);
  });
}

// A move that leaves the metric as it is may still free room in a crowded part or let a boundary
// drift out of a local optimum. One is proposed only towards a part no larger than the node's own,
// and only for about a quarter of such nodes, picked by a hash of the node and the two part sizes,
// so that the choice changes from round to round as the sizes change and neighbours rarely
// swap in the same round.
bool zero_gain_move_allowed(std::uint64_t v, std::int64_t own_size, std::int64_t target_size) {
  if (target_size > own_size) return false;
  const std::uint64_t z = mix64(v * 0x9e3779b97f4a7c15ull ^ (std::uint64_t(own_size) << 32) ^ std::uint64_t(target_size));
  return (z & 3) == 0;
}

// For every node the move to another part with the largest gain, among the parts present in its
// first edge_flag_cap hyperedges (the sampled ones) that have fewer than max_part_size nodes, taken
// only when the node's own part keeps at least one node. The gain counts all of the node's
// hyperedges: +1 for each where the node is its part's only member, -1 for each that lacks the
// target part. Equal gains prefer the smaller target part, then the lower index. A move of gain 0
// is proposed only as zero_gain_move_allowed lets it, and at most solver::kNeutralMoveBudget times
// per node and solve. Targets are only parts above the node's own in even rounds and only parts
// below it in odd rounds (solver::moves_upwards), so two nodes never trade places in one round and
// then back in the next. Both counts live in edge_samples entry v (node v's), zero when the solve
// starts. The stored gain is solver::encode_gain of the metric reduction. Nodes without a move get
// kNoMove and 0; move_count gets the number of nodes with a move.
void compute_refinement_moves(const Launch& l, std::uint32_t bx, std::uint32_t, std::uint32_t) {
  const compute_refinement_moves_args args{l};
  const std::uint32_t n = args.num_nodes;
  const std::uint32_t num_parts = args.num_parts;
  const std::int64_t max_size = args.max_part_size;
  const Span<std::uint32_t> node_hyperedges = args.node_hyperedges;
  const Span<std::uint32_t> node_offsets = args.node_offsets;
  const Span<std::uint32_t> partition = args.partition;
  const Span<std::int32_t> sizes = args.part_sizes;
  const Span<std::uint64_t> flags_a = args.flags_a;
  const Span<std::uint64_t> flags_b = args.flags_b;
  const Span<std::uint32_t> targets = args.targets;
  const Span<std::int32_t> gains = args.gains;
  const Span<std::int32_t> move_count = args.move_count;
  const std::uint64_t sample_cap = std::max<std::uint32_t>(args.edge_flag_cap, 1);
  const Span<std::uint64_t> samples = args.edge_samples;
  std::int32_t proposals = 0;
  for_each_thread_index(l, bx, n, [&](std::uint64_t v) {
    const std::uint32_t p = partition.load(v);
    const std::uint64_t own = part_bit(p);
    const std::uint64_t begin = node_offsets.load(v), end = node_offsets.load(v + 1);
    std::int64_t alone = 0;
    std::uint64_t sampled = 0;
    for (std::uint64_t i = begin; i < end; ++i) {
      const std::uint32_t h = node_hyperedges.load(i);
      const std::uint64_t a = flags_a.load(h);
      if ((a & own) != 0 && (flags_b.load(h) & own) == 0) ++alone;
      if (i - begin < sample_cap) sampled |= a;
    }
    const std::int64_t degree = static_cast<std::int64_t>(end - begin);
    std::int64_t best_gain = 0;
    std::uint32_t best = kNoMove;
    std::int64_t best_size = 0;
    const std::int64_t own_size = num_parts != 0 ? sizes.load(p) : 0;
    // Working-space entry v holds the node's round count and neutral-move count: side by side, so
    // a round reads them in one sweep and touches n entries of the space, not one page per node.
    const std::uint64_t slot = v;
    const std::uint64_t state = samples.in_range(slot) ? samples.load(slot) : solver::kNeutralMoveBudget;
    const std::uint64_t neutral_made = solver::neutral_moves_of(state);
    const bool neutral_left = neutral_made < solver::kNeutralMoveBudget;
    const bool upwards = solver::moves_upwards(state);
    if (own_size > 1) {
      const std::uint32_t limit = std::min<std::uint32_t>(num_parts, 64);
      // Only the part bits the sampled hyperedges hold, in ascending order; up to 64 parts, only
      // those on this round's side of the node's own part.
      std::uint64_t candidates = sampled & ~own;
      if (limit < 64) candidates &= (std::uint64_t(1) << limit) - 1;
      if (num_parts <= 64) candidates &= upwards ? ~((own << 1) - 1) : own - 1;
      // Hyperedges of v holding each candidate bit, counted in a second sweep only when there
      // is a candidate (most nodes of a good partition have none).
      std::uint32_t present[64];
      for (std::uint64_t bits = candidates; bits != 0; bits &= bits - 1) present[__builtin_ctzll(bits)] = 0;
      if (candidates != 0) {
        for (std::uint64_t i = begin; i < end; ++i) {
          for (std::uint64_t bits = flags_a.load(node_hyperedges.load(i)) & candidates; bits != 0; bits &= bits - 1)
            ++present[__builtin_ctzll(bits)];
        }
      }
      for (; candidates != 0; candidates &= candidates - 1) {
        const std::uint32_t q0 = static_cast<std::uint32_t>(__builtin_ctzll(candidates));
        const std::int64_t gain = alone - degree + present[q0];
        if (gain < 0 || gain < best_gain) continue;
        // Above 64 parts every part with this bit is a candidate; take the least loaded.
        for (std::uint64_t q = q0; q < num_parts; q += 64) {
          const std::int64_t s = sizes.load(q);
          if ((q > p) != upwards) continue;
          if (s >= max_size || (gain == 0 && (!neutral_left || !zero_gain_move_allowed(v, own_size, s)))) continue;
          if (best == kNoMove || gain > best_gain || s < best_size) {
            best = static_cast<std::uint32_t>(q);
            best_gain = gain;
            best_size = s;
          }
          if (num_parts <= 64) break;
        }
      }
    }
    if (best != kNoMove) ++proposals;
    if (samples.in_range(slot)) samples.store(slot, solver::next_round_state(state, best != kNoMove && best_gain == 0));
    targets.store(v, best);
    const std::int64_t scaled = solver::encode_gain(best_gain);
    gains.store(v, best == kNoMove ? 0 : static_cast<std::int32_t>(std::min<std::int64_t>(scaled, 0x7FFFFFFF)));
  });
  if (proposals != 0) move_count.atomic_add(0, proposals);
}

// One thread. Applies the list in order: a move is made when it is one (not kNoMove, not the node's
// own part, a part below part_sizes' length), its target has fewer than max_part_size nodes and its
// source keeps at least one. A move refused only because its target is full waits: a later move the
// other way between the same two parts that is refused because its own target is full is paired
// with the oldest waiting one into a swap, which leaves both sizes as they were. After the list,
// every move still waiting is tried once more, in list order, since moves out of its target may
// have made room. moved_count gets the number of nodes moved.
void execute_refinement_moves(const Launch& l, std::uint32_t bx, std::uint32_t, std::uint32_t) {
  const execute_refinement_moves_args args{l};
  if (bx != 0) return;
  const std::uint32_t count = args.count;
  const Span<std::uint32_t> nodes = args.ordered_nodes;
  const Span<std::uint32_t> targets = args.ordered_targets;
  const std::int64_t max_size = args.max_part_size;
  const Span<std::uint32_t> partition = args.partition;
  const Span<std::int32_t> sizes = args.part_sizes;
  const Span<std::int32_t> moved_count = args.moved_count;
  const std::uint64_t num_parts = sizes.size();
  std::int32_t moved = 0;
  auto apply = [&](std::uint32_t v, std::uint32_t from, std::uint32_t to) {
    partition.store(v, to);
    sizes.store(from, sizes.load(from) - 1);
    sizes.store(to, sizes.load(to) + 1);
    ++moved;
  };
  // Waiting moves by (source, target), oldest first; a node leaves its queue when it is moved.
  struct Waiting {
    std::uint32_t node, from, to;
    bool done;
  };
  thread_local std::vector<Waiting> waiting;
  thread_local std::vector<std::uint32_t> head;  // per pair: index into chain of the oldest entry
  thread_local std::vector<std::uint32_t> chain;  // per waiting entry: the next of its pair
  thread_local std::vector<std::uint32_t> tail;
  waiting.clear();
  chain.clear();
  const bool pairing = num_parts <= 256;
  if (pairing) {
    head.assign(num_parts * num_parts, 0xFFFFFFFFu);
    tail.assign(num_parts * num_parts, 0xFFFFFFFFu);
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t t = targets.load(i);
    if (t == kNoMove || t >= num_parts) continue;
    const std::uint32_t v = nodes.load(i);
    const std::uint32_t p = partition.load(v);
    if (t == p || p >= num_parts) continue;
    const std::int32_t source_size = sizes.load(p), target_size = sizes.load(t);
    if (source_size <= 1) continue;
    if (target_size < max_size) {
      apply(v, p, t);
      continue;
    }
    if (!pairing) continue;
    // The target is full: swap with a waiting move from t to p, or wait.
    std::uint32_t& back = head[std::uint64_t(t) * num_parts + p];
    while (back != 0xFFFFFFFFu && (waiting[back].done || partition.load(waiting[back].node) != t)) back = chain[back];
    if (back != 0xFFFFFFFFu) {
      Waiting& w = waiting[back];
      w.done = true;
      back = chain[back];
      apply(w.node, t, p);
      apply(v, p, t);
      continue;
    }
    const std::uint32_t idx = static_cast<std::uint32_t>(waiting.size());
    waiting.push_back({v, p, t, false});
    chain.push_back(0xFFFFFFFFu);
    const std::uint64_t pair = std::uint64_t(p) * num_parts + t;
    if (head[pair] == 0xFFFFFFFFu) head[pair] = idx;
    else chain[tail[pair]] = idx;
    tail[pair] = idx;
  }
  for (const Waiting& w : waiting) {
    if (w.done || partition.load(w.node) != w.from) continue;
    if (sizes.load(w.to) < max_size && sizes.load(w.from) > 1) apply(w.node, w.from, w.to);
  }
  moved_count.atomic_add(0, moved);
}

// ---- radix ordering ---------------------------------------------------------------------------

// Sets keys[i] = solver::radix_key(gains[i], max_gain).
void invert_keys(const Launch& l, std::uint32_t bx, std::uint32_t, std::uint32_t) {
  const invert_keys_args args{l};
  const std::uint32_t n = args.num_nodes;
  const std::int32_t max_gain = args.max_gain;
  const Span<std::int32_t> gains = args.gains;
  const Span<std::uint32_t> keys = args.keys;
  for_each_thread_index(l, bx, n, [&](std::uint64_t i) { keys.store(i, solver::radix_key(gains.load(i), max_gain)); });
}

// Sets values[i] = i.
void init_indices(const Launch& l, std::uint32_t bx, std::uint32_t, std::uint32_t) {
  const init_indices_args args{l};
  const std::uint32_t n = args.num_nodes;
  const Span<std::uint32_t> values = args.values;
  for_each_thread_index(l, bx, n, [&](std::uint64_t i) { values.store(i, static_cast<std::uint32_t>(i)); });
}

// Calls body(row, first, last) for the histogram rows that block bx owns (rows bx, bx + grid, ...).
template <class Body>
void for_each_radix_row(const Launch& l, std::uint32_t bx, std::uint64_t n, std::uint64_t rows, Body&& body) {
  const std::uint64_t span = solver::radix_row_span(n, rows);
  const std::uint64_t step = l.num_blocks();
  for (std::uint64_t r = bx; r < rows; r += step) {
    const std::uint64_t first = std::min(n, r * span), last = std::min(n, first + span);
    body(r, first, last);
  }
}

// Row r of the histogram counts the digits (key >> shift) & 255 of the keys in the entries that row
// covers.
void radix_histogram_chunked(const Launch& l, std::uint32_t bx, std::uint32_t, std::uint32_t) {
  const radix_histogram_chunked_args args{l};
  const std::uint32_t n = args.num_nodes;
  const std::uint32_t rows = args.rows;
  const Span<std::uint32_t> keys = args.keys;
  const std::uint32_t shift = args.shift & 31;
  const Span<std::uint32_t> histogram = args.histogram;
  for_each_radix_row(l, bx, n, rows, [&](std::uint64_t r, std::uint64_t first, std::uint64_t last) {
    std::uint32_t count[256] = {};
    for (std::uint64_t i = first; i < last; ++i) ++count[(keys.load(i) >> shift) & 255];
    for (std::uint32_t d = 0; d < 256; ++d) histogram.store(r * 256 + d, count[d]);
  });
}

// The stable scatter of one pass. The pass's prefix sums are made once, by the first block with
// entries to move: for every row and digit, the position of the row's first key of that digit (all
// keys of smaller digits, then this digit's keys in earlier rows), into offsets. Every block then
// reads only its own rows of offsets and moves its entries there in index order. scratch (0 at the
// start of the pass) coordinates this: kClaimed while the sums are made, then kReady plus the
// entries moved so far; the block that moves the last entries leaves it at num_nodes, the count of
// entries moved. Work is linear in num_nodes + rows.
void radix_prefix_and_scatter(const Launch& l, std::uint32_t bx, std::uint32_t, std::uint32_t) {
  const radix_prefix_and_scatter_args args{l};
  using at = radix_prefix_and_scatter_at;
  const std::uint32_t n = args.num_nodes;
  const std::uint32_t rows = args.rows;
  const Span<std::uint32_t> keys = args.keys;
  const Span<std::uint32_t> values = args.values;
  const std::uint32_t shift = args.shift & 31;
  const Span<std::uint32_t> histogram = args.histogram;
  const Span<std::uint32_t> offsets = args.offsets;
  const Span<std::uint32_t> keys_out = args.keys_out;
  const Span<std::uint32_t> values_out = args.values_out;
  const Span<std::uint32_t> scratch = args.scratch;
  constexpr std::uint32_t kClaimed = 1, kReady = 2;
  std::uint64_t mine = 0;
  for_each_radix_row(l, bx, n, rows, [&](std::uint64_t, std::uint64_t first, std::uint64_t last) { mine += last - first; });
  if (mine == 0) return;
  if (!scratch.in_range(0)) {
    scratch.atomic_add(0, 0);  // reports the fault
    return;
  }
  std::atomic_ref<std::uint32_t> state(*reinterpret_cast<std::uint32_t*>(l.bufs[at::scratch].host));
  for (std::uint32_t spins = 0;;) {
    std::uint32_t seen = state.load(std::memory_order_acquire);
    if (seen == 0 && state.compare_exchange_strong(seen, kClaimed, std::memory_order_acquire)) {
      // Rows are summed in 32 bits (a count never exceeds num_nodes). Whole buffers are read and
      // written directly; a histogram or offsets buffer too short for its rows goes through the
      // checked accesses, which report the fault.
      const std::uint64_t cells = std::uint64_t(rows) * 256;
      const bool whole = histogram.size() >= cells && offsets.size() >= cells;
      const std::uint32_t* hist = reinterpret_cast<const std::uint32_t*>(l.bufs[at::histogram].host);
      std::uint32_t* offs = reinterpret_cast<std::uint32_t*>(l.bufs[at::offsets].host);
      std::uint32_t next[256] = {};
      for (std::uint64_t row = 0; row < rows; ++row) {
        for (std::uint32_t d = 0; d < 256; ++d) next[d] += whole ? hist[row * 256 + d] : histogram.load(row * 256 + d);
      }
      std::uint32_t start = 0;
      for (std::uint32_t d = 0; d < 256; ++d) {
        const std::uint32_t total = next[d];
        next[d] = start;
        start += total;
      }
      for (std::uint64_t row = 0; row < rows; ++row) {
        for (std::uint32_t d = 0; d < 256; ++d) {
          const std::uint64_t cell = row * 256 + d;
          if (whole) {
            offs[cell] = next[d];
            next[d] += hist[cell];
          } else {
            offsets.store(cell, next[d]);
            next[d] += histogram.load(cell);
          }
        }
      }
      state.store(kReady, std::memory_order_release);
      state.notify_all();
      break;
    }
    if (seen != kClaimed) break;  // ready: the sums are in offsets
    if (++spins < 256) continue;
    state.wait(kClaimed, std::memory_order_acquire);
  }
  for_each_radix_row(l, bx, n, rows, [&](std::uint64_t r, std::uint64_t first, std::uint64_t last) {
    if (first == last) return;
    std::uint32_t next[256];
    for (std::uint32_t d = 0; d < 256; ++d) next[d] = offsets.load(r * 256 + d);
    for (std::uint64_t i = first; i < last; ++i) {
      const std::uint32_t key = keys.load(i);
      const std::uint32_t pos = next[(key >> shift) & 255]++;
      keys_out.store(pos, key);
      values_out.store(pos, values.load(i));
    }
  });
  const std::uint32_t moved = static_cast<std::uint32_t>(mine);
  const std::uint32_t before = state.fetch_add(moved, std::memory_order_acq_rel);
  if (before + moved == kReady + n) state.store(n, std::memory_order_relaxed);
}

// Sets sorted_targets[i] = targets[ordered_nodes[i]].
void gather_sorted(const Launch& l, std::uint32_t bx, std::uint32_t, std::uint32_t) {
  const gather_sorted_args args{l};
  const std::uint32_t n = args.num_nodes;
  const Span<std::uint32_t> order = args.ordered_nodes;
  const Span<std::uint32_t> targets = args.targets;
  const Span<std::uint32_t> sorted = args.sorted_targets;
  for_each_thread_index(l, bx, n, [&](std::uint64_t i) { sorted.store(i, targets.load(order.load(i))); });
}

// ---- balancing --------------------------------------------------------------------------------

// One thread. Counts the parts afresh, puts nodes with no valid part into the least loaded part,
// moves nodes (highest index first) out of parts above max_part_size into the least loaded part,
// then fills parts below min_part_size with nodes taken from the largest part that can spare one.
// part_sizes ends as the counts. Where the bounds cannot all be met (too few or too many nodes) it
// does what fits.
void balance_final(const Launch& l, std::uint32_t bx, std::uint32_t, std::uint32_t) {
  const balance_final_args args{l};
  if (bx != 0) return;
  const std::uint32_t n = args.num_nodes;
  const std::uint32_t num_parts = args.num_parts;
  const std::int64_t min_size = args.min_part_size;
  const std::int64_t max_size = args.max_part_size;
  const Span<std::uint32_t> partition = args.partition;
  const Span<std::int32_t> sizes = args.part_sizes;
  if (num_parts == 0) return;
  for (std::uint32_t q = 0; q < num_parts; ++q) sizes.store(q, 0);
  for (std::uint64_t v = 0; v < n; ++v) {
    const std::uint32_t p = partition.load(v);
    if (p < num_parts) sizes.store(p, sizes.load(p) + 1);
  }
  auto move = [&](std::uint64_t v, std::uint32_t from, std::uint32_t to) {
    if (from < num_parts) sizes.store(from, sizes.load(from) - 1);
    partition.store(v, to);
    sizes.store(to, sizes.load(to) + 1);
  };
  for (std::uint64_t v = 0; v < n; ++v) {
    const std::uint32_t p = partition.load(v);
    if (p >= num_parts) move(v, p, least_loaded(sizes, num_parts));
  }
  for (std::uint64_t v = n; v-- > 0;) {
    const std::uint32_t p = partition.load(v);
    if (sizes.load(p) <= max_size) continue;
    const std::uint32_t to = least_loaded(sizes, num_parts);
    if (sizes.load(to) >= max_size) break;  // no part has room
    move(v, p, to);
  }
  // Each donor part is scanned downwards from where its last donation was found.
  thread_local std::vector<std::uint64_t> cursor;
  cursor.assign(num_parts, n);
  for (std::uint32_t q = 0; q < num_parts; ++q) {
    while (sizes.load(q) < min_size) {
      std::uint32_t donor = q;
      for (std::uint32_t c = 0; c < num_parts; ++c)
        if (c != q && sizes.load(c) > min_size && (donor == q || sizes.load(c) > sizes.load(donor))) donor = c;
      if (donor == q) return;  // no part can spare a node
      std::uint64_t v = cursor[donor];
      while (v-- > 0 && partition.load(v) != donor) {
      }
      cursor[donor] = v;
      move(v, donor, q);
    }
  }
}

// The registration: every kernel of the contract list with its parameter kinds.
#define NEMBRA_SOLVER_KERNEL(name) constexpr Param name##_params[] = {
#define NEMBRA_SOLVER_ARG(kind, argument) arg::kind::param,
#define NEMBRA_SOLVER_KERNEL_END(name) };
#include "nembra_algorithms/hypergraph/corvale_opt_v2/kernels.def"

constexpr KernelDesc kSolver[] = {
#define NEMBRA_SOLVER_KERNEL(name) {#name, name##_params, name##_at::kArgCount, name},
#include "nembra_algorithms/hypergraph/corvale_opt_v2/kernels.def"
};

}  // namespace

KernelList solver_kernels() { return {kSolver, sizeof(kSolver) / sizeof(kSolver[0])}; }

}  // namespace nembra_kernels
