// The partitioning solver: round-robin hand-over, adaptive clustering and greedy assignment, two
// refinement phases around one balancing launch, the final hand-over and the profiling report.
// Every kernel comes from the host's module; every buffer and launch uses the host's stream.
//
// Ownership follows declaration order: the solver's state is one object whose members are declared
// in the order they are acquired, and each round keeps its own objects as locals, so every way out
// (success, a returned error, a passing fault) releases newest first, ending with the stream and
// then the module.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fault_sites.h"
#include "nembra_algorithms/driver_error_report.h"
#include "nembra_algorithms/hypergraph/corvale_opt_v2.h"
#include "nembra_algorithms/shared_handles.h"
#include "nembra_entry/json_debug.h"
#include "rules.h"
#include "stravel/driver/safe/core.h"
#include "stravel/driver/safe/launch.h"
#include "support/fault.h"
#include "support/print.h"
#include "support/result.h"
#include "support/text.h"
#include "support/vec.h"

namespace nembra_algorithms::hypergraph::corvale_opt_v2 {
namespace {

using stravel::driver::result::DriverError;
using stravel::driver::result::Result;
using stravel::driver::safe::CudaFunction;
using stravel::driver::safe::CudaModule;
using stravel::driver::safe::CudaSlice;
using stravel::driver::safe::CudaStream;
using stravel::driver::safe::LaunchArgs;
using stravel::driver::safe::LaunchShape;

// Byte offset of maxThreadsPerBlock in cudaDeviceProp.
constexpr std::size_t kMaxThreadsPerBlockOffset = 320;
// The clustering kernels' fixed width argument.
constexpr std::uint32_t kClusterWidth = 64;
// The balancing launch's lower part-size bound.
constexpr std::uint32_t kMinPartSize = 1;
// Upper limit for the second phase; a phase may end sooner. The label in print_report spells out
// the same number, so the two change together.
constexpr std::uint32_t kSecondPhaseRounds = 24;
// Used three ways: nodes per sorting block, launch block width, and histogram entries per block.
// With 1000 nodes there are (1000 + 255) / 256 = 4 blocks and 256 * 4 = 1024 histogram entries.
constexpr std::uint32_t kRadixBlock = 256;

// The solver's kernels, in load order, from the contract list the kernel library is made from.
enum class Kernel : int {
// The same list is expanded three times: into enumerators, a count and the name strings. One order
// therefore serves all three, and an enumerator's value is its index in kKernelNames and in
// Solver::kernels.
#define NEMBRA_SOLVER_KERNEL(name) name,
#include "nembra_algorithms/hypergraph/corvale_opt_v2/kernels.def"
};
// Each list entry adds one term, so a list of three expands to 0 +1 +1 +1 = 3.
constexpr int kKernelCount = 0
#define NEMBRA_SOLVER_KERNEL(name) +1
#include "nembra_algorithms/hypergraph/corvale_opt_v2/kernels.def"
    ;

// The enumerator's spelling becomes the string passed to load_function, so an entry has to be
// spelled exactly like the kernel in the module.
constexpr std::string_view kKernelNames[kKernelCount] = {
#define NEMBRA_SOLVER_KERNEL(name) #name,
#include "nembra_algorithms/hypergraph/corvale_opt_v2/kernels.def"
};

// Entry i of a vector, with the index check every indexing carries.
template <class T>
const T& at(const support::Vec<T>& v, std::uint64_t i, const support::Location& site) {
  // The last valid index is size - 1: with 5 entries, index 4 passes and index 5 panics, naming
  // the given site. The message is built only on the failing branch.
  if (i >= v.size()) {
    support::Text msg("index out of bounds: the len is ");
    msg.append_u64(v.size()).append(" but the index is ").append_u64(i);
    support::panic(site, std::move(msg));
  }
  return v[i];
}

// A failure becomes its ErrorReport where it happens, while the failing step's objects are still
// held; the report then travels outward as the objects are given back, newest first.
struct Failure {
  // Takes over a finished report as it is; nothing is allocated here.
  explicit Failure(nembra_abi::ErrorReportBlock* r) : report(r) {}
  // A failed driver step: its report is made here.
  explicit Failure(DriverError e) : report(make_driver_error_report(e)) {}

  // A bare pointer with no destructor behind it: whoever holds the Failure must pass it on.
  // solve_challenge finally returns it to its caller, who owns it from then on.
  nembra_abi::ErrorReportBlock* report;
};

// A T or the Failure that ended the step; a DriverError returned as an Outcome becomes a Failure.
template <class T>
using Outcome = support::Result<T, Failure>;

// The empty success value, so that steps with nothing to return can still use Outcome and
// NEMBRA_TRY.
struct Done {};
using Status = Outcome<Done>;

// A one-dimensional launch of grid blocks with block threads each. shape(4, 256) starts 1024
// threads; shape(1, 1) starts a single one, which the order-dependent launches use.
LaunchShape shape(std::uint32_t grid, std::uint32_t block) { return LaunchShape{grid, 1, 1, block, 1, 1, 0}; }

// Durations are measured once per call, while the u128 fields add up microseconds over the rounds
// of the first refinement phase. The second phase records only its total time.
struct SolverProfile {
  Duration load_function_time, alloc_time, init_time, refine1_time, balance_time, refine2_time, total_time;
  u128 gpu_kernel_time = 0, gpu_sort_time = 0, cpu_sort_time = 0, execute_time = 0;
  std::uint64_t refine1_rounds = 0, gpu_sort_count = 0, cpu_sort_count = 0;
};

// How a round left its phase.
enum class RoundEnd { Continue, NoProposals, NoCandidates, NoMove, Stall };

// The solver's state, members in order of acquisition.
struct Solver {
  // Adopts the two counted references without raising the count, so the caller must not give them
  // back as well. The casts view the host's blocks as driver objects and rely on the layouts
  // agreeing.
  Solver(nembra_abi::ModuleBlock* m, nembra_abi::StreamBlock* s, const nembra_abi::ChallengeRaw* c)
      : module_ref(m), stream_ref(s), challenge(*c), stream(*reinterpret_cast<CudaStream*>(s)),
        module(*reinterpret_cast<CudaModule*>(m)) {}

