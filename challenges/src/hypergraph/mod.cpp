// Instance generation and the judge of a partition. All device work runs on the caller's stream;
// every launch site is followed by a synchronisation of that stream. Every exit releases what the
// operation holds newest first: locals are declared in the order they are made.
#include <cmath>
#include <cstring>

#include "fault_sites.h"
#include "nembra_challenges/chacha.h"
#include "nembra_challenges/hypergraph.h"
#include "stravel/driver/safe/launch.h"
#include "support/fault.h"

namespace nembra_challenges::hypergraph {

using stravel::driver::result::Result;
using stravel::driver::safe::CudaFunction;
using stravel::driver::safe::CudaStream;
using stravel::driver::safe::LaunchArgs;
using stravel::driver::safe::LaunchShape;

namespace {

// Reinterprets the bits with memcpy, since reading an integer through a float pointer would be
// undefined behaviour. Callers pass constants as bit patterns so that the exact single-precision
// value is fixed, whatever a decimal literal would round to.
float f32_from_bits(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Entry 0 of a read-back, which always holds one entry; an empty one is an index fault.
std::uint32_t first_entry(const support::Vec<std::uint32_t>& v, const support::Location& site) {
  // The test must come before v[0]. Length and index both print as 0 because entry 0 is the one
  // entry asked for.
  if (v.size() == 0) {
    support::Text msg("index out of bounds: the len is ");
    msg.append_u64(0).append(" but the index is ").append_u64(0);
    support::panic(site, std::move(msg));
  }
  return v[0];
}

// A launch of one kernel: the builder lives only for the launch; its event pair (none, no timing
// is asked for) is dropped before the stream is synchronised.
template <class Push>
Result<void> launch_and_sync(CudaStream& stream, const CudaFunction& f, const LaunchShape& shape, Push&& push) {
  {
    // Kernel arguments are bound by position, so the pushes made by the callback must follow the
    // kernel's parameter order. A failed launch returns from inside this block, without reaching
    // the synchronisation.
    LaunchArgs args(stream, f);
    push(args);
    NEMBRA_TRY(args.launch(shape));
  }
  // A launch only queues the kernel. Waiting here means that the caller may read back or release
  // the buffers as soon as this returns success.
  return stream.synchronize();
}

// Pairs with gen_grid: the grid counts blocks of 1024 threads, so a grid of 3 gives 3072 threads.
LaunchShape full_width(std::uint32_t grid) { return LaunchShape{grid, 1, 1, 1024, 1, 1, 0}; }

}  // namespace

// Division by 1024, rounded up: 1024 gives 1, 1025 gives 2 and 0 gives 0. It holds for counts up
// to 4294966272, where the sum still fits 32 bits.
std::uint32_t gen_grid(std::uint32_t num_hyperedges) { return (num_hyperedges + 1023u) >> 10; }

std::uint32_t bipartition_words(std::uint32_t num_hyperedges, std::uint32_t level) {
  // One bit per hyperedge, rounded up to 64-bit words, then doubled once per level. For 100
  // hyperedges at level 3 that is 163 >> 6 = 2 words, shifted to 16. The result counts 64-bit
  // words, not bytes.
  return ((num_hyperedges + 63u) >> 6) << level;
}

std::uint32_t max_part_size(std::uint32_t num_nodes, std::uint32_t num_parts) {
  // The whole computation stays in single precision, and changing that could move a result across
  // a whole number and so change the limit. For 1000 nodes in 64 parts, 15.625 becomes about 16.09
  // and rounds up to 17. Node counts above 16777216 may already round in the conversion.
  const float quotient = static_cast<float>(num_nodes) / static_cast<float>(num_parts);
  const float scaled = quotient * f32_from_bits(0x3F83D70Au);  // the float nearest 1.03
  const float up = std::ceil(scaled);
  // Saturating conversion: NaN gives 0, values beyond the range its nearest bound.
  if (!(up > 0.0f)) return 0;
  // Converting an out-of-range float to an integer is undefined in C++, so both bounds are tested
  // before the cast. The largest float below this limit is 4294967040, which fits.
  if (up >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(up);
}

support::Vec<float> generation_params(const std::uint8_t (&seed)[32]) {
  // With nonce and counter at zero, the draws depend on the seed alone. They are the first seven
  // words of the first block, so the generator refills just once.
  ChaCha12 rng(seed);
  std::uint32_t draws[7];
  for (std::uint32_t& w : draws) w = rng.next_u32();
  return generation_params_from_draws(draws);
}

support::Vec<float> generation_params_from_draws(const std::uint32_t (&draws)[7]) {
  float f[8];
  // Keeps the top 24 bits, which a float holds exactly, and scales them into [0, 1): a draw of
  // 0x80000000 gives 0.5. The index is shifted by one so that f[i] feeds p[i]; f[0] stays unset
  // and is not read.
  for (int i = 1; i <= 7; ++i) f[i] = static_cast<float>(draws[i - 1] >> 8) * 0x1p-24f;
  // Entries 8 to 19 keep this zero, but the buffer is uploaded at its full length of 20.
  support::Vec<float> p = support::Vec<float>::filled(kNumGenerationParams, 0.0f);
  // Each product and each sum rounds on its own (no fused operations in this build).
  p[0] = 20.0f;
  // From here to p[7], draw i is scaled into entry i as a base plus a width times f[i], while p[0]
  // is fixed and uses no draw. With f[1] and f[2] both 0.5, p[1] is 22 and p[2] is 26. Reordering
  // the draws would give the same seed a different instance.
  p[1] = 20.0f + 4.0f * f[1];
  p[2] = 19.0f + 14.0f * f[2];
  p[3] = 20.0f + 6.0f * f[3];
  p[4] = 1.0f + 15.0f * f[4];
  p[5] = 0.3f * f[5];
  p[6] = 0.1f * f[6];
  p[7] = 0.01f * f[7];
  return p;
}

Outcome<Challenge> Challenge::generate_instance(const std::uint8_t (&seed)[32], const Track& track,
                                                ModuleRef module_arg, StreamRef stream_arg) {
  // Held until the end, released last: the stream reference, then the module reference.
  ModuleRef module = std::move(module_arg);
  StreamRef stream = std::move(stream_arg);
  CudaStream& s = *stream;

  const std::uint32_t num_hyperedges = track.num_hyperedges;
  // Generation starts with as many nodes as hyperedges. This is why one grid, computed from the
  // hyperedge count, also serves the kernels that work on nodes. The final node count is known
  // only after the shuffle.
  const std::uint32_t gen_num_nodes = num_hyperedges;
  const std::uint32_t num_parts = kNumParts;

  support::Vec<float> params = generation_params(seed);

  // Looked up in this order; launched in another.
  auto lookup = [&](CudaFunction& into, std::string_view name) -> Result<void> {
    // The Result is checked before take(), so the target handle stays empty when the lookup fails.
    Result<CudaFunction> f = module->load_function(name);
    NEMBRA_TRY(f);
    into = f.take();
    return Result<void>();
  };
  CudaFunction k_generate_hyperedge_sizes, k_finalize_hyperedge_sizes, k_generate_node_weights,
      k_generate_hyperedges, k_finalize_hyperedges, k_initialize_partitioning, k_greedy_bipartition,
      k_finalize_bipartition, k_shuffle_nodes, k_finalize_shuffle, k_calc_connectivity_metric;
  // Empty until looked up; released in reverse declaration order, the last looked up first.
  {
    // Pairs each handle with its kernel name. The handles themselves live outside this block,
    // because the launches further down need them.
    struct Name {
      CudaFunction* into;
      std::string_view name;
    };
    const Name names[] = {
        {&k_generate_hyperedge_sizes, "generate_hyperedge_sizes"},
        {&k_finalize_hyperedge_sizes, "finalize_hyperedge_sizes"},
        {&k_generate_node_weights, "generate_node_weights"},
        {&k_generate_hyperedges, "generate_hyperedges"},
        {&k_finalize_hyperedges, "finalize_hyperedges"},
        {&k_initialize_partitioning, "initialize_partitioning"},
        {&k_greedy_bipartition, "greedy_bipartition"},
        {&k_finalize_bipartition, "finalize_bipartition"},
        {&k_shuffle_nodes, "shuffle_nodes"},
        {&k_finalize_shuffle, "finalize_shuffle"},
        {&k_calc_connectivity_metric, "calc_connectivity_metric"},
    };
    // The first name that fails to load ends generation here, before any device buffer is
    // allocated.
    for (const Name& n : names) NEMBRA_TRY(lookup(*n.into, n.name));
  }

  // ---- stage 1: node weights, hyperedge sizes, offsets and the pin count
  auto d_seed_r = s.memcpy_stod(&seed[0], 32);
  // The pattern for the allocations and uploads below: keep the Result, return early on failure
  // with the driver error turned into an ErrorReport, then move the buffer out with take().
  NEMBRA_TRY(d_seed_r);
  CudaSlice<std::uint8_t> d_seed = d_seed_r.take();

  auto d_hyperedge_sizes_r = s.alloc_zeros<std::uint32_t>(num_hyperedges);
  NEMBRA_TRY(d_hyperedge_sizes_r);
  CudaSlice<std::uint32_t> d_hyperedge_sizes = d_hyperedge_sizes_r.take();
  // One entry more than there are hyperedges. The count is widened to 64 bits before the addition,
  // so the largest 32-bit count cannot wrap to a length of 0.
  auto d_hyperedge_offsets_r = s.alloc_zeros<std::uint32_t>(std::uint64_t(num_hyperedges) + 1);
  NEMBRA_TRY(d_hyperedge_offsets_r);
  CudaSlice<std::uint32_t> d_hyperedge_offsets = d_hyperedge_offsets_r.take();
  auto d_node_weights_r = s.alloc_zeros<std::uint32_t>(gen_num_nodes);
  NEMBRA_TRY(d_node_weights_r);
  CudaSlice<std::uint32_t> d_node_weights = d_node_weights_r.take();
  // A single cell through which the kernel hands the pin total back to the host.
  auto d_pin_count_r = s.alloc_zeros<std::uint32_t>(1);
  NEMBRA_TRY(d_pin_count_r);
  CudaSlice<std::uint32_t> d_pin_count = d_pin_count_r.take();

  const std::uint32_t grid = gen_grid(num_hyperedges);
  const LaunchShape wide = full_width(grid);
  const float weight_min = 1.0f;
  const float weight_max = 4966.0f;
  const float weight_exponent = f32_from_bits(0xBFA4A8C2u);  // 1 - 2.2864 in single precision
  // The callback runs inside launch_and_sync and is finished when that returns, so capturing local
  // buffers by reference is sound. The weights are read again by the member generation and by the
  // shuffle.
  Result<void> r = launch_and_sync(s, k_generate_node_weights, wide, [&](LaunchArgs& a) {
    a.push_buffer(d_seed).push_arg(gen_num_nodes).push_arg(weight_min).push_arg(weight_max);
    a.push_arg(weight_exponent).push_buffer_mut(d_node_weights);
  });
  NEMBRA_TRY(r);

  const std::uint32_t size_min = 2;
  // The upper size limit is capped by the node count: 1000 nodes give 1000, 5000 nodes give 1954.
  const std::uint32_t size_max = gen_num_nodes < 1954u ? gen_num_nodes : 1954u;
  const float size_exponent = f32_from_bits(0xBFC7C84Cu);  // 1 - 2.5608 in single precision
  r = launch_and_sync(s, k_generate_hyperedge_sizes, wide, [&](LaunchArgs& a) {
    a.push_buffer(d_seed).push_arg(num_hyperedges).push_arg(size_min).push_arg(size_max);
    a.push_arg(size_exponent).push_buffer_mut(d_hyperedge_sizes);
  });
  NEMBRA_TRY(r);

  // One block of one thread, so this kernel runs serially. It reads the sizes written by the
  // launch before it and produces the offsets and the pin total, so it cannot move ahead of that
  // launch.
  r = launch_and_sync(s, k_finalize_hyperedge_sizes, LaunchShape{1, 1, 1, 1, 1, 1, 0}, [&](LaunchArgs& a) {
    a.push_arg(num_hyperedges).push_buffer(d_hyperedge_sizes).push_buffer_mut(d_hyperedge_offsets);
    a.push_buffer_mut(d_pin_count);
  });
  NEMBRA_TRY(r);

  // The host needs this number before it can go on, because the lengths of the pin buffers in the
  // later stages depend on it.
  std::uint32_t num_pins;
  {
    auto v = s.memcpy_dtov(d_pin_count);
    NEMBRA_TRY(v);
    num_pins = first_entry(v.value(), sites::kPinCount);
  }
  auto d_generation_params_r = s.memcpy_stod(params);
  NEMBRA_TRY(d_generation_params_r);
  CudaSlice<float> d_generation_params = d_generation_params_r.take();

  // ---- stage 2: member lists, node lists, initial partition
  auto d_gen_hyperedge_nodes_r = s.alloc_zeros<std::uint32_t>(num_pins);
  NEMBRA_TRY(d_gen_hyperedge_nodes_r);
  CudaSlice<std::uint32_t> d_gen_hyperedge_nodes = d_gen_hyperedge_nodes_r.take();
  // The d_gen_ buffers describe the provisional nodes. They are working data, released on return;
  // stage 4 builds the lists that go into the instance.
  auto d_gen_node_degrees_r = s.alloc_zeros<std::uint32_t>(gen_num_nodes);
  NEMBRA_TRY(d_gen_node_degrees_r);
  CudaSlice<std::uint32_t> d_gen_node_degrees = d_gen_node_degrees_r.take();
  // As long as the member list, since each pin appears once on the hyperedge side and once on the
  // node side.
  auto d_gen_node_hyperedges_r = s.alloc_zeros<std::uint32_t>(num_pins);
  NEMBRA_TRY(d_gen_node_hyperedges_r);
  CudaSlice<std::uint32_t> d_gen_node_hyperedges = d_gen_node_hyperedges_r.take();
  auto d_gen_node_offsets_r = s.alloc_zeros<std::uint32_t>(std::uint64_t(gen_num_nodes) + 1);
  NEMBRA_TRY(d_gen_node_offsets_r);
  CudaSlice<std::uint32_t> d_gen_node_offsets = d_gen_node_offsets_r.take();

  // Needs the sizes, offsets, weights and parameters made above. It writes the member lists and
  // node degrees that the next launch reads.
  r = launch_and_sync(s, k_generate_hyperedges, wide, [&](LaunchArgs& a) {
    a.push_buffer(d_seed).push_arg(gen_num_nodes).push_arg(num_hyperedges).push_arg(num_pins);
    a.push_buffer(d_hyperedge_sizes).push_buffer(d_hyperedge_offsets).push_buffer(d_node_weights);
    a.push_buffer(d_generation_params).push_buffer_mut(d_gen_hyperedge_nodes).push_buffer_mut(d_gen_node_degrees);
  });
  NEMBRA_TRY(r);

  // Derives the node-side view, lists and offsets, from the member lists and degrees. Stage 4 runs
  // the same kernel again on the final nodes.
  r = launch_and_sync(s, k_finalize_hyperedges, wide, [&](LaunchArgs& a) {
    a.push_arg(gen_num_nodes).push_arg(num_hyperedges).push_buffer(d_hyperedge_sizes);
    a.push_buffer(d_hyperedge_offsets).push_buffer(d_gen_hyperedge_nodes).push_buffer(d_gen_node_degrees);
    a.push_buffer_mut(d_gen_node_hyperedges).push_buffer_mut(d_gen_node_offsets);
  });
  NEMBRA_TRY(r);

  auto d_gen_partition_r = s.alloc_zeros<std::uint32_t>(gen_num_nodes);
  NEMBRA_TRY(d_gen_partition_r);
  CudaSlice<std::uint32_t> d_gen_partition = d_gen_partition_r.take();
  auto d_gen_node_aux_r = s.alloc_zeros<std::uint32_t>(gen_num_nodes);
  NEMBRA_TRY(d_gen_node_aux_r);
  CudaSlice<std::uint32_t> d_gen_node_aux = d_gen_node_aux_r.take();

  // Sets the starting partition from the degrees. The auxiliary buffer filled here is read by each
  // bipartition pass and again by the shuffle, so it must outlive the loop.
  r = launch_and_sync(s, k_initialize_partitioning, wide, [&](LaunchArgs& a) {
    a.push_arg(gen_num_nodes).push_buffer(d_gen_node_degrees).push_buffer_mut(d_gen_partition);
    a.push_buffer_mut(d_gen_node_aux);
  });
  NEMBRA_TRY(r);

  // ---- stage 3: five levels of recursive bipartition, then the final parts
  for (std::uint32_t level = 1; level != 6; ++level) {
    // Both bit buffers double with each level: 100000 hyperedges need 1563 words per block, so
    // 3126 at level 1 and 50016 at level 5. They are allocated zeroed in each pass, so no bits
    // carry over. The level range is fixed in the loop and does not follow num_parts.
    const std::uint32_t words = bipartition_words(num_hyperedges, level);
    auto bits_a_r = s.alloc_zeros<std::uint64_t>(words);
    NEMBRA_TRY(bits_a_r);
    CudaSlice<std::uint64_t> d_bipartition_bits_a = bits_a_r.take();
    auto bits_b_r = s.alloc_zeros<std::uint64_t>(words);
    NEMBRA_TRY(bits_b_r);
    CudaSlice<std::uint64_t> d_bipartition_bits_b = bits_b_r.take();
    // A failed copy of the partition is a fault, not an error value.
    CudaSlice<std::uint32_t> d_partition_snapshot = d_gen_partition.clone();

    // Runs 2, 4, 8, 16 and then 32 blocks, matching the doubling in bipartition_words. The
    // snapshot keeps the parts as they stood when the pass began, while the kernel writes to
    // d_gen_partition. The synchronisation in launch_and_sync matters here, because the buffers of
    // this pass are released at its end.
    r = launch_and_sync(s, k_greedy_bipartition, LaunchShape{1u << level, 1, 1, 1024, 1, 1, 400},
                        [&](LaunchArgs& a) {
                          a.push_arg(level).push_arg(gen_num_nodes).push_arg(num_hyperedges);
                          a.push_buffer(d_gen_node_hyperedges).push_buffer(d_gen_node_offsets);
                          a.push_buffer(d_gen_node_aux).push_buffer(d_gen_node_degrees);
                          a.push_buffer(d_partition_snapshot).push_buffer_mut(d_gen_partition);
                          a.push_buffer_mut(d_bipartition_bits_a).push_buffer_mut(d_bipartition_bits_b);
                        });
    NEMBRA_TRY(r);
    // End of the pass: snapshot, bits_b, bits_a released in that order.
  }
  // Updates the partition in place after the last level. This is the first launch to receive the
  // number of parts.
  r = launch_and_sync(s, k_finalize_bipartition, LaunchShape{1, 1, 1, 1024, 1, 1, 0}, [&](LaunchArgs& a) {
    a.push_arg(gen_num_nodes).push_arg(num_parts).push_buffer_mut(d_gen_partition);
  });
  NEMBRA_TRY(r);

  // ---- stage 4: shuffle, final node lists, baseline metric
  auto d_shuffle_aux_a_r = s.alloc_zeros<std::uint32_t>(gen_num_nodes);
  NEMBRA_TRY(d_shuffle_aux_a_r);
  CudaSlice<std::uint32_t> d_shuffle_aux_a = d_shuffle_aux_a_r.take();
  // Receives the generated partition for the shuffled nodes. The baseline metric is computed from
  // it, and it is not returned in the instance.
  auto d_shuffled_partition_r = s.alloc_zeros<std::uint32_t>(gen_num_nodes);
  NEMBRA_TRY(d_shuffled_partition_r);
  CudaSlice<std::uint32_t> d_shuffled_partition = d_shuffled_partition_r.take();
  auto d_hyperedge_nodes_r = s.alloc_zeros<std::uint32_t>(num_pins);
  NEMBRA_TRY(d_hyperedge_nodes_r);
  CudaSlice<std::uint32_t> d_hyperedge_nodes = d_hyperedge_nodes_r.take();
  auto d_shuffle_aux_b_r = s.alloc_zeros<std::uint32_t>(gen_num_nodes);
  NEMBRA_TRY(d_shuffle_aux_b_r);
  CudaSlice<std::uint32_t> d_shuffle_aux_b = d_shuffle_aux_b_r.take();
  // Sized for the provisional node count, because the number of removed nodes is not known until
  // the kernel has run. The returned buffer keeps that length, so num_nodes, not the buffer
  // length, tells how many nodes there are.
  auto d_node_degrees_r = s.alloc_zeros<std::uint32_t>(gen_num_nodes);
  NEMBRA_TRY(d_node_degrees_r);
  CudaSlice<std::uint32_t> d_node_degrees = d_node_degrees_r.take();
  auto d_removed_count_r = s.alloc_zeros<std::uint32_t>(1);
  NEMBRA_TRY(d_removed_count_r);
  CudaSlice<std::uint32_t> d_removed_count = d_removed_count_r.take();

  // Reads the provisional graph and writes its shuffled counterpart, together with the count of
  // removed nodes. The two shuffle aux buffers are used by this launch alone.
  r = launch_and_sync(s, k_shuffle_nodes, wide, [&](LaunchArgs& a) {
    a.push_buffer(d_seed).push_arg(gen_num_nodes).push_buffer(d_gen_partition).push_buffer(d_hyperedge_sizes);
    a.push_buffer(d_hyperedge_offsets).push_buffer(d_gen_hyperedge_nodes).push_buffer(d_gen_node_degrees);
    a.push_buffer(d_gen_node_hyperedges).push_buffer(d_gen_node_offsets).push_buffer(d_node_weights);
    a.push_buffer(d_gen_node_aux).push_buffer_mut(d_shuffle_aux_a).push_buffer_mut(d_shuffled_partition);
    a.push_buffer_mut(d_hyperedge_nodes).push_buffer_mut(d_shuffle_aux_b).push_buffer_mut(d_node_degrees);
    a.push_buffer_mut(d_removed_count);
  });
  NEMBRA_TRY(r);

  std::uint32_t removed;
  {
    auto v = s.memcpy_dtov(d_removed_count);
    NEMBRA_TRY(v);
    removed = first_entry(v.value(), sites::kRemovedCount);
  }
  // With 10000 provisional nodes and 120 removed, 9880 remain. The subtraction is unsigned and
  // relies on the kernel never reporting more removals than there were nodes.
  const std::uint32_t num_nodes = gen_num_nodes - removed;

  // Modifies the member lists in place, so it must run before the node lists and the metric are
  // derived from them.
  r = launch_and_sync(s, k_finalize_shuffle, wide, [&](LaunchArgs& a) {
    a.push_buffer(d_seed).push_arg(num_hyperedges).push_buffer(d_hyperedge_sizes).push_buffer(d_hyperedge_offsets);
    a.push_buffer_mut(d_hyperedge_nodes);
  });
  NEMBRA_TRY(r);

  // The stage 2 node lists refer to the provisional nodes, so they are built afresh from the final
  // member lists.
  auto d_node_hyperedges_r = s.alloc_zeros<std::uint32_t>(num_pins);
  NEMBRA_TRY(d_node_hyperedges_r);
  CudaSlice<std::uint32_t> d_node_hyperedges = d_node_hyperedges_r.take();
  // Sized from the final node count, unlike the degrees: 9880 nodes give 9881 entries.
  auto d_node_offsets_r = s.alloc_zeros<std::uint32_t>(std::uint64_t(num_nodes) + 1);
  NEMBRA_TRY(d_node_offsets_r);
  CudaSlice<std::uint32_t> d_node_offsets = d_node_offsets_r.take();

  // The stage 2 kernel again, now given the final node count and the final buffers.
  r = launch_and_sync(s, k_finalize_hyperedges, wide, [&](LaunchArgs& a) {
    a.push_arg(num_nodes).push_arg(num_hyperedges).push_buffer(d_hyperedge_sizes).push_buffer(d_hyperedge_offsets);
    a.push_buffer(d_hyperedge_nodes).push_buffer(d_node_degrees).push_buffer_mut(d_node_hyperedges);
    a.push_buffer_mut(d_node_offsets);
  });
  NEMBRA_TRY(r);

  auto d_metric_r = s.alloc_zeros<std::uint32_t>(1);
  NEMBRA_TRY(d_metric_r);
  CudaSlice<std::uint32_t> d_metric = d_metric_r.take();

  // The judge launches this same kernel with the same hyperedge buffers, which makes its metric
  // directly comparable with this baseline.
  r = launch_and_sync(s, k_calc_connectivity_metric, wide, [&](LaunchArgs& a) {
    a.push_arg(num_hyperedges).push_buffer(d_hyperedge_offsets).push_buffer(d_hyperedge_nodes);
    a.push_buffer(d_shuffled_partition).push_buffer_mut(d_metric);
  });
  NEMBRA_TRY(r);

  std::uint32_t baseline;
  {
    auto v = s.memcpy_dtov(d_metric);
    NEMBRA_TRY(v);
    baseline = first_entry(v.value(), sites::kBaselineMetric);
  }

  // The values follow the member order of Challenge. Moving the six slices hands their device
  // memory to the record, while the remaining buffers are released on return. max_part_size is
  // qualified because the plain name would find the data member inside this member function.
  Challenge out{std::move(d_hyperedge_sizes), std::move(d_hyperedge_offsets), std::move(d_hyperedge_nodes),
                std::move(d_node_degrees),    std::move(d_node_offsets),      std::move(d_node_hyperedges),
                {},
                num_hyperedges,
                num_nodes,
                num_parts,
                hypergraph::max_part_size(num_nodes, num_parts),
                num_pins,
                baseline};
  // An array member cannot be initialised from another array, so the seed starts as zeros and is
  // copied in here.
  std::memcpy(out.seed, seed, sizeof out.seed);
  return out;
}

Outcome<std::uint32_t> Challenge::evaluate_connectivity_metric(const Solution& solution, ModuleRef module_arg,
                                                               StreamRef stream_arg) const {
  ModuleRef module = std::move(module_arg);
  StreamRef stream = std::move(stream_arg);
  CudaStream& s = *stream;

  // Checked before any device work, because the upload below reads exactly num_nodes entries from
  // the solution's memory. A partition that is too long is refused as well as one that is too
  // short.
  if (solution.size() != std::uint64_t(num_nodes)) {
    support::Text msg("Invalid number of partitions. Expected: ");
    msg.append_u64(num_nodes).append(", Actual: ").append_u64(solution.size());
    return ErrorReport::msg(std::move(msg));
  }

  auto validate_r = module->load_function("validate_partition");
  NEMBRA_TRY(validate_r);
  CudaFunction k_validate = validate_r.take();
  auto metric_k_r = module->load_function("calc_connectivity_metric");
  NEMBRA_TRY(metric_k_r);
  CudaFunction k_metric = metric_k_r.take();
  auto count_r = module->load_function("count_nodes_in_part");
  NEMBRA_TRY(count_r);
  CudaFunction k_count = count_r.take();

  auto d_partition_r = s.memcpy_stod(solution.data(), num_nodes);
  NEMBRA_TRY(d_partition_r);
  CudaSlice<std::uint32_t> d_partition = d_partition_r.take();

  // Starts at zero, which reads as "no rule broken" unless the kernel writes to it.
  auto d_error_flag_r = s.alloc_zeros<std::uint32_t>(1);
  NEMBRA_TRY(d_error_flag_r);
  CudaSlice<std::uint32_t> d_error_flag = d_error_flag_r.take();

  // The width comes from the hyperedge count for the node kernels too. Generation only removes
  // nodes from an equal starting number, so there are at least as many threads as nodes.
  const LaunchShape shape = full_width(gen_grid(num_hyperedges));
  {
    // The builder is a temporary that ends with this statement, so it is gone before the stream is
    // synchronised, as in launch_and_sync.
    auto launched = LaunchArgs(s, k_validate)
                        .push_arg(num_nodes)
                        .push_arg(num_parts)
                        .push_buffer(d_partition)
                        .push_buffer_mut(d_error_flag)
                        .launch(shape);
    NEMBRA_TRY(launched);
  }
  Result<void> r = s.synchronize();
  NEMBRA_TRY(r);
  {
    auto v = s.memcpy_dtov(d_error_flag);
    NEMBRA_TRY(v);
    // This must be settled before the count is launched, since its output has just num_parts
    // entries. A broken rule gives a message report, for which is_driver_error() is false; that is
    // how a caller tells it from a failed device call.
    if (first_entry(v.value(), sites::kErrorFlag) != 0) {
      support::Text msg("Invalid partition. All nodes must be assigned to one of ");
      msg.append_u64(num_parts).append(" parts");
      return ErrorReport::msg(std::move(msg));
    }
  }

  // One zeroed counter per part, so a part that receives no node reads back as 0.
  auto d_part_counts_r = s.alloc_zeros<std::uint32_t>(num_parts);
  NEMBRA_TRY(d_part_counts_r);
  CudaSlice<std::uint32_t> d_part_counts = d_part_counts_r.take();
  {
    auto launched = LaunchArgs(s, k_count)
                        .push_arg(num_nodes)
                        .push_arg(num_parts)
                        .push_buffer(d_partition)
                        .push_buffer_mut(d_part_counts)
                        .launch(shape);
    NEMBRA_TRY(launched);
  }
  r = s.synchronize();
  NEMBRA_TRY(r);
  auto part_counts_r = s.memcpy_dtov(d_part_counts);
  NEMBRA_TRY(part_counts_r);
  support::Vec<std::uint32_t> part_counts = part_counts_r.take();
  for (std::uint32_t c : part_counts) {
    // One unsigned comparison covers both limits, because 0 - 1 wraps to 4294967295. With a
    // maximum of 17, a count of 17 gives 16 and passes, 18 gives 17 and fails, and 0 fails through
    // the wrap. The first bad part ends the check.
    if (c - 1u >= max_part_size) {
      support::Text msg("Each part must have at least 1 and at most ");
      msg.append_u64(max_part_size).append(" nodes");
      return ErrorReport::msg(std::move(msg));
    }
  }

  auto d_metric_r = s.alloc_zeros<std::uint32_t>(1);
  NEMBRA_TRY(d_metric_r);
  CudaSlice<std::uint32_t> d_metric = d_metric_r.take();
  {
    // Reached only by a partition that has passed the length, range and size rules. The argument
    // order matches the baseline launch, with the caller's partition in place of the generated
    // one.
    auto launched = LaunchArgs(s, k_metric)
                        .push_arg(num_hyperedges)
                        .push_buffer(d_hyperedge_offsets)
                        .push_buffer(d_hyperedge_nodes)
                        .push_buffer(d_partition)
                        .push_buffer_mut(d_metric)
                        .launch(shape);
    NEMBRA_TRY(launched);
  }
  r = s.synchronize();
  NEMBRA_TRY(r);
  auto metric_r = s.memcpy_dtov(d_metric);
  NEMBRA_TRY(metric_r);
  support::Vec<std::uint32_t> metric = metric_r.take();
  return first_entry(metric, sites::kMetric);
}

}  // namespace nembra_challenges::hypergraph
