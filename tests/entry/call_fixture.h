// One entry_point call's objects as a host builds them: a challenge record, shared module and
// stream blocks (the host keeps one reference of each), a save_solution callable that keeps what it
// receives (or refuses), device properties and the hyperparameter record.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nembra_abi/entry.h"
#include "nembra_abi/heap.h"

namespace nembra_test {

struct SaveStore {
  std::vector<std::vector<std::uint32_t>> partitions;
  std::vector<std::uint64_t> capacities;
  nembra_abi::ErrorReportBlock* answer = nullptr;  // what every call returns
  bool throw_foreign = false;                      // throw an exception of the test's own kind
};

inline nembra_abi::ErrorReportBlock* save_call(const void* context, const nembra_abi::SolutionRaw* s) {
  auto* store = static_cast<SaveStore*>(const_cast<void*>(context));
  if (store->throw_foreign) throw 42;
  store->partitions.emplace_back(s->partition, s->partition + s->len);
  store->capacities.push_back(s->capacity);
  return store->answer;
}

inline void never_called(void*) { __builtin_trap(); }

inline const nembra_abi::SaveSolutionTable kSaveTable{never_called, sizeof(SaveStore), alignof(SaveStore),
                                                      nullptr, nullptr, save_call};

struct CallFixture {
  nembra_abi::ChallengeRaw challenge{};
  nembra_abi::ModuleBlock module{};
  nembra_abi::StreamBlock stream{};
  SaveStore store;
  alignas(8) unsigned char device_properties[1032] = {};
  nembra_abi::HyperparametersRaw hyperparameters{nembra_abi::kHyperparametersAbsent, nullptr, 0};

  CallFixture(std::uint32_t nodes = 5, std::uint32_t parts = 2) {
    challenge.num_nodes = nodes;
    challenge.num_parts = parts;
    module.strong = 2;
    module.weak = 1;
    stream.strong = 2;
    stream.weak = 1;
    std::int32_t threads = 1024;
    std::memcpy(device_properties + 320, &threads, 4);
  }

  // The text goes into a host-heap block of the given capacity (at least its length).
  void set_text(const std::string& text, std::uint64_t capacity) {
    char* block = capacity == 0 ? nullptr : static_cast<char*>(nembra_host_alloc(capacity, 1));
    if (!text.empty()) std::memcpy(block, text.data(), text.size());
    hyperparameters = nembra_abi::HyperparametersRaw{capacity, block, text.size()};
  }
  void set_text(const std::string& text) { set_text(text, text.size()); }

  nembra_abi::ErrorReportBlock* call(nembra_entry_point_fn entry) {
    return entry(&challenge, &store, &kSaveTable, &hyperparameters, &module, &stream, device_properties);
  }

  bool references_given_back() const { return module.strong.load() == 1 && stream.strong.load() == 1; }
};

// Display form of an error through its view routine.
inline std::string display_of(nembra_abi::ErrorReportBlock* report) {
  struct Sink {
    nembra_abi::TextSink base;
    std::string text;
  } sink{{[](nembra_abi::TextSink* self, const char* p, std::size_t n) {
           reinterpret_cast<Sink*>(self)->text.append(p, n);
           return 0;
         }},
         {}};
  nembra_abi::ErrorRef e = report->table->view(report);
  e.table->display(e.object, &sink.base);
  return sink.text;
}

inline std::string fault_report(const std::string& at, const std::string& message) {
  return "\nthread '<unnamed>' panicked at " + at + ":\n" + message + "\n";
}

inline const std::string kHelpText =
    "Hypergraph Partitioning Algorithm\n"
    "Adaptive clustering with GPU-accelerated refinement\n"
    "\n"
    "Hyperparameters:\n"
    "  refinement - Number of refinement rounds (default: 500, range: 50-5000)\n"
    "  edge_flag_cap - Max sampled edges per node (default: 256, range: 1-2048)\n"
    "\n"
    "Usage:\n"
    "  Set the 'refinement' parameter in your benchmarker config\n"
    "  to balance between solution quality and runtime.\n";

}  // namespace nembra_test
