// The library's two exports. entry_point parses the optional hyperparameter text into an ordered
// map, calls the solver inside the fault barrier and returns its status; help prints the help text.
// Both are metered functions, so their return flushes the calling thread's metering.
#include "nembra_abi/entry.h"

#include "fault_sites.h"
#include "nembra_algorithms/hypergraph/corvale_opt_v2.h"
#include "nembra_algorithms/shared_handles.h"
#include "nembra_entry/error_report.h"
#include "nembra_entry/hyperparameters.h"
#include "support/fault.h"
#include "support/heap.h"
#include "support/metering.h"
#include "support/text.h"

namespace nembra_entry {
namespace {

using nembra_algorithms::ModuleRef;
using nembra_algorithms::StreamRef;
namespace solver = nembra_algorithms::hypergraph::corvale_opt_v2;

constexpr std::string_view kUnwrapFailed = "called `Result::unwrap()` on an `Err` value";

// The host's hyperparameter text block, owned from the call on; released with its capacity.
class TextBlock {
 public:
  TextBlock(const char* p, std::uint64_t cap) : ptr_(p), cap_(cap) {}
  TextBlock(const TextBlock&) = delete;
  TextBlock& operator=(const TextBlock&) = delete;
  ~TextBlock() { reset(); }
  void reset() {
    if (cap_ != 0) support::heap_release(const_cast<char*>(ptr_), cap_, 1);
    cap_ = 0;
  }

 private:
  const char* ptr_;
  std::uint64_t cap_;
};

// What the reader still holds when a failed parse unwinds: its error record first, then the
// scratch buffer.
class ReaderGuard {
 public:
  explicit ReaderGuard(json::Reader& r) : r_(r) {}
  ReaderGuard(const ReaderGuard&) = delete;
  ReaderGuard& operator=(const ReaderGuard&) = delete;
  ~ReaderGuard() {
    r_.error().message = support::Text();
    json::release_scratch(r_.scratch());
  }

 private:
  json::Reader& r_;
};

nembra_abi::ErrorReportBlock* run_call(const nembra_abi::ChallengeRaw* challenge, const void* save_context,
                                       const nembra_abi::SaveSolutionTable* save_table,
                                       const nembra_abi::HyperparametersRaw* hyperparameters,
                                       nembra_abi::ModuleBlock* module, nembra_abi::StreamBlock* stream,
                                       const void* device_properties) {
  // On a parse failure the references go back module first, then stream.
  StreamRef stream_ref(stream);
  ModuleRef module_ref(module);
  json::Map map;
  bool present = false;
  const std::uint64_t capacity = hyperparameters->capacity;
  if (capacity != nembra_abi::kHyperparametersAbsent) {
    const char* text = hyperparameters->text;
    const std::uint64_t len = hyperparameters->len;
    TextBlock block(text, capacity);
    json::Reader reader(std::string_view(text, len));
    ReaderGuard reader_guard(reader);
    json::Map parsed;
    if (!parse_hyperparameters(reader, parsed)) {
      support::Text message;
      message.append(kUnwrapFailed).append(": ");
      reader.error().append_debug(message);
      // Unwinding releases the partial map, the scratch buffer, the text block, then the references.
      support::panic(sites::kParse, std::move(message));
    }
    map = std::move(parsed);
    present = true;
    json::release_scratch(reader.scratch());
    block.reset();
  }
  return solver::solve_challenge(challenge, save_context, save_table, present ? &map : nullptr, module_ref.take(),
                                 stream_ref.take(), device_properties);
}

}  // namespace
}  // namespace nembra_entry

extern "C" {

NEMBRA_EXPORT nembra_abi::ErrorReportBlock* entry_point(const nembra_abi::ChallengeRaw* challenge,
                                                        const void* save_solution_context,
                                                        const nembra_abi::SaveSolutionTable* save_solution_table,
                                                        const nembra_abi::HyperparametersRaw* hyperparameters,
                                                        nembra_abi::ModuleBlock* module,
                                                        nembra_abi::StreamBlock* stream,
                                                        const void* device_properties) {
  try {
    return nembra_entry::run_call(challenge, save_solution_context, save_solution_table, hyperparameters, module,
                                  stream, device_properties);
  } catch (support::Fault& fault) {
    support::FaultPayload* payload = support::take_fault(fault);
    nembra_abi::ErrorReportBlock* report = nembra_entry::make_panic_report();
    support::release_fault_payload(payload);
    return report;
  } catch (...) {
    support::abort_foreign_exception();
  }
}

NEMBRA_EXPORT void help() noexcept {
  try {
    nembra_algorithms::hypergraph::corvale_opt_v2::help();
  } catch (...) {
    // A fault cannot leave help.
    support::abort_cannot_unwind();
  }
}
}