  // Module first, so the stream is given back before it.
  ModuleRef module_ref;
  StreamRef stream_ref;
  const nembra_abi::ChallengeRaw& challenge;
  // These two refer to the very blocks held by the references above and are usable only as long as
  // those are held.
  CudaStream& stream;
  CudaModule& module;

  Instant total_start{};
  SolverProfile profile;
  // Set by solve_challenge before setup runs; the grid sizes computed in setup divide by it.
  std::uint32_t block_size = 0;
  // Indexed by the Kernel value; setup fills every entry before args is first called.
  CudaFunction kernels[kKernelCount];

  // The device buffers start out empty and are filled by setup in this same order. Keep
  // declaration and allocation order in step, or the newest-first release no longer holds.
  CudaSlice<std::int32_t> d_hyperedge_clusters;
  // The current part of each node. With d_part_sizes it forms the state that assignment, both
  // refinement phases and balancing hand on; kernels that write one are given the other to write
  // too.
  CudaSlice<std::int32_t> d_partition;
  CudaSlice<std::int32_t> d_part_sizes;
  CudaSlice<std::int32_t> d_node_preferred_part;
  CudaSlice<std::int32_t> d_node_priority;
  CudaSlice<std::int32_t> d_move_targets;
  CudaSlice<std::int32_t> d_move_gains;
  // Holds edge_flag_cap entries for each node: 1000 nodes with a cap of 256 take 256000 entries of
  // 8 bytes, about 2 MB.
  CudaSlice<std::uint64_t> d_edge_samples;
  CudaSlice<std::uint64_t> d_edge_flags_a;
  CudaSlice<std::uint64_t> d_edge_flags_b;
  // Keys and values each have a main and an alternate buffer; the sorting passes read one pair and
  // write the other, swapping roles every pass.
  CudaSlice<std::int32_t> d_sort_keys;
  CudaSlice<std::int32_t> d_sort_keys_alt;
  CudaSlice<std::int32_t> d_sort_values;
  CudaSlice<std::int32_t> d_sort_values_alt;
  CudaSlice<std::int32_t> d_sorted_targets;
  CudaSlice<std::int32_t> d_radix_histogram;
  CudaSlice<std::int32_t> d_radix_offsets;
  CudaSlice<std::int32_t> d_radix_scratch;

  // Work vectors for rounds ordered on the host. Setup reserves num_nodes entries once, which is
  // the most a round can push, and each such round clears and refills them.
  support::Vec<std::uint32_t> host_ordered_nodes;
  support::Vec<std::int32_t> host_ordered_targets;
  support::Vec<std::uint64_t> host_candidates;

  std::uint64_t edge_flag_cap = kEdgeFlagCapDefault;
  std::uint64_t refinement = 0;
  std::uint32_t hyperedge_grid = 0;
  std::uint32_t node_grid = 0;
  std::uint32_t radix_block_count = 0;

  // The initial assignment's objects, kept until the call ends.
  support::Vec<std::int32_t> preferred_parts;
  support::Vec<std::int32_t> node_priorities;
  support::Vec<std::uint64_t> node_order;
  support::Vec<std::uint32_t> assign_nodes;
  support::Vec<std::int32_t> assign_parts;
  CudaSlice<std::uint32_t> d_assign_nodes;
  CudaSlice<std::int32_t> d_assign_parts;

  // Views the challenge's raw slice in place as a typed driver slice. Nothing is copied, so the
  // result lives only as long as the challenge, and the two layouts have to match.
  const CudaSlice<std::uint32_t>& input(const nembra_abi::SliceRaw& raw) const {
    return *reinterpret_cast<const CudaSlice<std::uint32_t>*>(&raw);
  }

  // Starts a fresh argument list for one launch. Arguments are positional, so the push order at
  // each call has to follow the kernel's parameter list.
  LaunchArgs args(Kernel k) { return LaunchArgs(stream, kernels[static_cast<int>(k)]); }

