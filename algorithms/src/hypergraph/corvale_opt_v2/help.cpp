// The solver's help text: what it does and the hyperparameters it takes.
#include "nembra_algorithms/hypergraph/corvale_opt_v2.h"
#include "support/print.h"

namespace nembra_algorithms::hypergraph::corvale_opt_v2 {

// Prints fixed text, one call per line, each line bringing its own newline. The two setting names
// are the keys that setup in mod.cpp looks up in the hyperparameter map, so renaming a key means
// changing both places.
void help() {
  support::print("Hypergraph Partitioning Algorithm\n");
  support::print("Adaptive clustering with GPU-accelerated refinement\n");
  support::print("\n");
  support::print("Hyperparameters:\n");
  support::print("  refinement - Number of refinement rounds (default: 500, range: 50-5000)\n");
  support::print("  edge_flag_cap - Max sampled edges per node (default: 256, range: 1-2048)\n");
  support::print("\n");
  support::print("Usage:\n");
  support::print("  Set the 'refinement' parameter in your benchmarker config\n");
  support::print("  to balance between solution quality and runtime.\n");
}

}  // namespace nembra_algorithms::hypergraph::corvale_opt_v2
