// Conventions shared only by the solver's kernels: what a hyperedge's cluster value and flag words
// mean, the gain scale, the proposal kernel's own state, how an entry that is no move is marked,
// how refused moves pair into swaps, and the radix keys.
//
// Cluster values. hyperedge_clustering gives every hyperedge its coarsening rating weight
// (hyperedge_rating); compute_node_preferences partitions the whole hypergraph with the multilevel
// partitioner, rating node pairs by these weights, and hands every node its part as its preferred
// part. The partition keeps every part within initial_part_limit, the instance generator's rule
// for max_part_size, which that kernel does not receive; execute_node_assignments holds the real
// limit.
//
// Flag words. For every hyperedge, word A has bit part_bit(p) set when some member lies in part p,
// word B has it set when at least two members lie in part p. With at most 64 parts this is exact:
// a node of part p is its hyperedge's only member in p exactly when A has p's bit and B has not.
// Above 64 parts the bits alias (p modulo 64) and the gains become estimates.
//
// Gain scale. A proposal's gain is twice the reduction of the connectivity metric (sum over
// hyperedges of their distinct parts minus one) that moving the node alone, from the current
// partition, would give, and 1 for a move that leaves the metric as it is (encode_gain). So the
// ordering by gain puts every move that reduces the metric before the neutral ones. Neutral moves
// free room in crowded parts and let boundaries drift out of a local optimum; their number is
// bounded (Proposal state), so a phase does not drift on after it has stopped improving.
//
// Swaps. execute_refinement_moves pairs a move refused because its target is full with a later
// move the other way between the same two parts that is refused for the same reason, and tries
// the moves still refused once more after the list.
//
// Proposal state. Entry v of the proposal kernel's working space (zero-filled when the solve
// starts and written by nothing else) holds, for node v, the number of rounds the
// node has seen (high 32 bits) and of neutral moves proposed for it (low 32 bits). Each node gets
// at most kNeutralMoveBudget neutral proposals per solve, so a phase whose improving moves have run
// out soon proposes nothing and ends. Moves go only to higher parts in even rounds and only to
// lower parts in odd ones: the moves of one round are applied on gains computed before any of
// them, and two nodes that would each gain by joining the other's part would otherwise trade
// places round after round.
//
// No move. A node with no move to propose has target kNoMove and gain 0;
// execute_refinement_moves skips such entries. Neutral moves are proposed only towards parts no
// larger than the node's own, and only for some of the nodes that have one.
//
// Radix keys. invert_keys maps a gain g to max_gain - g, so ascending keys are descending gains,
// capped at the largest key the pass count for max_gain can sort (radix_key_cap).
#pragma once
#include <cmath>
#include <cstdint>

namespace nembra_kernels::solver {

inline constexpr std::uint32_t kNoMove = 0xFFFFFFFFu;

// One neutral proposal per node: the partition handed to the rounds is already refined, so the
// rounds gain little (a tenth of a percent at 10,000 hyperedges between one and three proposals)
// and each further proposal adds rounds, about half of a phase.
inline constexpr std::uint64_t kNeutralMoveBudget = 1;

// The parts of a node's proposal state, and the state after one more round.
inline constexpr std::uint64_t neutral_moves_of(std::uint64_t state) { return state & 0xFFFFFFFFu; }
inline constexpr bool moves_upwards(std::uint64_t state) { return ((state >> 32) & 1) == 0; }
inline constexpr std::uint64_t next_round_state(std::uint64_t state, bool neutral_proposed) {
  return state + (std::uint64_t(1) << 32) + (neutral_proposed ? 1 : 0);
}

// Bit of part p in a flag word.
inline constexpr std::uint64_t part_bit(std::uint32_t p) { return std::uint64_t(1) << (p & 63u); }

// Hyperedges above this size are not rated: they tie their members together only weakly, and
// rating them would cost a scan quadratic in their size.
inline constexpr std::uint32_t kMaxRatedEdgeSize = 1000;

// The coarsening rating weight of a hyperedge of the given size and weight: weight * 2^16 /
// (size - 1), at least 1 and capped at 2^31 - 1; 0 below two members or above kMaxRatedEdgeSize.
inline constexpr std::uint32_t hyperedge_rating(std::uint32_t size, std::uint32_t weight = 1) {
  if (size < 2 || size > kMaxRatedEdgeSize) return 0;
  const std::uint64_t r = (std::uint64_t(weight) << 16) / (size - 1);
  return static_cast<std::uint32_t>(r < 1 ? 1 : r > 0x7FFFFFFF ? 0x7FFFFFFF : r);
}

// The part-size limit of the initial partition: ceil(num_nodes / num_parts * 1.03) in 32-bit
// floats, the instance generator's max_part_size (0 parts give 0).
inline std::uint32_t initial_part_limit(std::uint32_t num_nodes, std::uint32_t num_parts) {
  if (num_parts == 0) return 0;
  const float scaled = static_cast<float>(num_nodes) / static_cast<float>(num_parts) * 1.03f;
  const float up = std::ceil(scaled);
  if (!(up > 0.0f)) return 0;
  if (up >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(up);
}

// Seed of the partitioner's pseudo-random choices (visit orders, bisection starts).
inline constexpr std::uint64_t kPartitionSeed = 0x6e656d6272613132ull;

// The gain of a proposal that reduces the metric by reduction (0 for a neutral move).
inline constexpr std::int64_t encode_gain(std::int64_t reduction) { return reduction <= 0 ? 1 : 2 * reduction; }

// The metric reduction of a proposal of the given gain (0 for a neutral move or none).
inline constexpr std::int64_t metric_reduction(std::int32_t gain) { return gain / 2; }

// Number of 8-bit radix passes needed for keys up to max_gain (1 for max_gain <= 255, every
// negative value included; 2 up to 65535; else 3).
inline constexpr std::uint32_t radix_pass_count(std::int32_t max_gain) {
  return max_gain <= 255 ? 1u : max_gain <= 65535 ? 2u : 3u;
}

inline constexpr std::uint32_t radix_key_cap(std::int32_t max_gain) {
  return radix_pass_count(max_gain) == 3 ? 0xFFFFFFu : radix_pass_count(max_gain) == 2 ? 0xFFFFu : 0xFFu;
}

// The sort key of a gain: max_gain - gain, clamped into [0, radix_key_cap(max_gain)].
inline constexpr std::uint32_t radix_key(std::int32_t gain, std::int32_t max_gain) {
  const std::int64_t d = std::int64_t(max_gain) - gain;
  const std::int64_t cap = radix_key_cap(max_gain);
  return static_cast<std::uint32_t>(d < 0 ? 0 : d > cap ? cap : d);
}

// Entries covered by one row of the radix histogram: 256, or more when fewer rows than
// ceil(num_entries / 256) were given, so that the rows always cover every entry.
inline constexpr std::uint64_t radix_row_span(std::uint64_t num_entries, std::uint64_t rows) {
  if (rows == 0) return 0;
  const std::uint64_t even = (num_entries + rows - 1) / rows;
  return even > 256 ? even : 256;
}

}  // namespace nembra_kernels::solver
