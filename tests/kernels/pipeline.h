// The generation kernels chained as instance generation chains them, on host memory, with the
// launch shapes generation uses.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "harness.h"
#include "oracles.h"

namespace kt {

// Builds a test hypergraph by running the generation kernels one after another on host buffers,
// each launch reading what earlier ones wrote, and hands the results to the tests as plain
// vectors. The order is fixed by the data: sizes give the pin count, the pin count sizes the
// member buffers, the partition is refined level by level, and the shuffle decides how many nodes
// remain. A kernel that faults does not stop the chain; the flag is gathered and returned, so
// callers check it before they use the rest. A host-side metric allows other partitions to be
// compared with the baseline.
struct Instance {
  // num_nodes counts the nodes kept by the shuffle, so num_nodes + removed equals num_hyperedges
  // here, because generation starts with as many nodes as hyperedges.
  std::uint32_t num_hyperedges = 0, num_nodes = 0, num_pins = 0, removed = 0, baseline = 0;
  // degrees is allocated for the node count before removal, while node_offsets has num_nodes + 1
  // entries. Loop bounds should therefore come from num_nodes and not from the length of degrees.
  std::vector<std::uint32_t> sizes, offsets, members, degrees, node_offsets, node_hyperedges;
  std::vector<std::uint32_t> weights;
  std::vector<std::uint32_t> gen_degrees;          // per generation node (before the shuffle)
  std::vector<std::uint32_t> gen_partition;        // before the shuffle (generation numbering)
  std::vector<std::uint32_t> shuffled_partition;   // the baseline partition, kept numbering
  bool fault = false;
};

// generation_params of the all-zero seed.
inline std::vector<float> zero_seed_params() {
  const std::uint32_t bits[8] = {0x41A00000, 0x41AD535E, 0x41BCBD15, 0x41A386A6,
                                 0x41582AF4, 0x3E615098, 0x3C02EC00, 0x3BD3E28F};
  // Twenty floats are passed to the kernel; the eight patterns fill the front and the other twelve
  // stay 0.0f. Copying bits keeps the values exact, which decimal literals might not.
  std::vector<float> p(20, 0.0f);
  for (int i = 0; i < 8; ++i) std::memcpy(&p[i], &bits[i], 4);
  return p;
}

inline Instance generate(const std::array<std::uint8_t, 32>& seed_bytes, std::uint32_t m,
                         const std::vector<float>& params, std::uint32_t order_seed = 0) {
  Instance out;
  const std::uint32_t n = m;
  // Rounds up to blocks of 1024 threads: m = 3000 gives 4023 >> 10 = 3 blocks, m = 2000 gives 2.
  const std::uint32_t grid = (m + 1023) >> 10;
  const float lo_w = 1.0f, hi_w = 4966.0f;
  std::uint32_t neg_w = 0xBFA4A8C2, neg_s = 0xBFC7C84C;
  float exp_w, exp_s;
  std::memcpy(&exp_w, &neg_w, 4);
  std::memcpy(&exp_s, &neg_s, 4);
  Bytes seed;
  seed.data.assign(seed_bytes.begin(), seed_bytes.end());
  // An offsets array needs one entry more than it has rows. The addition is done in 64 bits so
  // that it cannot wrap for the largest m.
  Bytes sizes = Bytes::zeros<std::uint32_t>(m), offsets = Bytes::zeros<std::uint32_t>(std::uint64_t(m) + 1);
  Bytes weights = Bytes::zeros<std::uint32_t>(n), pin_count = Bytes::zeros<std::uint32_t>(1);
  bool f = false;
  f |= run("generate_node_weights", grid, 1024,
           {Arg::of(seed), Arg::u32(n), Arg::f32(lo_w), Arg::f32(hi_w), Arg::f32(exp_w), Arg::of(weights)}, nullptr,
           order_seed).fault;
  f |= run("generate_hyperedge_sizes", grid, 1024,
           {Arg::of(seed), Arg::u32(m), Arg::u32(2), Arg::u32(n < 1954 ? n : 1954), Arg::f32(exp_s), Arg::of(sizes)},
           nullptr, order_seed).fault;
  // One thread on one block, so order_seed has nothing to permute and is left out. This launch has
  // to come before the pin buffers are allocated, since its pin_count is their length.
  f |= run("finalize_hyperedge_sizes", 1, 1, {Arg::u32(m), Arg::of(sizes), Arg::of(offsets), Arg::of(pin_count)}).fault;
  const std::uint32_t pins = pin_count.as<std::uint32_t>()[0];
  Bytes gparams = Bytes::of(params);
  Bytes g_members = Bytes::zeros<std::uint32_t>(pins), g_degrees = Bytes::zeros<std::uint32_t>(n);
  Bytes g_node_hyperedges = Bytes::zeros<std::uint32_t>(pins);
  Bytes g_node_offsets = Bytes::zeros<std::uint32_t>(std::uint64_t(n) + 1);
  f |= run("generate_hyperedges", grid, 1024,
           {Arg::of(seed), Arg::u32(n), Arg::u32(m), Arg::u32(pins), Arg::of(sizes), Arg::of(offsets), Arg::of(weights),
            Arg::of(gparams), Arg::of(g_members), Arg::of(g_degrees)},
           nullptr, order_seed).fault;
  f |= run("finalize_hyperedges", grid, 1024,
           {Arg::u32(n), Arg::u32(m), Arg::of(sizes), Arg::of(offsets), Arg::of(g_members), Arg::of(g_degrees),
            Arg::of(g_node_hyperedges), Arg::of(g_node_offsets)},
           nullptr, order_seed).fault;
  Bytes g_partition = Bytes::zeros<std::uint32_t>(n), g_aux = Bytes::zeros<std::uint32_t>(n);
  f |= run("initialize_partitioning", grid, 1024,
           {Arg::u32(n), Arg::of(g_degrees), Arg::of(g_partition), Arg::of(g_aux)}, nullptr, order_seed).fault;
  // Levels must run in ascending order, as each one starts from the partition the previous level
  // left. The launch grows with the level, from 2 blocks at level 1 to 32 at level 5.
  for (std::uint32_t level = 1; level <= 5; ++level) {
    // One bit per hyperedge rounded up to 64-bit words, times 2^level. For m = 3000 that is 47
    // words, so 94 at level 1 and 1504 at level 5.
    const std::uint32_t words = ((m + 63) >> 6) << level;
    Bytes a = Bytes::zeros<std::uint64_t>(words), b = Bytes::zeros<std::uint64_t>(words);
    // Taken anew at every level, before the launch, because the kernel is given both this snapshot
    // and g_partition.
    Bytes snapshot = g_partition;
    f |= run("greedy_bipartition", 1u << level, 1024,
             {Arg::u32(level), Arg::u32(n), Arg::u32(m), Arg::of(g_node_hyperedges), Arg::of(g_node_offsets),
              Arg::of(g_aux), Arg::of(g_degrees), Arg::of(snapshot), Arg::of(g_partition), Arg::of(a), Arg::of(b)},
             nullptr, order_seed).fault;
  }
  f |= run("finalize_bipartition", 1, 1024, {Arg::u32(n), Arg::u32(64), Arg::of(g_partition)}).fault;
  Bytes aux_a = Bytes::zeros<std::uint32_t>(n), shuffled = Bytes::zeros<std::uint32_t>(n);
  Bytes members = Bytes::zeros<std::uint32_t>(pins), aux_b = Bytes::zeros<std::uint32_t>(n);
  Bytes degrees = Bytes::zeros<std::uint32_t>(n), removed = Bytes::zeros<std::uint32_t>(1);
  f |= run("shuffle_nodes", grid, 1024,
           {Arg::of(seed), Arg::u32(n), Arg::of(g_partition), Arg::of(sizes), Arg::of(offsets), Arg::of(g_members),
            Arg::of(g_degrees), Arg::of(g_node_hyperedges), Arg::of(g_node_offsets), Arg::of(weights), Arg::of(g_aux),
            Arg::of(aux_a), Arg::of(shuffled), Arg::of(members), Arg::of(aux_b), Arg::of(degrees), Arg::of(removed)},
           nullptr, order_seed).fault;
  const std::uint32_t r = removed.as<std::uint32_t>()[0];
  // From here on the node count is kept, not n. The second finalize_hyperedges launch rebuilds the
  // node side from the shuffled members, so both directions of the hypergraph use the same
  // numbering.
  const std::uint32_t kept = n - r;
  f |= run("finalize_shuffle", grid, 1024,
           {Arg::of(seed), Arg::u32(m), Arg::of(sizes), Arg::of(offsets), Arg::of(members)}, nullptr, order_seed)
           .fault;
  Bytes node_hyperedges = Bytes::zeros<std::uint32_t>(pins);
  Bytes node_offsets = Bytes::zeros<std::uint32_t>(std::uint64_t(kept) + 1);
  f |= run("finalize_hyperedges", grid, 1024,
           {Arg::u32(kept), Arg::u32(m), Arg::of(sizes), Arg::of(offsets), Arg::of(members), Arg::of(degrees),
            Arg::of(node_hyperedges), Arg::of(node_offsets)},
           nullptr, order_seed).fault;
  Bytes metric = Bytes::zeros<std::uint32_t>(1);
  f |= run("calc_connectivity_metric", grid, 1024,
           {Arg::u32(m), Arg::of(offsets), Arg::of(members), Arg::of(shuffled), Arg::of(metric)}, nullptr, order_seed)
           .fault;
  out.num_hyperedges = m;
  out.num_nodes = kept;
  out.num_pins = pins;
  out.removed = r;
  out.baseline = metric.as<std::uint32_t>()[0];
  out.sizes = sizes.as<std::uint32_t>();
  out.offsets = offsets.as<std::uint32_t>();
  out.members = members.as<std::uint32_t>();
  out.degrees = degrees.as<std::uint32_t>();
  out.node_offsets = node_offsets.as<std::uint32_t>();
  out.node_hyperedges = node_hyperedges.as<std::uint32_t>();
  out.weights = weights.as<std::uint32_t>();
  out.gen_degrees = g_degrees.as<std::uint32_t>();
  out.gen_partition = g_partition.as<std::uint32_t>();
  out.shuffled_partition = shuffled.as<std::uint32_t>();
  out.fault = f;
  return out;
}

// The metric of a partition of the instance, computed plainly on the host.
inline std::uint64_t host_metric(const Instance& in, const std::vector<std::uint32_t>& partition) {
  // partition is indexed by the kept numbering, the one in.members uses. gen_partition is in
  // generation numbering and does not belong here; shuffled_partition does.
  return connectivity_metric(in.num_hyperedges, in.offsets, in.members, partition);
}

}  // namespace kt
