// Conventions shared only by the solver's kernels: what a hyperedge's cluster value and flag words
// mean, the gain scale, how an entry that is no move is marked, and the radix keys.
//
// Cluster values. hyperedge_clustering gives every hyperedge a cluster in [0, clusters), spread
// by a hash of its index; compute_node_preferences lets every node vote for the clusters of its
// hyperedges, a hyperedge's vote weighing more the more members it has, so the members of large
// hyperedges tend to share a cluster. A node's preferred part is its cluster modulo num_parts.
//
// Flag words. For every hyperedge, word A has bit part_bit(p) set when some member lies in part p,
// word B has it set when at least two members lie in part p. With at most 64 parts this is exact:
// a node of part p is its hyperedge's only member in p exactly when A has p's bit and B has not.
// Above 64 parts the bits alias (p modulo 64) and the gains become estimates.
//
// Gain scale. A proposal's gain is twice the reduction of the connectivity metric (sum over
// hyperedges of their distinct parts minus one) that moving the node alone, from the current
// partition, would give, and 1 for a move that leaves the metric as it is (encode_gain). So the
// ordering by gain puts every move that reduces the metric before the neutral ones, and a phase
// goes on while neutral moves are still proposed: they free room in crowded parts and let
// boundaries drift out of a local optimum, which reducing moves alone cannot leave.
//
// No move. A node with no move to propose has target kNoMove and gain 0;
// execute_refinement_moves skips such entries. Neutral moves are proposed only towards parts no
// larger than the node's own, and only for some of the nodes that have one.
//
// Radix keys. invert_keys maps a gain g to max_gain - g, so ascending keys are descending gains,
// capped at the largest key the pass count for max_gain can sort (radix_key_cap).
#pragma once
#include <cstdint>

namespace nembra_kernels::solver {

inline constexpr std::uint32_t kNoMove = 0xFFFFFFFFu;

// Bit of part p in a flag word.
inline constexpr std::uint64_t part_bit(std::uint32_t p) { return std::uint64_t(1) << (p & 63u); }

// Weight of one hyperedge's vote in compute_node_preferences: 0 for hyperedges of fewer than two
// members (they tie nothing together), else size - 1, so that the members of a large hyperedge,
// which its members share most widely, tend to land in one part.
inline constexpr std::uint32_t cluster_vote_weight(std::uint32_t size) {
  return size < 2 ? 0u : size - 1;
}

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
