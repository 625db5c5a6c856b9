// The hypergraph partitioning solver.
#pragma once
#include "nembra_abi/device.h"
#include "nembra_abi/entry.h"
#include "nembra_entry/json.h"

namespace nembra_algorithms::hypergraph::corvale_opt_v2 {

// One solving call: the round-robin hand-over, adaptive clustering and greedy assignment, two
// refinement phases around a balancing launch, the final hand-over and the profiling report.
// challenge, save_solution and device_properties are borrowed; hyperparameters
// is null when the call has none; module and stream each hand over one counted reference, given
// back (stream first) on every way out, faults included. Returns null for success, else an owned
// ErrorReport (the one save_solution answered is passed on unchanged).
nembra_abi::ErrorReportBlock* solve_challenge(const nembra_abi::ChallengeRaw* challenge,
                                              const void* save_solution_context,
                                              const nembra_abi::SaveSolutionTable* save_solution_table,
                                              const nembra_entry::json::Map* hyperparameters,
                                              nembra_abi::ModuleBlock* module, nembra_abi::StreamBlock* stream,
                                              const void* device_properties);

// Prints the help text (ten lines, one print each).
void help();

}  // namespace nembra_algorithms::hypergraph::corvale_opt_v2
