#include "nembra_algorithms/hypergraph/corvale_opt_v2.h"
#include "nembra_algorithms/shared_handles.h"
#include "support/fault.h"
#include "support/print.h"
#include "support/vec.h"

namespace nembra_algorithms::hypergraph::corvale_opt_v2 {
namespace {
constexpr support::Location kRemainderSite{"algorithms/src/hypergraph/corvale_opt_v2/mod", 120, 24};
}  // namespace

nembra_abi::ErrorReportBlock* solve_challenge(const nembra_abi::ChallengeRaw* challenge,
                                              const void* save_solution_context,
                                              const nembra_abi::SaveSolutionTable* save_solution_table,
                                              const nembra_entry::json::Map* hyperparameters,
                                              nembra_abi::ModuleBlock* module, nembra_abi::StreamBlock* stream,
                                              const void* device_properties) {
  // Declared module first, so the stream is given back first.
  ModuleRef module_ref(module);
  StreamRef stream_ref(stream);

  support::print(">>> solve_challenge START\n");

  // Round-robin partition: node i in part i mod num_parts.
  {
    support::Vec<std::uint32_t> partition;
    std::uint32_t num_nodes = challenge->num_nodes;
    if (num_nodes != 0) {
      partition.reserve_exact(num_nodes);
      std::uint32_t num_parts = challenge->num_parts;
      if (num_parts == 0) support::panic(kRemainderSite, "attempt to calculate the remainder with a divisor of zero");
      for (std::uint32_t i = 0; i < num_nodes; ++i) partition.push(i % num_parts);
    }
    nembra_abi::SolutionRaw solution{partition.capacity(), partition.data(), partition.size()};
    nembra_abi::ErrorReportBlock* refused = save_solution_table->call_ref(save_solution_context, &solution);
    if (refused != nullptr) return refused;
  }

  // TODO: the full solver: kernel look-ups and device buffers, the two settings lines, adaptive
  // clustering and greedy assignment, refinement rounds with the stall rule, balancing, the second
  // refinement phase, the final hand-over and the profiling report.
  (void)hyperparameters;
  (void)device_properties;

  support::print(">>> solve_challenge END\n");
  return nullptr;
}

}  // namespace nembra_algorithms::hypergraph::corvale_opt_v2
