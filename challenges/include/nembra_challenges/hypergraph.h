// The hypergraph-partitioning challenge: the instance record, its generation on the GPU from a
// seed and a Track, the Solution record, and the judge of a partition (validation and
// connectivity metric). Kernels are looked up by name in the caller's module.
#pragma once
#include <cstddef>
#include <cstdint>

#include "nembra_abi/device.h"
#include "nembra_abi/entry.h"
#include "nembra_challenges/error_report.h"
#include "stravel/driver/safe/core.h"
#include "support/vec.h"

namespace nembra_challenges::hypergraph {

using stravel::driver::safe::CudaSlice;
using stravel::driver::safe::ModuleRef;
using stravel::driver::safe::StreamRef;

// Size settings of one instance; generation reads only the first member.
struct Track {
  std::uint32_t num_hyperedges;
};

// A partition: entry i is the part of node i. Layout shared with the host (capacity, address,
// length); the element block belongs to the record.
class Solution {
 public:
  Solution() noexcept = default;
  explicit Solution(support::Vec<std::uint32_t>&& partition) noexcept {
    capacity_ = partition.capacity();
    len_ = partition.size();
    data_ = partition.release_block();
  }
  Solution(Solution&& o) noexcept : capacity_(o.capacity_), data_(o.data_), len_(o.len_) {
    o.capacity_ = o.len_ = 0;
    o.data_ = nullptr;
  }
  Solution(const Solution&) = delete;
  Solution& operator=(const Solution&) = delete;
  ~Solution() {
    if (capacity_ != 0) support::heap_release(data_, capacity_ * sizeof(std::uint32_t), alignof(std::uint32_t));
  }

  // A record someone else built (e.g. the one save_solution receives), read in place.
  static const Solution& view(const nembra_abi::SolutionRaw& raw) { return *reinterpret_cast<const Solution*>(&raw); }

  std::uint64_t size() const { return len_; }
  std::uint64_t capacity() const { return capacity_; }
  const std::uint32_t* data() const { return data_; }
  std::uint32_t operator[](std::uint64_t i) const { return data_[i]; }

 private:
  std::uint64_t capacity_ = 0;
  std::uint32_t* data_ = nullptr;
  std::uint64_t len_ = 0;
};
static_assert(sizeof(Solution) == sizeof(nembra_abi::SolutionRaw));

// The named text forms: what a reader of each form names as its expected input. Each writes its
// text once to the sink and returns the sink's result.
int expecting_track(nembra_abi::TextSink* sink);
int expecting_solution(nembra_abi::TextSink* sink);
int expecting_solution_data(nembra_abi::TextSink* sink);
int expecting_solution_data_field(nembra_abi::TextSink* sink);

inline constexpr std::uint32_t kNumParts = 64;
inline constexpr std::size_t kNumGenerationParams = 20;

// Host-side values of generation.
std::uint32_t gen_grid(std::uint32_t num_hyperedges);
std::uint32_t bipartition_words(std::uint32_t num_hyperedges, std::uint32_t level);
std::uint32_t max_part_size(std::uint32_t num_nodes, std::uint32_t num_parts);
// The seven draws of the seed's ChaCha12 stream made into the 20 generation parameters.
support::Vec<float> generation_params(const std::uint8_t (&seed)[32]);
// The same from seven given draws.
support::Vec<float> generation_params_from_draws(const std::uint32_t (&draws)[7]);

// One instance; layout shared with the host byte for byte.
struct Challenge {
  CudaSlice<std::uint32_t> d_hyperedge_sizes;
  CudaSlice<std::uint32_t> d_hyperedge_offsets;
  CudaSlice<std::uint32_t> d_hyperedge_nodes;
  CudaSlice<std::uint32_t> d_node_degrees;
  CudaSlice<std::uint32_t> d_node_offsets;
  CudaSlice<std::uint32_t> d_node_hyperedges;
  std::uint8_t seed[32];
  std::uint32_t num_hyperedges;
  std::uint32_t num_nodes;
  std::uint32_t num_parts;
  std::uint32_t max_part_size;
  std::uint32_t num_pins;
  std::uint32_t baseline_connectivity_metric;

  // Builds an instance on the GPU. Takes over one reference each of the module and the stream.
  static Outcome<Challenge> generate_instance(const std::uint8_t (&seed)[32], const Track& track, ModuleRef module,
                                              StreamRef stream);

  // The connectivity metric of a valid partition, or the rule it breaks. Takes over one reference
  // each of the module and the stream.
  Outcome<std::uint32_t> evaluate_connectivity_metric(const Solution& solution, ModuleRef module,
                                                      StreamRef stream) const;

  // A record someone else built (e.g. the host's, as entry_point receives it), read in place.
  static const Challenge& view(const nembra_abi::ChallengeRaw& raw) {
    return *reinterpret_cast<const Challenge*>(&raw);
  }
};
static_assert(sizeof(Challenge) == sizeof(nembra_abi::ChallengeRaw));
static_assert(offsetof(Challenge, d_hyperedge_offsets) == offsetof(nembra_abi::ChallengeRaw, d_hyperedge_offsets));
static_assert(offsetof(Challenge, d_node_offsets) == 224);
static_assert(offsetof(Challenge, seed) == offsetof(nembra_abi::ChallengeRaw, seed));
static_assert(offsetof(Challenge, num_nodes) == 372);
static_assert(offsetof(Challenge, baseline_connectivity_metric) ==
              offsetof(nembra_abi::ChallengeRaw, baseline_connectivity_metric));

}  // namespace nembra_challenges::hypergraph
