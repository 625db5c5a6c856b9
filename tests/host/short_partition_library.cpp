// A stand-in for the system library, loaded by the host CLI test: its entry_point hands over the
// round-robin partition and then one entry short, succeeds, and gives back its two references.
#include <atomic>
#include <cstdint>
#include <vector>

#include "nembra_abi/device.h"
#include "nembra_abi/entry.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT std::int64_t __fuel_remaining = 10000;
EXPORT std::uint64_t __runtime_signature = 0;
EXPORT std::int64_t __curr_memory_usage = 0;
EXPORT std::int64_t __total_memory_usage = 0;
EXPORT std::int64_t __max_memory_usage = 0;

EXPORT void help(void) {}

EXPORT nembra_abi::ErrorReportBlock* entry_point(const nembra_abi::ChallengeRaw* challenge, const void* context,
                                                 const nembra_abi::SaveSolutionTable* table,
                                                 const nembra_abi::HyperparametersRaw*,
                                                 nembra_abi::ModuleBlock* module, nembra_abi::StreamBlock* stream,
                                                 const void*) {
  std::vector<std::uint32_t> p(challenge->num_nodes);
  for (std::uint32_t v = 0; v < challenge->num_nodes; ++v) p[v] = v % challenge->num_parts;
  nembra_abi::SolutionRaw full{p.size(), p.data(), p.size()};
  nembra_abi::ErrorReportBlock* e = table->call_ref(context, &full);
  if (e == nullptr) {
    nembra_abi::SolutionRaw shorter{p.size(), p.data(), p.size() - 1};
    e = table->call_ref(context, &shorter);
  }
  // The host keeps its own references, so these are never the last.
  module->strong.fetch_sub(1);
  stream->strong.fetch_sub(1);
  return e;
}
