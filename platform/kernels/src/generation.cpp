// Instance generation kernels.
//
// The generated hypergraph has community structure: nodes lie on a ring in index order, and a
// hyperedge draws most of its members from a window around a centre node, a few from a wider
// neighbourhood and a few from anywhere (the seed's generation_params set the window and the
// mixture). Candidates are accepted with a probability that grows with the node weight, so heavy
// nodes sit in more hyperedges. A recursive greedy bipartition in index order then finds a good
// 64-part partition, and the shuffle renumbers the kept nodes at random so the locality is hidden.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "common.h"
#include "kernels.h"

namespace nembra_kernels {
namespace {

// ---- stage 1 ----------------------------------------------------------------------------------

// (seed, num_nodes, lo, hi, exponent, weights): a truncated power-law weight per node.
void generate_node_weights(const Launch& l, std::uint32_t bx, std::uint32_t, std::uint32_t) {
  const std::uint64_t key = seed_key(l.buf<std::uint64_t>(0));
  const std::uint32_t n = l.u32(1);
  const double lo = std::max(1.0, double(l.f32(2)));
  const double hi = std::max(lo, double(l.f32(3)));
  const double exponent = l.f32(4);
  const Span<std::uint32_t> weights = l.buf<std::uint32_t>(5);
  const double lo_int = std::ceil(lo);
  const double hi_int = std::max(lo_int, std::floor(hi));
  for_each_thread_index(l, bx, n, [&](std::uint64_t v) {
    Rng rng(key, kPurposeNodeWeight, v);
    double w = std::floor(power_law(lo, hi + 1.0, exponent, rng.unit()));
    w = std::min(std::max(w, lo_int), hi_int);
    weights.store(v, static_cast<std::uint32_t>(w));
  });
}

// (seed, num_hyperedges, min_size, max_size, exponent, sizes): a truncated power-law size per
// hyperedge in [min_size, max_size]. The host bounds max_size by the node count, so members can
// always be distinct.
void generate_hyperedge_sizes(const Launch& l, std::uint32_t bx, std::uint32_t, std::uint32_t) {
  const std::uint64_t key = seed_key(l.buf<std::uint64_t>(0));
  const std::uint32_t m = l.u32(1);
  const std::uint32_t min_size = l.u32(2);
  const std::uint32_t max_size = l.u32(3);
  const double exponent = l.f32(4);
  const Span<std::uint32_t> sizes = l.buf<std::uint32_t>(5);
  for_each_thread_index(l, bx, m, [&](std::uint64_t h) {
    std::uint32_t size = max_size;
    if (min_size < max_size && min_size > 0) {
      Rng rng(key, kPurposeHyperedgeSize, h);
      const double x = std::floor(power_law(min_size, double(max_size) + 1.0, exponent, rng.unit()));
      size = static_cast<std::uint32_t>(std::min(std::max(x, double(min_size)), double(max_size)));
    }
    sizes.store(h, size);
  });
}

// (num_hyperedges, sizes, offsets, pin_count): one thread; compressed-row offsets and the total.
void finalize_hyperedge_sizes(const Launch& l, std::uint32_t bx, std::uint32_t, std::uint32_t) {
  if (bx != 0) return;
  const std::uint32_t m = l.u32(0);
  const Span<std::uint32_t> sizes = l.buf<std::uint32_t>(1);
  const Span<std::uint32_t> offsets = l.buf<std::uint32_t>(2);
  const Span<std::uint32_t> pin_count = l.buf<std::uint32_t>(3);
  std::uint64_t total = 0;
  for (std::uint64_t h = 0; h < m; ++h) {
    offsets.store(h, static_cast<std::uint32_t>(total));
    total += sizes.load(h);
  }
  offsets.store(m, static_cast<std::uint32_t>(total));
  pin_count.store(0, static_cast<std::uint32_t>(total));
}

// ---- stage 2 ----------------------------------------------------------------------------------

// A set of node indices for one hyperedge's members (open addressing, reused per CPU thread).
class MemberSet {
 public:
  void reset(std::uint64_t expected) {
    std::uint64_t cap = 16;
    while (cap < 2 * expected) cap <<= 1;
    if (slots_.size() < cap) slots_.resize(cap);
    std::fill(slots_.begin(), slots_.begin() + cap, kEmpty);
    mask_ = cap - 1;
  }
  bool contains(std::uint32_t v) const {
    for (std::uint64_t i = mix64(v) & mask_;; i = (i + 1) & mask_) {
      if (slots_[i] == kEmpty) return false;
      if (slots_[i] == v) return true;
    }
  }
  void insert(std::uint32_t v) {
    std::uint64_t i = mix64(v) & mask_;
    while (slots_[i] != kEmpty && slots_[i] != v) i = (i + 1) & mask_;
    slots_[i] = v;
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;  // never a member: node counts are below it
  std::vector<std::uint32_t> slots_;
  std::uint64_t mask_ = 0;
};

struct MemberParams {
  std::uint32_t tries;        // weight-acceptance attempts per member (p0)
  double base_half_width;     // smallest window half-width (p1)
  double weight_threshold;    // a node of at least this weight is always accepted (p2 / 4)
  double width_per_member;    // window half-width per member (p3 / 16)
  double centre_threshold;    // weight threshold for centres (p4)
  double far_share;           // members drawn from anywhere (p5 / 2)
  double near_share;          // members drawn from eight windows around the centre (p6)
  double global_share;        // hyperedges drawn entirely from anywhere (p7)
};

MemberParams member_params(const Span<float>& p) {
  MemberParams mp;
  mp.tries = static_cast<std::uint32_t>(std::min(std::max(double(p.load(0)), 1.0), 1000.0));
  mp.base_half_width = std::max(1.0, double(p.load(1)));
  mp.weight_threshold = std::max(1.0, double(p.load(2)) / 4.0);
  mp.width_per_member = std::max(1.25, double(p.load(3)) / 16.0);
  mp.centre_threshold = std::max(1.0, double(p.load(4)));
  mp.far_share = std::max(0.0, double(p.load(5)) / 2.0);
  mp.near_share = std::max(0.0, double(p.load(6)));
  mp.global_share = std::max(0.0, double(p.load(7)));
  return mp;
}

// (seed, num_nodes, num_hyperedges, num_pins, sizes, offsets, weights, params, hyperedge_nodes,
//  node_degrees): the distinct members of every hyperedge, and per node its hyperedge count.
void generate_hyperedges(const Launch& l, std::uint32_t bx, std::uint32_t, std::uint32_t) {
  const std::uint64_t key = seed_key(l.buf<std::uint64_t>(0));
  const std::uint32_t n = l.u32(1);
  const std::uint32_t m = l.u32(2);
  const Span<std::uint32_t> sizes = l.buf<std::uint32_t>(4);
  const Span<std::uint32_t> offsets = l.buf<std::uint32_t>(5);
  const Span<std::uint32_t> weights = l.buf<std::uint32_t>(6);
  const MemberParams mp = member_params(l.buf<float>(7));
  const Span<std::uint32_t> members = l.buf<std::uint32_t>(8);
  const Span<std::uint32_t> degrees = l.buf<std::uint32_t>(9);
  if (n == 0) return;
  thread_local MemberSet chosen;
  for_each_thread_index(l, bx, m, [&](std::uint64_t h) {
    const std::uint64_t k = std::min<std::uint64_t>(sizes.load(h), n);
    const std::uint64_t start = offsets.load(h);
    Rng rng(key, kPurposeHyperedgeMembers, h);
    // Accept a candidate with probability min(1, weight / threshold), within a few attempts.
    auto weighted = [&](auto draw, double threshold) {
      std::uint64_t v = draw();
      for (std::uint32_t t = 1; t < mp.tries; ++t) {
        if (rng.unit() * threshold < double(weights.load(v))) break;
        v = draw();
      }
      return v;
    };
    const std::uint64_t centre = weighted([&] { return rng.below(n); }, mp.centre_threshold);
    const bool global = rng.unit() < mp.global_share;
    const std::uint64_t half = std::min<std::uint64_t>(
        n, static_cast<std::uint64_t>(std::max(mp.base_half_width, mp.width_per_member * double(k))));
    auto around = [&](std::uint64_t reach) {
      const std::uint64_t span = std::min<std::uint64_t>(2 * reach + 1, n);
      return (centre + n - (span / 2) % n + rng.below(span)) % n;
    };
    chosen.reset(k);
    for (std::uint64_t j = 0; j < k; ++j) {
      std::uint64_t v = centre;
      if (j > 0) {
        const double r = rng.unit();
        auto draw = [&]() -> std::uint64_t {
          if (global || r < mp.far_share) return rng.below(n);
          if (r < mp.far_share + mp.near_share) return around(8 * half);
          return around(half);
        };
        v = weighted(draw, mp.weight_threshold);
        for (std::uint32_t again = 0; chosen.contains(static_cast<std::uint32_t>(v)) && again < 32; ++again) v = draw();
        // Still taken: the next free node along the ring (fewer than n are taken, k <= n).
        while (chosen.contains(static_cast<std::uint32_t>(v))) v = (v + 1) % n;
      }
      chosen.insert(static_cast<std::uint32_t>(v));
      members.store(start + j, static_cast<std::uint32_t>(v));
      degrees.atomic_add(v, 1);
    }
  });
}

// (num_nodes, num_hyperedges, sizes, offsets, hyperedge_nodes, node_degrees, node_hyperedges,
//  node_offsets): the transpose of the member lists, each node's hyperedges in ascending order.
// One thread does it all: the offsets are a prefix sum over every node.
void finalize_hyperedges(const Launch& l, std::uint32_t bx, std::uint32_t, std::uint32_t) {
  if (bx != 0) return;
  const std::uint32_t n = l.u32(0);
  const std::uint32_t m = l.u32(1);
  const Span<std::uint32_t> offsets = l.buf<std::uint32_t>(3);
  const Span<std::uint32_t> members = l.buf<std::uint32_t>(4);
  const Span<std::uint32_t> degrees = l.buf<std::uint32_t>(5);
  const Span<std::uint32_t> node_hyperedges = l.buf<std::uint32_t>(6);
  const Span<std::uint32_t> node_offsets = l.buf<std::uint32_t>(7);
  // node_offsets[v + 1] first holds the start of v's run and serves as its fill cursor; once
  // every membership is placed it holds the end of v's run, which is the start of v + 1's.
  std::uint64_t running = 0;
  node_offsets.store(0, 0);
  for (std::uint64_t v = 0; v < n; ++v) {
    node_offsets.store(v + 1, static_cast<std::uint32_t>(running));
    running += degrees.load(v);
  }
  for (std::uint64_t h = 0; h < m; ++h) {
    const std::uint64_t end = offsets.load(h + 1);
    for (std::uint64_t p = offsets.load(h); p < end; ++p) {
      const std::uint64_t v = members.load(p);
      if (v >= n) continue;
      const std::uint32_t pos = node_offsets.load(v + 1);
      node_hyperedges.store(pos, static_cast<std::uint32_t>(h));
      node_offsets.store(v + 1, pos + 1);
    }
  }
}

// (num_nodes, node_degrees, partition, aux): every node that belongs to a hyperedge starts in
// part 0; the others have no part. aux holds 1 for a node that is kept, 0 for one to be dropped.
void initialize_partitioning(const Launch& l, std::uint32_t bx, std::uint32_t, std::uint32_t) {
  const std::uint32_t n = l.u32(0);
  const Span<std::uint32_t> degrees = l.buf<std::uint32_t>(1);
  const Span<std::uint32_t> partition = l.buf<std::uint32_t>(2);
  const Span<std::uint32_t> aux = l.buf<std::uint32_t>(3);
  for_each_thread_index(l, bx, n, [&](std::uint64_t v) {
    const bool kept = degrees.load(v) != 0;
    partition.store(v, kept ? 0 : kNoPart);
    aux.store(v, kept ? 1 : 0);
  });
}

// ---- stage 3 ----------------------------------------------------------------------------------

// (level, num_nodes, num_hyperedges, node_hyperedges, node_offsets, aux, node_degrees, snapshot,
//  partition, bits_a, bits_b): block b splits the kept nodes of part b / 2 of the snapshot into two
// halves (ceil and floor of their count) and writes the nodes of half b % 2 as part b. The split
// is greedy in index order: a node joins the half whose hyperedges it shares more of, while that
// half has room. Both blocks of a pair compute the same split; each keeps its own run of the two
// bitsets (one bit per hyperedge touched by each half).
void greedy_bipartition(const Launch& l, std::uint32_t bx, std::uint32_t, std::uint32_t) {
  const std::uint32_t n = l.u32(1);
  const std::uint32_t m = l.u32(2);
  const Span<std::uint32_t> node_hyperedges = l.buf<std::uint32_t>(3);
  const Span<std::uint32_t> node_offsets = l.buf<std::uint32_t>(4);
  const Span<std::uint32_t> aux = l.buf<std::uint32_t>(5);
  const Span<std::uint32_t> snapshot = l.buf<std::uint32_t>(7);
  const Span<std::uint32_t> partition = l.buf<std::uint32_t>(8);
  const Span<std::uint64_t> bits[2] = {l.buf<std::uint64_t>(9), l.buf<std::uint64_t>(10)};
  const std::uint32_t parent = bx >> 1;
  const std::uint32_t side = bx & 1;
  const std::uint64_t run = std::uint64_t(bx) * ((std::uint64_t(m) + 63) >> 6);
  auto in_parent = [&](std::uint64_t v) { return aux.load(v) != 0 && snapshot.load(v) == parent; };

  std::uint64_t count = 0;
  for (std::uint64_t v = 0; v < n; ++v) count += in_parent(v) ? 1 : 0;
  const std::uint64_t cap[2] = {(count + 1) / 2, count / 2};
  std::uint64_t filled[2] = {0, 0};
  for (std::uint64_t v = 0; v < n; ++v) {
    if (!in_parent(v)) continue;
    const std::uint64_t begin = node_offsets.load(v), end = node_offsets.load(v + 1);
    std::uint64_t shared[2] = {0, 0};
    for (std::uint64_t p = begin; p < end; ++p) {
      const std::uint64_t h = node_hyperedges.load(p);
      for (int s = 0; s < 2; ++s) shared[s] += (bits[s].load(run + (h >> 6)) >> (h & 63)) & 1;
    }
    std::uint32_t to = shared[1] > shared[0] ? 1 : 0;
    if (filled[to] == cap[to]) to ^= 1;
    ++filled[to];
    for (std::uint64_t p = begin; p < end; ++p) {
      const std::uint64_t h = node_hyperedges.load(p);
      const std::uint64_t w = run + (h >> 6);
      bits[to].store(w, bits[to].load(w) | (1ull << (h & 63)));
    }
    if (to == side) partition.store(v, bx);
  }
}

// The part count after the five bipartition levels.
inline constexpr std::uint32_t kBipartitionParts = 32;

// (num_nodes, num_parts, partition): one block; splits each of the 32 parts into num_parts / 32
// runs of consecutive kept nodes as equal as their count allows.
void finalize_bipartition(const Launch& l, std::uint32_t bx, std::uint32_t, std::uint32_t) {
  if (bx != 0) return;
  const std::uint32_t n = l.u32(0);
  const std::uint32_t num_parts = l.u32(1);
  const Span<std::uint32_t> partition = l.buf<std::uint32_t>(2);
  if (num_parts == 0) return;
  const std::uint64_t split = std::max<std::uint64_t>(1, num_parts / kBipartitionParts);
  std::uint64_t count[kBipartitionParts] = {};
  std::uint64_t seen[kBipartitionParts] = {};
  for (std::uint64_t v = 0; v < n; ++v) {
    const std::uint32_t p = partition.load(v);
    if (p < kBipartitionParts) ++count[p];
  }
  for (std::uint64_t v = 0; v < n; ++v) {
    const std::uint32_t p = partition.load(v);
    if (p >= kBipartitionParts) continue;
    const std::uint64_t chunk = seen[p]++ * split / count[p];
    const std::uint64_t part = std::uint64_t(p) * split + chunk;
    partition.store(v, static_cast<std::uint32_t>(num_parts >= kBipartitionParts ? part : p % num_parts));
  }
}

// ---- stage 4 ----------------------------------------------------------------------------------

// (seed, num_nodes, gen_partition, sizes, offsets, gen_hyperedge_nodes, gen_node_degrees,
//  gen_node_hyperedges, gen_node_offsets, node_weights, aux, new_of_old, shuffled_partition,
//  hyperedge_nodes, old_of_new, node_degrees, removed_count): drops the nodes of no hyperedge and
// numbers the kept ones 0..K-1 in a random order; the partition, member lists and degrees follow
// the new numbering. One thread: the permutation is a single seeded shuffle.
void shuffle_nodes(const Launch& l, std::uint32_t bx, std::uint32_t, std::uint32_t) {
  if (bx != 0) return;
  const std::uint64_t key = seed_key(l.buf<std::uint64_t>(0));
  const std::uint32_t n = l.u32(1);
  const Span<std::uint32_t> gen_partition = l.buf<std::uint32_t>(2);
  const Span<std::uint32_t> sizes = l.buf<std::uint32_t>(3);
  const Span<std::uint32_t> offsets = l.buf<std::uint32_t>(4);
  const Span<std::uint32_t> gen_members = l.buf<std::uint32_t>(5);
  const Span<std::uint32_t> gen_degrees = l.buf<std::uint32_t>(6);
  const Span<std::uint32_t> new_of_old = l.buf<std::uint32_t>(11);
  const Span<std::uint32_t> shuffled_partition = l.buf<std::uint32_t>(12);
  const Span<std::uint32_t> members = l.buf<std::uint32_t>(13);
  const Span<std::uint32_t> old_of_new = l.buf<std::uint32_t>(14);
  const Span<std::uint32_t> node_degrees = l.buf<std::uint32_t>(15);
  const Span<std::uint32_t> removed_count = l.buf<std::uint32_t>(16);

  std::vector<std::uint32_t> order;
  order.reserve(n);
  for (std::uint64_t v = 0; v < n; ++v) {
    if (gen_degrees.load(v) != 0) order.push_back(static_cast<std::uint32_t>(v));
    else new_of_old.store(v, kNoPart);
  }
  Rng rng(key, kPurposeShuffle, 0);
  for (std::uint64_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng.below(i)]);
  for (std::uint64_t i = 0; i < order.size(); ++i) {
    const std::uint32_t old = order[i];
    new_of_old.store(old, static_cast<std::uint32_t>(i));
    old_of_new.store(i, old);
    shuffled_partition.store(i, gen_partition.load(old));
    node_degrees.store(i, gen_degrees.load(old));
  }
  const std::uint64_t pins = offsets.load(sizes.size());
  for (std::uint64_t p = 0; p < pins; ++p) members.store(p, new_of_old.load(gen_members.load(p)));
  removed_count.store(0, static_cast<std::uint32_t>(n - order.size()));
}

// (seed, num_hyperedges, sizes, offsets, hyperedge_nodes): shuffles the members of every hyperedge
// within its own run.
void finalize_shuffle(const Launch& l, std::uint32_t bx, std::uint32_t, std::uint32_t) {
  const std::uint64_t key = seed_key(l.buf<std::uint64_t>(0));
  const std::uint32_t m = l.u32(1);
  const Span<std::uint32_t> sizes = l.buf<std::uint32_t>(2);
  const Span<std::uint32_t> offsets = l.buf<std::uint32_t>(3);
  const Span<std::uint32_t> members = l.buf<std::uint32_t>(4);
  for_each_thread_index(l, bx, m, [&](std::uint64_t h) {
    const std::uint64_t start = offsets.load(h);
    Rng rng(key, kPurposeMemberOrder, h);
    for (std::uint64_t i = sizes.load(h); i > 1; --i) {
      const std::uint64_t j = rng.below(i);
      const std::uint32_t a = members.load(start + i - 1);
      members.store(start + i - 1, members.load(start + j));
      members.store(start + j, a);
    }
  });
}

constexpr Param B = Param::Buf, U = Param::U32, F = Param::F32;
constexpr Param kNodeWeights[] = {B, U, F, F, F, B};
constexpr Param kHyperedgeSizes[] = {B, U, U, U, F, B};
constexpr Param kFinalizeSizes[] = {U, B, B, B};
constexpr Param kHyperedges[] = {B, U, U, U, B, B, B, B, B, B};
constexpr Param kFinalizeHyperedges[] = {U, U, B, B, B, B, B, B};
constexpr Param kInitialize[] = {U, B, B, B};
constexpr Param kGreedy[] = {U, U, U, B, B, B, B, B, B, B, B};
constexpr Param kFinalizeBipartition[] = {U, U, B};
constexpr Param kShuffle[] = {B, U, B, B, B, B, B, B, B, B, B, B, B, B, B, B, B};
constexpr Param kFinalizeShuffle[] = {B, U, B, B, B};

#define NEMBRA_KERNEL(fn, sig) KernelDesc{#fn, sig, sizeof(sig) / sizeof(sig[0]), fn}
constexpr KernelDesc kGeneration[] = {
    NEMBRA_KERNEL(generate_node_weights, kNodeWeights),
    NEMBRA_KERNEL(generate_hyperedge_sizes, kHyperedgeSizes),
    NEMBRA_KERNEL(finalize_hyperedge_sizes, kFinalizeSizes),
    NEMBRA_KERNEL(generate_hyperedges, kHyperedges),
    NEMBRA_KERNEL(finalize_hyperedges, kFinalizeHyperedges),
    NEMBRA_KERNEL(initialize_partitioning, kInitialize),
    NEMBRA_KERNEL(greedy_bipartition, kGreedy),
    NEMBRA_KERNEL(finalize_bipartition, kFinalizeBipartition),
    NEMBRA_KERNEL(shuffle_nodes, kShuffle),
    NEMBRA_KERNEL(finalize_shuffle, kFinalizeShuffle),
};
#undef NEMBRA_KERNEL

}  // namespace

KernelList generation_kernels() { return {kGeneration, sizeof(kGeneration) / sizeof(kGeneration[0])}; }

}  // namespace nembra_kernels