  Status setup(const nembra_entry::json::Map* hyperparameters);
  Status initial_assignment();
  Status refinement_phase(bool first);
  // stall may be null when first is false, since it is read only in the first phase.
  Outcome<RoundEnd> round(bool first, std::uint64_t round_index, StallRule* stall);
  Outcome<const CudaSlice<std::int32_t>*> gpu_ordering(std::int32_t max_gain, std::uint32_t passes, bool first,
                                                     const Instant& order_start);
  Status balance();
};

// Replaces the target only after the allocation succeeded; on failure the target keeps what it had
// and the driver error goes back as a Failure.
template <class T>
Status make_zeros(CudaStream& stream, CudaSlice<T>& into, std::uint64_t len) {
  Result<CudaSlice<T>> r = stream.alloc_zeros<T>(len);
  NEMBRA_TRY(r);
  into = r.take();
  return Done{};
}

// Loads the kernels, allocates the device buffers, reads the two settings and computes the launch
// grids. The other steps rely on all of it, so it has to succeed before any of them runs.
Status Solver::setup(const nembra_entry::json::Map* hyperparameters) {
  Instant load_start = Instant::now();
  for (int k = 0; k < kKernelCount; ++k) {
    Result<CudaFunction> f = module.load_function(kKernelNames[k]);
    NEMBRA_TRY(f);
    kernels[k] = f.take();
  }
  profile.load_function_time = load_start.elapsed();

  // Checked ahead of the allocations, so a zero width ends the call with its fixed position before
  // any buffer is made and before the divisions at the end of this method.
  if (block_size == 0) support::panic(sites::kDivide, "attempt to divide by zero");

  const std::uint64_t num_nodes = challenge.num_nodes;
  const std::uint64_t num_hyperedges = challenge.num_hyperedges;
  // Rounds up in 64 bits, so adding 255 to a 32-bit node count cannot wrap. 256 nodes give 1
  // block, 257 give 2, and none give 0.
  const std::uint64_t blocks64 = (num_nodes + kRadixBlock - 1) / kRadixBlock;
  radix_block_count = static_cast<std::uint32_t>(blocks64);

  Instant alloc_start = Instant::now();
  NEMBRA_TRY(make_zeros(stream, d_hyperedge_clusters, num_hyperedges));
  NEMBRA_TRY(make_zeros(stream, d_partition, num_nodes));
  NEMBRA_TRY(make_zeros(stream, d_part_sizes, challenge.num_parts));
  NEMBRA_TRY(make_zeros(stream, d_node_preferred_part, num_nodes));
  NEMBRA_TRY(make_zeros(stream, d_node_priority, num_nodes));
  NEMBRA_TRY(make_zeros(stream, d_move_targets, num_nodes));
  NEMBRA_TRY(make_zeros(stream, d_move_gains, num_nodes));
  // Has to be settled before the next allocation, whose size it multiplies. The proposal kernel
  // later gets the same value as its cap.
  edge_flag_cap = setting_value(lookup(hyperparameters, "edge_flag_cap"), kEdgeFlagCapMin, kEdgeFlagCapMax,
                                kEdgeFlagCapDefault);
  // The product is formed in 64 bits because both factors are 64-bit.
  NEMBRA_TRY(make_zeros(stream, d_edge_samples, num_nodes * edge_flag_cap));
  NEMBRA_TRY(make_zeros(stream, d_edge_flags_a, num_hyperedges));
  NEMBRA_TRY(make_zeros(stream, d_edge_flags_b, num_hyperedges));
  NEMBRA_TRY(make_zeros(stream, d_sort_keys, num_nodes));
  NEMBRA_TRY(make_zeros(stream, d_sort_keys_alt, num_nodes));
  NEMBRA_TRY(make_zeros(stream, d_sort_values, num_nodes));
  NEMBRA_TRY(make_zeros(stream, d_sort_values_alt, num_nodes));
  NEMBRA_TRY(make_zeros(stream, d_sorted_targets, num_nodes));
  // One group of 256 entries per node block, matching the block count the sorting kernels are
  // given.
  NEMBRA_TRY(make_zeros(stream, d_radix_histogram, kRadixBlock * blocks64));
  NEMBRA_TRY(make_zeros(stream, d_radix_offsets, kRadixBlock * blocks64));
  NEMBRA_TRY(make_zeros(stream, d_radix_scratch, 1));
  profile.alloc_time = alloc_start.elapsed();

  host_ordered_nodes.reserve_exact(num_nodes);
  host_ordered_targets.reserve_exact(num_nodes);
  host_candidates.reserve_exact(num_nodes);

  const std::uint64_t refinement_default = default_refinement(challenge.num_hyperedges);
  // A single lookup serves both the printed line and the setting itself.
  const nembra_entry::json::Value* refinement_entry = lookup(hyperparameters, "refinement");
  {
    // Shows the entry as the caller gave it, before range and default are applied; the
    // edge_flag_cap line below shows the value actually in use.
    support::Text line("refinement: ");
    nembra_entry::json::append_entry_debug(line, refinement_entry);
    line.append('\n');
    support::print(line.view());
  }
  {
    support::Text line("edge_flag_cap: ");
    line.append_u64(edge_flag_cap).append('\n');
    support::print(line.view());
  }
  refinement = setting_value(refinement_entry, kRefinementMin, kRefinementMax, refinement_default);

  // Ceiling division, so a partly filled last block still gets launched: 1000 hyperedges at width
  // 128 give (1000 + 127) / 128 = 8 blocks, which cover 1024 threads.
  hyperedge_grid = (challenge.num_hyperedges + block_size - 1) / block_size;
  node_grid = (challenge.num_nodes + block_size - 1) / block_size;
  return Done{};
}

// Builds the first partition in three stages: two kernels derive a preferred part and a priority
// for each node, the host sorts the nodes by priority, and a single-threaded launch assigns them
// in that order under the size limit.
Status Solver::initial_assignment() {
  Instant start = Instant::now();
  const std::uint32_t num_hyperedges = challenge.num_hyperedges;
  const std::uint32_t num_nodes = challenge.num_nodes;
  const std::uint32_t num_parts = challenge.num_parts;
  const std::uint32_t max_part_size = challenge.max_part_size;
  const std::uint32_t width = kClusterWidth;
  {
    // Its output, d_hyperedge_clusters, is an input of the next launch. Both use the same stream,
    // which runs work in order, so no wait is needed between them.
    LaunchArgs a = args(Kernel::hyperedge_clustering);
    a.push_arg(num_hyperedges).push_arg(width).push_buffer(input(challenge.d_hyperedge_offsets))
        .push_buffer_mut(d_hyperedge_clusters);
    NEMBRA_TRY(a.launch(shape(hyperedge_grid, block_size)));
  }
  {
    LaunchArgs a = args(Kernel::compute_node_preferences);
    a.push_arg(num_nodes).push_arg(num_parts).push_arg(width).push_buffer(input(challenge.d_node_hyperedges))
        .push_buffer(input(challenge.d_node_offsets)).push_buffer(d_hyperedge_clusters)
        .push_buffer(input(challenge.d_hyperedge_offsets)).push_buffer_mut(d_node_preferred_part)
        .push_buffer_mut(d_node_priority);
    NEMBRA_TRY(a.launch(shape(node_grid, block_size)));
  }
  // Waits for both kernels before the host reads their results.
  NEMBRA_TRY(stream.synchronize());
  {
    Result<support::Vec<std::int32_t>> r = stream.memcpy_dtov(d_node_preferred_part);
    NEMBRA_TRY(r);
    preferred_parts = r.take();
  }
  {
    Result<support::Vec<std::int32_t>> r = stream.memcpy_dtov(d_node_priority);
    NEMBRA_TRY(r);
    node_priorities = r.take();
  }
  node_order.reserve_exact(num_nodes);
  // Starts from the identity order 0, 1, 2 and so on; the sort then permutes node numbers and
  // leaves the priorities where they are.
  for (std::uint64_t i = 0; i < num_nodes; ++i) node_order.push(i);
  const support::Vec<std::int32_t>& priorities = node_priorities;
  // Highest priority first. Priorities {3, 9, 5} give the order 1, 2, 0. Nodes with equal priority
  // come out in no specified order, as std::sort is not stable.
  std::sort(node_order.begin(), node_order.end(), [&](std::uint64_t a, std::uint64_t b) {
    return at(priorities, a, sites::kPriorityKeyLeft) > at(priorities, b, sites::kPriorityKeyRight);
  });
  assign_nodes.reserve_exact(num_nodes);
  for (std::uint64_t i = 0; i < node_order.size(); ++i) assign_nodes.push(static_cast<std::uint32_t>(node_order[i]));
  assign_parts.reserve_exact(num_nodes);
  // Gathers the preferred parts in sorted order, so entry i of both lists concerns the same node.
  // With order 1, 2, 0 and preferred parts {7, 0, 4} the list becomes {0, 4, 7}.
  for (std::uint64_t i = 0; i < node_order.size(); ++i) {
    assign_parts.push(at(preferred_parts, node_order[i], sites::kPreferredPart));
  }
  {
    Result<CudaSlice<std::uint32_t>> r = stream.memcpy_stod(assign_nodes);
    NEMBRA_TRY(r);
    d_assign_nodes = r.take();
  }
  {
    Result<CudaSlice<std::int32_t>> r = stream.memcpy_stod(assign_parts);
    NEMBRA_TRY(r);
    d_assign_parts = r.take();
  }
  {
    // One thread takes the list, so the order sorted above is not lost to parallel execution. The
    // launch fills d_partition and d_part_sizes together, from which the first refinement round
    // starts.
    LaunchArgs a = args(Kernel::execute_node_assignments);
    a.push_arg(num_nodes).push_arg(num_parts).push_arg(max_part_size).push_buffer(d_assign_nodes)
        .push_buffer(d_assign_parts).push_buffer_mut(d_partition).push_buffer_mut(d_part_sizes);
    NEMBRA_TRY(a.launch(shape(1, 1)));
  }
  // Without this wait init_time would leave out launched work that is still running.
  NEMBRA_TRY(stream.synchronize());
  profile.init_time = start.elapsed();
  return Done{};
}

// Orders all nodes on the device with a radix sort of 8 bits per pass, then gathers the move
// targets into d_sorted_targets in the same order. The result points at the buffer holding the
// sorted node numbers.
Outcome<const CudaSlice<std::int32_t>*> Solver::gpu_ordering(std::int32_t max_gain, std::uint32_t passes, bool first,
                                                           const Instant& order_start) {
  const std::uint32_t num_nodes = challenge.num_nodes;
  const std::uint32_t blocks = radix_block_count;
  {
    // The keys are made from the gains and their maximum into a separate buffer, so the gains stay
    // as they are.
    LaunchArgs a = args(Kernel::invert_keys);
    a.push_arg(num_nodes).push_arg(max_gain).push_buffer(d_move_gains).push_buffer_mut(d_sort_keys);
    NEMBRA_TRY(a.launch(shape(node_grid, block_size)));
  }
  {
    LaunchArgs a = args(Kernel::init_indices);
    a.push_arg(num_nodes).push_buffer_mut(d_sort_values);
    NEMBRA_TRY(a.launch(shape(node_grid, block_size)));
  }
  // Each pass handles the next 8 bits and swaps the buffer pairs. With two passes, pass 0 uses
  // shift 0 and writes the alternates; pass 1 uses shift 8, reads the alternates and writes back
  // to the main pair.
  for (std::uint32_t p = 0; p < passes; ++p) {
    const std::uint32_t shift = 8 * p;
    const bool even = p % 2 == 0;
    CudaSlice<std::int32_t>& keys_in = even ? d_sort_keys : d_sort_keys_alt;
    CudaSlice<std::int32_t>& values_in = even ? d_sort_values : d_sort_values_alt;
    CudaSlice<std::int32_t>& keys_out = even ? d_sort_keys_alt : d_sort_keys;
    CudaSlice<std::int32_t>& values_out = even ? d_sort_values_alt : d_sort_values;
    // The scratch entry is written by every scatter launch, so it is cleared again before each
    // pass.
    NEMBRA_TRY(stream.memset_zeros(d_radix_scratch));
    {
      // Counting comes first because the scatter launch below reads this histogram. It must see
      // the same keys and the same shift as that launch.
      LaunchArgs a = args(Kernel::radix_histogram_chunked);
      a.push_arg(num_nodes).push_arg(blocks).push_buffer(keys_in).push_arg(shift).push_buffer_mut(d_radix_histogram);
      NEMBRA_TRY(a.launch(shape(blocks, kRadixBlock)));
    }
    {
      LaunchArgs a = args(Kernel::radix_prefix_and_scatter);
      a.push_arg(num_nodes).push_arg(blocks).push_buffer(keys_in).push_buffer(values_in).push_arg(shift)
          .push_buffer(d_radix_histogram).push_buffer_mut(d_radix_offsets).push_buffer_mut(keys_out)
          .push_buffer_mut(values_out).push_buffer_mut(d_radix_scratch);
      NEMBRA_TRY(a.launch(shape(blocks, kRadixBlock)));
    }
  }
  // An even pass count ends in the main buffer, an odd one in the alternate: with 3 passes the
  // last is p = 2, which writes the alternate. With no passes the initial values are still in the
  // main buffer.
  CudaSlice<std::int32_t>& final_values = passes % 2 == 0 ? d_sort_values : d_sort_values_alt;
  {
    LaunchArgs a = args(Kernel::gather_sorted);
    a.push_arg(num_nodes).push_buffer(final_values).push_buffer(d_move_targets).push_buffer_mut(d_sorted_targets);
    NEMBRA_TRY(a.launch(shape(node_grid, block_size)));
  }
  // Makes the elapsed time below cover the launched work and not just its submission.
  NEMBRA_TRY(stream.synchronize());
  if (first) {
    // The clock was started by round before it read the gains back, so this time includes that
    // copy and the search for the maximum.
    profile.gpu_sort_time += order_start.elapsed().micros();
    profile.gpu_sort_count += 1;
  }
  // Points at a member of the solver, so it outlives this call, but the next device ordering
  // overwrites its contents.
  return &final_values;
}

// One refinement round: propose moves from the current partition, order them by gain on the host
// or the device, apply them with a single thread, then report whether the phase should go on. Only
// the first phase is timed in detail and subject to the stall rule.
Outcome<RoundEnd> Solver::round(bool first, std::uint64_t round_index, StallRule* stall) {
  const std::uint32_t num_hyperedges = challenge.num_hyperedges;
  const std::uint32_t num_nodes = challenge.num_nodes;
  const std::uint32_t num_parts = challenge.num_parts;
  const std::uint32_t max_part_size = challenge.max_part_size;

  // The round's objects, declared in the order they are made.
  support::Vec<std::int32_t> move_count_init;
  // The proposal counter is uploaded anew with the value 0 each round, so no count carries over
  // from the round before.
  move_count_init.reserve_exact(1);
  move_count_init.push(0);
  CudaSlice<std::int32_t> d_move_count;
  {
    Result<CudaSlice<std::int32_t>> r = stream.memcpy_stod(move_count_init);
    NEMBRA_TRY(r);
    d_move_count = r.take();
  }

  // Proposals.
  Instant kernel_start{};
  if (first) kernel_start = Instant::now();
  {
    // The flags are derived from d_partition, which the previous round's moves may have changed,
    // so they are rebuilt before each set of proposals.
    LaunchArgs a = args(Kernel::precompute_edge_flags);
    a.push_arg(num_hyperedges).push_arg(num_nodes).push_buffer(input(challenge.d_hyperedge_nodes))
        .push_buffer(input(challenge.d_hyperedge_offsets)).push_buffer(d_partition).push_buffer_mut(d_edge_flags_a)
        .push_buffer_mut(d_edge_flags_b);
    NEMBRA_TRY(a.launch(shape(hyperedge_grid, block_size)));
  }
  {
    // Must be the value that sized d_edge_samples, since the kernel is given that buffer along
    // with the cap.
    const std::uint32_t cap = static_cast<std::uint32_t>(edge_flag_cap);
    LaunchArgs a = args(Kernel::compute_refinement_moves);
    a.push_arg(num_nodes).push_arg(num_parts).push_arg(max_part_size).push_buffer(input(challenge.d_node_hyperedges))
        .push_buffer(input(challenge.d_node_offsets)).push_buffer(d_partition).push_buffer(d_part_sizes)
        .push_buffer(d_edge_flags_a).push_buffer(d_edge_flags_b).push_buffer_mut(d_move_targets)
        .push_buffer_mut(d_move_gains).push_buffer_mut(d_move_count).push_arg(cap).push_buffer_mut(d_edge_samples);
    NEMBRA_TRY(a.launch(shape(node_grid, block_size)));
  }
  // The counter and the gains are read by the host next, so the kernels have to be finished.
  NEMBRA_TRY(stream.synchronize());
  if (first) profile.gpu_kernel_time += kernel_start.elapsed().micros();
  std::int32_t proposal_count;
  {
    Result<support::Vec<std::int32_t>> r = stream.memcpy_dtov(d_move_count);
    NEMBRA_TRY(r);
    proposal_count = at(r.value(), 0, sites::kProposalCount.in(first));
  }
  // Leaves before the gains are copied back, as there is nothing to order.
  if (proposal_count == 0) return RoundEnd::NoProposals;

  // Ordering.
  Instant order_start{};
  if (first) order_start = Instant::now();
  support::Vec<std::int32_t> host_move_gains;
  {
    Result<support::Vec<std::int32_t>> r = stream.memcpy_dtov(d_move_gains);
    NEMBRA_TRY(r);
    host_move_gains = r.take();
  }
  // Stays 0 only when there are no gains; otherwise it starts from the first entry, so gains {-2,
  // 5, 3} yield 5.
  std::int32_t max_gain = 0;
  if (host_move_gains.size() != 0) {
    max_gain = host_move_gains[0];
    for (std::uint64_t i = 1; i < host_move_gains.size(); ++i) max_gain = std::max(max_gain, host_move_gains[i]);
  }
  // The largest gain alone decides between host and device ordering, and for the device also the
  // number of passes.
  const OrderingChoice choice = choose_ordering(max_gain);

  support::Vec<std::int32_t> host_move_targets;
  CudaSlice<std::uint32_t> host_nodes_buffer;
  CudaSlice<std::int32_t> host_targets_buffer;
  // Exactly one of the two node pointers is set. They are separate because the host list holds
  // unsigned and the device list signed 32-bit entries.
  const CudaSlice<std::uint32_t>* ordered_nodes_host = nullptr;
  const CudaSlice<std::int32_t>* ordered_nodes_gpu = nullptr;
  const CudaSlice<std::int32_t>* ordered_targets = nullptr;
  std::uint32_t ordered_count = 0;
  if (choice.host) {
    Instant sort_start{};
    if (first) sort_start = Instant::now();
    {
      // Targets are copied back only on this path; the device path gathers them without leaving
      // the device.
      Result<support::Vec<std::int32_t>> r = stream.memcpy_dtov(d_move_targets);
      NEMBRA_TRY(r);
      host_move_targets = r.take();
    }
    host_candidates.clear();
    // Keeps only nodes with a positive gain. Gains {0, 4, -1, 7} give candidates 1 and 3, which
    // the sort below turns into 3, 1.
    for (std::uint64_t i = 0; i < num_nodes; ++i) {
      if (host_move_gains[i] >= 1) host_candidates.push(i);
    }
    // Proposals may exist without one that has a positive gain; the round then ends before
    // anything is uploaded or moved.
    if (host_candidates.empty()) {
      host_move_targets = support::Vec<std::int32_t>();
      return RoundEnd::NoCandidates;
    }
    const support::Vec<std::int32_t>& gains = host_move_gains;
    // Largest gain first, with equal gains in no specified order.
    std::sort(host_candidates.begin(), host_candidates.end(), [&](std::uint64_t a, std::uint64_t b) {
      return at(gains, a, sites::kGainKeyLeft.in(first)) > at(gains, b, sites::kGainKeyRight.in(first));
    });
    host_ordered_nodes.clear();
    for (std::uint64_t i = 0; i < host_candidates.size(); ++i) {
      host_ordered_nodes.push(static_cast<std::uint32_t>(host_candidates[i]));
    }
    host_ordered_targets.clear();
    // Pairs each ordered node with its target: order 3, 1 with targets {2, 0, 2, 5} gives {5, 0}.
    // Both lists must keep the same length, since one count describes them to the kernel.
    for (std::uint64_t i = 0; i < host_candidates.size(); ++i) {
      host_ordered_targets.push(at(host_move_targets, host_candidates[i], sites::kTargetGather.in(first)));
    }
    {
      Result<CudaSlice<std::uint32_t>> r = stream.memcpy_stod(host_ordered_nodes);
      NEMBRA_TRY(r);
      host_nodes_buffer = r.take();
    }
    {
      Result<CudaSlice<std::int32_t>> r = stream.memcpy_stod(host_ordered_targets);
      NEMBRA_TRY(r);
      host_targets_buffer = r.take();
    }
    ordered_count = static_cast<std::uint32_t>(host_candidates.size());
    if (first) {
      profile.cpu_sort_count += 1;
      profile.cpu_sort_time += sort_start.elapsed().micros();
    }
    host_move_targets = support::Vec<std::int32_t>();
    // These point at locals of this round, which stay alive through the launch and the wait that
    // follows it.
    ordered_nodes_host = &host_nodes_buffer;
    ordered_targets = &host_targets_buffer;
  } else {
    Outcome<const CudaSlice<std::int32_t>*> r = gpu_ordering(max_gain, choice.passes, first, order_start);
    NEMBRA_TRY(r);
    // The device path passes every node, including those without a positive gain, so the count is
    // num_nodes and not the number of candidates.
    ordered_count = num_nodes;
    ordered_nodes_gpu = r.value();
    ordered_targets = &d_sorted_targets;
  }

  // Execution.
  CudaSlice<std::int32_t> d_moved_count;
  // A new zeroed counter for each round, so the value read back below belongs to this round alone.
  NEMBRA_TRY(make_zeros(stream, d_moved_count, 1));
  Instant execute_start{};
  if (first) execute_start = Instant::now();
  {
    // Both orderings share this launch; only the node buffer and the count differ. A single thread
    // receives the list, and partition and part sizes are updated together.
    LaunchArgs a = args(Kernel::execute_refinement_moves);
    a.push_arg(ordered_count);
    if (ordered_nodes_host != nullptr) a.push_buffer(*ordered_nodes_host);
    else a.push_buffer(*ordered_nodes_gpu);
    a.push_buffer(*ordered_targets).push_arg(max_part_size).push_buffer_mut(d_partition)
        .push_buffer_mut(d_part_sizes).push_buffer_mut(d_moved_count);
    NEMBRA_TRY(a.launch(shape(1, 1)));
  }
  // Needed before the count is read, and also before the round's own buffers are released on
  // return.
  NEMBRA_TRY(stream.synchronize());
  if (first) profile.execute_time += execute_start.elapsed().micros();
  std::int32_t moved_count;
  {
    Result<support::Vec<std::int32_t>> r = stream.memcpy_dtov(d_moved_count);
    NEMBRA_TRY(r);
    moved_count = at(r.value(), 0, sites::kMovedCount.in(first));
  }

  // Stop test; the round's objects go when this returns, newest first.
  if (moved_count == 0) return RoundEnd::NoMove;
  // The test of first guards the pointer, which is null in the second phase.
  if (first && stall->stalls(moved_count, round_index)) return RoundEnd::Stall;
  return RoundEnd::Continue;
}

// Repeats round until it returns something other than Continue or the limit is reached. The limit
// is tested after the round, so at least one round runs in either phase.
Status Solver::refinement_phase(bool first) {
  if (first) {
    StallRule stall = StallRule::for_instance(challenge.num_hyperedges);
    Instant start = Instant::now();
    profile.refine1_rounds = 0;
    profile.gpu_sort_count = 0;
    profile.cpu_sort_count = 0;
    profile.gpu_kernel_time = profile.gpu_sort_time = profile.cpu_sort_time = profile.execute_time = 0;
    for (std::uint64_t round_index = 0;; ++round_index) {
      // Set before the round runs, so the round that ends the phase is counted: stopping at index
      // 2 reports 3 rounds.
      profile.refine1_rounds = round_index + 1;
      Outcome<RoundEnd> r = round(true, round_index, &stall);
      NEMBRA_TRY(r);
      if (r.value() != RoundEnd::Continue) break;
      // With refinement at 50 the last round has index 49.
      if (round_index + 1 == refinement) break;
    }
    profile.refine1_time = start.elapsed();
    return Done{};
  }
  // Uses the fixed limit instead of the setting, and passes no stall rule; the round index is 0
  // throughout because only that rule reads it.
  for (std::uint32_t round_number = 1;; ++round_number) {
    Outcome<RoundEnd> r = round(false, 0, nullptr);
    NEMBRA_TRY(r);
    if (r.value() != RoundEnd::Continue) break;
    if (round_number == kSecondPhaseRounds) break;
  }
  return Done{};
}

// Runs between the two phases and updates d_partition and d_part_sizes in place, so the second
// phase starts from the balanced state. The launch gets both a lower and an upper bound on the
// part size.
Status Solver::balance() {
  static constexpr std::uint32_t kOne = kMinPartSize;
  Instant start = Instant::now();
  const std::uint32_t num_nodes = challenge.num_nodes;
  const std::uint32_t num_parts = challenge.num_parts;
  const std::uint32_t max_part_size = challenge.max_part_size;
  {
    LaunchArgs a = args(Kernel::balance_final);
    a.push_arg(num_nodes).push_arg(num_parts).push_arg(kOne).push_arg(max_part_size).push_buffer_mut(d_partition)
        .push_buffer_mut(d_part_sizes);
    NEMBRA_TRY(a.launch(shape(1, 1)));
  }
  NEMBRA_TRY(stream.synchronize());
  profile.balance_time = start.elapsed();
  return Done{};
}

// Takes the duration in microseconds and leaves the conversion to milliseconds to append_ms.
void print_ms_line(std::string_view label, const Duration& d) {
  support::Text line(label);
  append_ms(line, d.micros());
  line.append("ms\n");
  support::print(line.view());
}

// Printed only after the final partition was accepted; a call that ends early prints no report.
void print_report(const SolverProfile& p) {
  support::print("=== FULL PROFILING ===\n");
  print_ms_line("load_function:     ", p.load_function_time);
  print_ms_line("alloc_zeros:       ", p.alloc_time);
  print_ms_line("init (cluster+assign): ", p.init_time);
  {
    support::Text line("refine1 (");
    line.append_u64(p.refine1_rounds).append(" rounds): ");
    append_ms(line, p.refine1_time.micros());
    line.append("ms\n");
    support::print(line.view());
  }
  {
    // This line and the three after it break down the first phase only, and their sum need not
    // equal its total, since work such as the counter upload is not timed separately.
    support::Text line("  - GPU kernels:   ");
    append_ms(line, p.gpu_kernel_time);
    line.append("ms\n");
    support::print(line.view());
  }
  {
    support::Text line("  - GPU sort:      ");
    append_ms(line, p.gpu_sort_time);
    line.append("ms (").append_u64(p.gpu_sort_count).append(" times)\n");
    support::print(line.view());
  }
  {
    support::Text line("  - CPU sort:      ");
    append_ms(line, p.cpu_sort_time);
    line.append("ms (").append_u64(p.cpu_sort_count).append(" times)\n");
    support::print(line.view());
  }
  {
    support::Text line("  - execute_moves: ");
    append_ms(line, p.execute_time);
    line.append("ms\n");
    support::print(line.view());
  }
  print_ms_line("balance:           ", p.balance_time);
  print_ms_line("refine2 (24 rounds): ", p.refine2_time);
  print_ms_line("TOTAL:             ", p.total_time);
  support::print(">>> solve_challenge END\n");
}

// Hands a partition over; the vector is released as soon as the call returns.
nembra_abi::ErrorReportBlock* hand_over(const void* context, const nembra_abi::SaveSolutionTable* table,
                                        support::Vec<std::uint32_t>&& partition) {
  // Moves the vector into a local so that its storage is freed on return, whatever the callee
  // answered.
  support::Vec<std::uint32_t> owned = std::move(partition);
  // Lends capacity, pointer and length without giving up ownership: owned still frees the storage,
  // so the pointer is valid only during the call.
  nembra_abi::SolutionRaw solution{owned.capacity(), owned.data(), owned.size()};
  // Null means accepted; anything else is an owned report that the caller passes on.
  return table->call_ref(context, &solution);
}

}  // namespace

// Hands over a simple partition first, then runs setup, initial assignment, first phase, balancing
// and second phase, and finally hands over the refined partition. The solver object holds
// everything acquired on the way, so each return releases it.
nembra_abi::ErrorReportBlock* solve_challenge(const nembra_abi::ChallengeRaw* challenge,
                                              const void* save_solution_context,
                                              const nembra_abi::SaveSolutionTable* save_solution_table,
                                              const nembra_entry::json::Map* hyperparameters,
                                              nembra_abi::ModuleBlock* module, nembra_abi::StreamBlock* stream,
                                              const void* device_properties) {
  // Built before anything else, so that both references are given back even if a later line
  // returns or panics.
  Solver s(module, stream, challenge);
  support::print(">>> solve_challenge START\n");
  s.total_start = Instant::now();

  // Round-robin partition: node i in part i mod num_parts.
  {
    support::Vec<std::uint32_t> partition;
    const std::uint32_t num_nodes = challenge->num_nodes;
    // With no nodes an empty partition is handed over and the part count is never looked at; a
    // part count of 0 is a fault only when there are nodes.
    if (num_nodes != 0) {
      partition.reserve_exact(num_nodes);
      const std::uint32_t num_parts = challenge->num_parts;
      if (num_parts == 0) {
        support::panic(sites::kRemainder, "attempt to calculate the remainder with a divisor of zero");
      }
      // Five nodes and three parts give 0, 1, 2, 0, 1.
      for (std::uint32_t i = 0; i < num_nodes; ++i) partition.push(i % num_parts);
    }
    // Happens before any device work, so the host already has a partition if a later step fails. A
    // refusal ends the call here.
    nembra_abi::ErrorReportBlock* refused = hand_over(save_solution_context, save_solution_table, std::move(partition));
    if (refused != nullptr) return refused;
  }

  std::uint32_t max_threads;
  // Copies the bytes out instead of casting the pointer, so the property block needs no particular
  // type or alignment.
  std::memcpy(&max_threads, static_cast<const unsigned char*>(device_properties) + kMaxThreadsPerBlockOffset,
              sizeof max_threads);
  // Caps the block width at 128: a device limit of 1024 gives 128, a limit of 64 gives 64. A limit
  // of 0 stays 0 and makes setup panic.
  s.block_size = max_threads >= 128 ? 128 : max_threads;

  // Each step runs only if all before it succeeded, so st keeps the first failure and the later
  // steps are skipped.
  Status st = s.setup(hyperparameters);
  if (st.ok()) st = s.initial_assignment();
  if (st.ok()) st = s.refinement_phase(true);
  if (st.ok()) st = s.balance();
  Instant refine2_start{};
  if (st.ok()) {
    refine2_start = Instant::now();
    st = s.refinement_phase(false);
  }
  // The report passes to the caller, while the solver's buffers and references are released by the
  // return.
  if (st.is_err()) return st.error().report;
  s.profile.refine2_time = refine2_start.elapsed();

  // Final read-back and hand-over; the host copy is the newest object and goes first.
  Result<support::Vec<std::int32_t>> host_copy = s.stream.memcpy_dtov(s.d_partition);
  if (host_copy.is_err()) return make_driver_error_report(host_copy.error());
  {
    const support::Vec<std::int32_t>& copy = host_copy.value();
    support::Vec<std::uint32_t> partition;
    if (copy.size() != 0) {
      partition.reserve_exact(copy.size());
      // Entries are 32 bits wide on both sides, so the bytes are copied unchanged from signed to
      // unsigned.
      std::memcpy(partition.data(), copy.data(), copy.size() * sizeof(std::uint32_t));
      // Reserving leaves the length at 0; it is set only now that the bytes are in place.
      partition.assume_init_len(copy.size());
    }
    nembra_abi::ErrorReportBlock* refused = hand_over(save_solution_context, save_solution_table, std::move(partition));
    if (refused != nullptr) return refused;
  }
  // Taken after the hand-over, so the total includes the time spent in both save calls.
  s.profile.total_time = s.total_start.elapsed();
  print_report(s.profile);
  return nullptr;
}

}  // namespace nembra_algorithms::hypergraph::corvale_opt_v2
