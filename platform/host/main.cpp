// nembra-host: the stand-in benchmarking host. It defines the heap entry points (host_heap), loads
// the library, sets the fuel budget, generates an instance from a seed and a track (or reads it
// from a file), calls help or entry_point, judges the partitions handed to save_solution and
// prints the figures and the library's counters. `nembra-host --help` lists the options.
#include <dlfcn.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "device.h"
#include "hgr_reader.h"
#include "host/heap.h"
#include "instance.h"
#include "nembra_abi/cuda_device_prop.h"
#include "nembra_abi/device.h"
#include "nembra_abi/entry.h"
#include "output_file.h"
#include "settings.h"
#include "support/fault.h"

#ifndef NEMBRA_DEFAULT_LIB
// A name without a slash makes dlopen search the system's library path, so a library in the
// current directory needs a path such as ./ in front of it.
#define NEMBRA_DEFAULT_LIB "libnembra.so"
#endif
#ifndef NEMBRA_DEFAULT_KERNELS
#define NEMBRA_DEFAULT_KERNELS "libnembra_kernels.so"
#endif

namespace {

constexpr int kExitUsage = 2;
constexpr std::int64_t kDefaultFuel = 1000000000000000;  // 10^15
constexpr std::uint32_t kDefaultHyperedges = 1000;

using nembra_challenges::hypergraph::Track;

struct Options {
  std::string lib = NEMBRA_DEFAULT_LIB;
  std::string kernels = NEMBRA_DEFAULT_KERNELS;
  std::int64_t fuel = kDefaultFuel;
  bool memory_tracking = false;
  std::uint64_t device_memory_limit = 0;
  bool help_text = false;
  bool has_hyperparameters = false;
  std::string hyperparameters;
  Track track{kDefaultHyperedges};
  std::uint8_t seed[32] = {};
  bool track_or_seed_given = false;
  std::string read_hgr;              // the instance's file, when not generated
  nembra_host::HgrHypergraph graph;  // what it holds
  bool json = false;
  std::string write_hgr;
  std::string write_partition;
};

[[noreturn]] void bad_usage(const std::string& what);

// One command-line option: its name, the name of its value (none for a switch), its help text
// (continuation lines after '\n') and what it does to the options.
struct OptionEntry {
  const char* name;
  const char* value;
  const char* help;
  void (*apply)(Options& o, const char* value);
};

void usage(std::FILE* out);

// An optional minus sign, then decimal digits; from -2^63 to 2^63 - 1.
bool parse_i64(const char* s, std::int64_t& out) {
  const bool negative = *s == '-';
  std::uint64_t magnitude;
  if (!cpu_driver::settings::parse_whole(s + (negative ? 1 : 0), 0, negative ? std::uint64_t{1} << 63 : INT64_MAX,
                                         magnitude))
    return false;
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

void set_hyperparameters(Options& o, const char* option, std::string text) {
  if (o.has_hyperparameters) bad_usage(std::string("the hyperparameter text is given twice: ") + option);
  o.has_hyperparameters = true;
  o.hyperparameters = std::move(text);
}

const OptionEntry kOptions[] = {
    {"--lib", "PATH", "library to load (default: " NEMBRA_DEFAULT_LIB ")",
     [](Options& o, const char* v) { o.lib = v; }},
    {"--kernels", "PATH", "kernel library the module names (default: " NEMBRA_DEFAULT_KERNELS ")",
     [](Options& o, const char* v) { o.kernels = v; }},
    {"--fuel", "N",
     "fuel budget stored before the call, a decimal number with an\noptional minus sign (default: 1000000000000000)",
     [](Options& o, const char* v) {
       if (!parse_i64(v, o.fuel))
         bad_usage(std::string("invalid value for --fuel (a decimal number from -9223372036854775808 to "
                               "9223372036854775807): ") +
                   v);
     }},
    {"--device-memory-limit", "BYTES",
     "turn on the context's device-memory tracking with this limit\nbefore the call (0: tracking without a limit)",
     [](Options& o, const char* v) {
       if (!cpu_driver::settings::parse_whole(v, 0, UINT64_MAX, o.device_memory_limit))
         bad_usage(std::string("invalid value for --device-memory-limit (a decimal byte count): ") + v);
       o.memory_tracking = true;
     }},
    {"--help-text", nullptr, "call help instead of entry_point", [](Options& o, const char*) { o.help_text = true; }},
    {"--hyperparameters", "JSON", "hyperparameter text (default: none)",
     [](Options& o, const char* v) { set_hyperparameters(o, "--hyperparameters", v); }},
    {"--hyperparameters-file", "FILE", "hyperparameter text: the file's bytes, as they are",
     [](Options& o, const char* v) {
       std::string text, error;
       if (!nembra_host::read_file_bytes(v, text, error)) {
         std::fprintf(stderr, "nembra-host: --hyperparameters-file: %s\n", error.c_str());
         std::exit(kExitUsage);
       }
       set_hyperparameters(o, "--hyperparameters-file", std::move(text));
     }},
    {"--track", "TEXT", "instance size, key=value,... (default: num_hyperedges=1000)",
     [](Options& o, const char* v) {
       std::string error;
       if (!nembra_host::parse_track(v, o.track, error)) bad_usage(error);
       o.track_or_seed_given = true;
     }},
    {"--seed", "SEED", "64 hex digits, or a decimal number (default: 0)",
     [](Options& o, const char* v) {
       std::string error;
       if (!nembra_host::parse_seed(v, o.seed, error)) bad_usage(error);
       o.track_or_seed_given = true;
     }},
    {"--read-hgr", "FILE",
     "read the instance from an unweighted hMETIS hypergraph file\ninstead of generating it (64 parts; no baseline)",
     [](Options& o, const char* v) {
       o.read_hgr = v;
       if (o.read_hgr.empty()) bad_usage("invalid value for --read-hgr: an empty path");
     }},
    {"--json", nullptr, "end with one JSON line of the figures", [](Options& o, const char*) { o.json = true; }},
    {"--write-hgr", "FILE", "also write the instance as an hMETIS hypergraph file",
     [](Options& o, const char* v) { o.write_hgr = v; }},
    {"--write-partition", "FILE", "write the last partition handed over, one part per line",
     [](Options& o, const char* v) { o.write_partition = v; }},
    {"--help", nullptr, "this text",
     [](Options&, const char*) {
       usage(stdout);
       std::exit(0);
     }},
};

// The usage text, from the option table: the help at column 28, or on the next line after a long
// option.
void usage(std::FILE* out) {
  constexpr std::size_t kHelpColumn = 27;
  std::string text = "usage: nembra-host [options]\n";
  for (const OptionEntry& entry : kOptions) {
    std::string left = std::string("  ") + entry.name + (entry.value != nullptr ? std::string(" ") + entry.value : "");
    left += left.size() + 1 > kHelpColumn ? "\n" + std::string(kHelpColumn, ' ')
                                          : std::string(kHelpColumn - left.size(), ' ');
    text += left;
    for (const char* c = entry.help; *c != '\0'; ++c) {
      text += *c;
      if (*c == '\n') text += std::string(kHelpColumn, ' ');
    }
    text += '\n';
  }
  std::fputs(text.c_str(), out);
}

void bad_usage(const std::string& what) {
  std::fprintf(stderr, "nembra-host: %s\n", what.c_str());
  usage(stderr);
  std::exit(kExitUsage);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const OptionEntry* entry = nullptr;
    for (const OptionEntry& s : kOptions)
      if (std::strcmp(argv[i], s.name) == 0) entry = &s;
    if (entry == nullptr) bad_usage(std::string("unknown option: ") + argv[i]);
    const char* value = nullptr;
    if (entry->value != nullptr) {
      if (i + 1 >= argc) bad_usage(std::string("missing value for ") + argv[i]);
      value = argv[++i];
    }
    entry->apply(o, value);
  }
  if (!o.read_hgr.empty()) {
    if (o.track_or_seed_given) bad_usage("--read-hgr takes the instance from its file: no --track or --seed");
    std::string error;
    if (!nembra_host::read_hgr_file(o.read_hgr, o.graph, error)) {
      std::fprintf(stderr, "nembra-host: %s\n", error.c_str());
      std::exit(kExitUsage);
    }
  }
  return o;
}

// What must hold before any work: the stand-in driver's settings are whole numbers in range, and
// each output path can take a file (what it names now is removed, so a failed run leaves none).
void check_before_work(const Options& o) {
  const std::string settings = cpu_driver::settings::check();
  if (!settings.empty()) {
    std::fprintf(stderr, "nembra-host: %s\n", settings.c_str());
    std::exit(kExitUsage);
  }
  for (const std::string* path : {&o.write_hgr, &o.write_partition}) {
    std::string error;
    if (!path->empty() && !nembra_host::prepare_output_path(*path, error)) {
      std::fprintf(stderr, "nembra-host: %s\n", error.c_str());
      std::exit(kExitUsage);
    }
  }
}

// ---- the loaded library ----

struct Library {
  // The pointers below lead into the loaded library: the counters are its own variables, read and
  // written in place. Nothing here closes the handle, so they stay usable until the process ends.
  void* handle = nullptr;
  nembra_entry_point_fn entry_point = nullptr;
  nembra_help_fn help = nullptr;
  std::int64_t* fuel_remaining = nullptr;
  std::uint64_t* runtime_signature = nullptr;
  std::int64_t* curr_memory = nullptr;
  std::int64_t* total_memory = nullptr;
  std::int64_t* max_memory = nullptr;
};

// False with a message when the library cannot be loaded or lacks one of the names.
bool load_library(const std::string& path, Library& lib, std::string& error) {
  lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib.handle == nullptr) {
    const char* err = dlerror();
    error = "cannot load " + path + ": " + (err != nullptr ? err : "unknown error");
    return false;
  }
  bool complete = true;
  auto need = [&](const char* name) {
    void* p = dlsym(lib.handle, name);
    if (p == nullptr && complete) {
      error = std::string("the library lacks ") + name;
      complete = false;
    }
    return p;
  };
  lib.entry_point = reinterpret_cast<nembra_entry_point_fn>(need("entry_point"));
  lib.help = reinterpret_cast<nembra_help_fn>(need("help"));
  lib.fuel_remaining = static_cast<std::int64_t*>(need("__fuel_remaining"));
  lib.runtime_signature = static_cast<std::uint64_t*>(need("__runtime_signature"));
  lib.curr_memory = static_cast<std::int64_t*>(need("__curr_memory_usage"));
  lib.total_memory = static_cast<std::int64_t*>(need("__total_memory_usage"));
  lib.max_memory = static_cast<std::int64_t*>(need("__max_memory_usage"));
  return complete;
}

// Reads the library's variables at the moment of the call, so it has to come after the work whose
// figures are wanted.
void print_counters(const Library& lib) {
  std::printf("fuel_remaining: %lld\n", static_cast<long long>(*lib.fuel_remaining));
  std::printf("runtime_signature: %llu\n", static_cast<unsigned long long>(*lib.runtime_signature));
  std::printf("curr_memory_usage: %lld\n", static_cast<long long>(*lib.curr_memory));
  std::printf("total_memory_usage: %lld\n", static_cast<long long>(*lib.total_memory));
  std::printf("max_memory_usage: %lld\n", static_cast<long long>(*lib.max_memory));
  std::fflush(stdout);
}

// ---- the call's objects ----

// The module and stream references handed to the library: one counted reference of each of the
// host's shared blocks (the library gives both back before entry_point returns).
struct Handles {
  nembra_abi::ModuleBlock* module = nullptr;
  nembra_abi::StreamBlock* stream = nullptr;
};

Handles make_handles(nembra_host::HostDevice& device) {
  Handles h;
  // into_raw hands the clone's count over to the plain pointer, so no destructor on the host's
  // side gives it back; the host's own reference stays in device.
  h.module = reinterpret_cast<nembra_abi::ModuleBlock*>(device.module.clone().into_raw());
  h.stream = reinterpret_cast<nembra_abi::StreamBlock*>(device.stream.clone().into_raw());
  return h;
}

// False when the library did not give back exactly its one reference of each block.
bool check_handles(Handles& h) {
  bool ok = true;
  // During the call each block counts two references, the host's and the library's, and a correct
  // return leaves 1. A count of 2 means the library kept its reference. This has to run before
  // close_device, while the host's reference still holds the blocks.
  std::uint64_t m = h.module->strong.load(), s = h.stream->strong.load();
  if (m != 1 || s != 1) {
    std::fprintf(stderr, "nembra-host: references not given back: module strong %llu, stream strong %llu\n",
                 static_cast<unsigned long long>(m), static_cast<unsigned long long>(s));
    ok = false;
  }
  // Clears the pointers, since the references they stood for are no longer the host's to use.
  h = Handles{};
  return ok;
}

// The save_solution callable: keeps every partition it receives.
struct SolutionStore {
  // In the order received: report_figures uses the first and the last, and --write-partition the
  // last.
  std::vector<std::vector<std::uint32_t>> partitions;
};

// Called by the library through kStoreTable. It copies the len entries, so the stored partition
// does not depend on the library's buffer afterwards. Casting const away is allowed because the
// store in run_entry is not a const object. The null return reports no error.
nembra_abi::ErrorReportBlock* store_solution(const void* context, const nembra_abi::SolutionRaw* solution) {
  auto* store = static_cast<SolutionStore*>(const_cast<void*>(context));
  store->partitions.emplace_back(solution->partition, solution->partition + solution->len);
  return nullptr;
}

constexpr nembra_abi::SaveSolutionTable kStoreTable{nullptr, sizeof(SolutionStore), alignof(SolutionStore), nullptr,
                                                    nullptr, store_solution};

// The hyperparameter record; the text block is allocated from the shared heap and passes to the
// library.
nembra_abi::HyperparametersRaw make_hyperparameters(const Options& o) {
  // No text at all is told by the marker in the first field; a text that is given but empty yields
  // 0, null, 0 instead.
  if (!o.has_hyperparameters) return nembra_abi::HyperparametersRaw{nembra_abi::kHyperparametersAbsent, nullptr, 0};
  std::size_t n = o.hyperparameters.size();
  char* text = nullptr;
  if (n != 0) {
    // Exactly n bytes without a closing NUL, so the length must travel in the record: the text
    // {"a":1} gives 7, pointer, 7.
    text = static_cast<char*>(nembra_host_alloc(n, 1));
    if (text == nullptr) nembra_host_alloc_failed(n, 1);
    std::memcpy(text, o.hyperparameters.data(), n);
  }
  return nembra_abi::HyperparametersRaw{n, text, n};
}

// ---- reporting an error ----

struct StringSink {
  // Has to stay the first member: write gets a pointer to the sink and casts it to the whole
  // StringSink, which works only while both share one address.
  nembra_abi::TextSink sink;
  std::string text;
  static int write(nembra_abi::TextSink* self, const char* bytes, std::size_t len) {
    // Appends by length, so the text may arrive in several pieces and needs no NUL.
    reinterpret_cast<StringSink*>(self)->text.append(bytes, len);
    return 0;
  }
};

// Prints the error to stderr, releases it and returns its text.
std::string report_error(nembra_abi::ErrorReportBlock* report) {
  // The view refers to the report, so the text is collected in s before the release below; the
  // report must not be touched after that.
  nembra_abi::ErrorRef e = report->table->view(report);
  StringSink s{{StringSink::write}, {}};
  e.table->display(e.object, &s.sink);
  std::fprintf(stderr, "nembra-host: entry_point returned an error: %s\n", s.text.c_str());
  report->table->release(report);
  return s.text;
}

// ---- the instance and its figures ----

// Generates the instance of the call, or builds it from the file read (and writes its file when
// asked). False after printing why.
bool make_instance(nembra_host::HostDevice& device, const Options& o, nembra_host::Challenge*& instance,
                   double& generate_ms, std::string& error) {
  bool made;
  if (!o.read_hgr.empty()) {
    made = nembra_host::load_instance(device, o.graph, instance, generate_ms, error);
  } else {
    made = nembra_host::generate_instance(device, o.seed, o.track, instance, generate_ms, error);
  }
  if (!made || (!o.write_hgr.empty() && !nembra_host::write_hgr(device, *instance, o.write_hgr, error))) {
    std::fprintf(stderr, "nembra-host: %s\n", error.c_str());
    nembra_host::release_instance(instance);
    return false;
  }
  return true;
}

// Writes a partition as the hMETIS partition file form: the part of node i on line i + 1.
bool write_partition(const std::vector<std::uint32_t>& partition, const std::string& path, std::string& error) {
  return nembra_host::write_output_file(
      path,
      [&](std::FILE* f) {
        for (std::uint32_t p : partition)
          if (std::fprintf(f, "%u\n", p) < 0) return false;
        return true;
      },
      error);
}

// The figures of one run, as far as it got: what is unknown stays empty (null in the JSON line).
struct Figures {
  std::optional<std::uint32_t> num_hyperedges, num_nodes, num_pins, num_parts, max_part_size;
  std::optional<std::uint32_t> baseline_connectivity_metric, round_robin_connectivity_metric, connectivity_metric;
  bool valid = false;
  std::optional<std::string> error;
  std::optional<double> generate_ms, solve_ms;
};

// The instance's size before there is an instance: the track's or the file's hyperedge count.
Figures requested_figures(const Options& o) {
  Figures f;
  f.num_hyperedges = o.read_hgr.empty() ? o.track.num_hyperedges : o.graph.num_hyperedges;
  return f;
}

// The one JSON line of the figures, the keys always in this order.
std::string json_line(const Figures& f) {
  auto count = [](const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : std::string("null"); };
  auto ms = [](const std::optional<double>& v) { return v ? std::to_string(*v) : std::string("null"); };
  return "{\"num_hyperedges\":" + count(f.num_hyperedges) + ",\"num_nodes\":" + count(f.num_nodes) +
         ",\"num_pins\":" + count(f.num_pins) + ",\"num_parts\":" + count(f.num_parts) +
         ",\"max_part_size\":" + count(f.max_part_size) +
         ",\"baseline_connectivity_metric\":" + count(f.baseline_connectivity_metric) +
         ",\"round_robin_connectivity_metric\":" + count(f.round_robin_connectivity_metric) +
         ",\"connectivity_metric\":" + count(f.connectivity_metric) + ",\"valid\":" + (f.valid ? "true" : "false") +
         ",\"error\":" + (f.error ? nembra_host::json_string(*f.error) : std::string("null")) +
         ",\"generate_ms\":" + ms(f.generate_ms) + ",\"solve_ms\":" + ms(f.solve_ms) + "}";
}

// Judges the first and the last partition handed over, prints the figures and fills `f`. An
// instance read from a file has no baseline. f.valid is false when the final partition is
// missing or invalid.
void report_figures(nembra_host::HostDevice& device, const nembra_host::Challenge& instance, bool has_baseline,
                    const std::vector<std::vector<std::uint32_t>>& partitions, Figures& f) {
  nembra_host::Verdict first, last;
  if (!partitions.empty()) {
    first = nembra_host::judge(device, instance, partitions.front());
    last = partitions.size() == 1 ? first : nembra_host::judge(device, instance, partitions.back());
  } else {
    last.error = "no solution was handed over";
  }
  f.num_hyperedges = instance.num_hyperedges;
  f.num_nodes = instance.num_nodes;
  f.num_pins = instance.num_pins;
  f.num_parts = instance.num_parts;
  f.max_part_size = instance.max_part_size;
  std::printf("instance: num_hyperedges %u, num_nodes %u, num_pins %u, num_parts %u, max_part_size %u\n",
              instance.num_hyperedges, instance.num_nodes, instance.num_pins, instance.num_parts,
              instance.max_part_size);
  if (has_baseline) {
    f.baseline_connectivity_metric = instance.baseline_connectivity_metric;
    std::printf("baseline_connectivity_metric: %u\n", instance.baseline_connectivity_metric);
  } else {
    std::printf("baseline_connectivity_metric: none (read from a file)\n");
  }
  if (first.valid) {
    f.round_robin_connectivity_metric = first.metric;
    std::printf("round_robin_connectivity_metric: %u\n", first.metric);
  }
  f.valid = last.valid;
  if (last.valid) {
    f.connectivity_metric = last.metric;
    std::printf("connectivity_metric: %u", last.metric);
    if (has_baseline && instance.baseline_connectivity_metric != 0)
      std::printf(" (%.4f of the baseline)", double(last.metric) / instance.baseline_connectivity_metric);
    std::printf("\nvalid: true\n");
  } else {
    std::printf("valid: false (%s)\n", last.error.c_str());
    if (!f.error) f.error = last.error;
  }
  std::printf("generate_ms: %.1f\nsolve_ms: %.1f\n", *f.generate_ms, *f.solve_ms);
}

// ---- the two calls ----

int run_help(const Library& lib) {
  // Empties the host's own buffer first, so that its earlier output does not appear after what
  // help prints.
  std::fflush(stdout);
  lib.help();
  print_counters(lib);
  return 0;
}

// The entry_point call on a fresh instance; fills `f` as far as the run gets.
int run_entry(const Library& lib, const Options& o, Figures& f) {
  SolutionStore store;
  nembra_host::HostDevice device;
  std::string device_error;
  if (!nembra_host::open_device(device, o.kernels, device_error)) {
    std::fprintf(stderr, "nembra-host: %s\n", device_error.c_str());
    f.error = device_error;
    return 1;
  }
  nembra_host::Challenge* instance = nullptr;
  double generate_ms = 0;
  std::string instance_error;
  if (!make_instance(device, o, instance, generate_ms, instance_error)) {
    nembra_host::close_device(device, device_error);
    f.error = instance_error;
    f.generate_ms = generate_ms;
    return 1;
  }
  f.generate_ms = generate_ms;
  const nembra_abi::ChallengeRaw& challenge = *reinterpret_cast<const nembra_abi::ChallengeRaw*>(instance);
  nembra_abi::HyperparametersRaw hyperparameters = make_hyperparameters(o);
  Handles handles = make_handles(device);
  // Tracking starts here, so that only the call's own allocations count against the limit.
  if (o.memory_tracking) device.context->enable_memory_tracking(o.device_memory_limit);
  nembra_abi::cudaDeviceProp device_properties{};
  device_properties.maxThreadsPerBlock = 1024;

  std::fflush(stdout);
  const auto solve_start = std::chrono::steady_clock::now();
  nembra_abi::ErrorReportBlock* report = lib.entry_point(&challenge, &store, &kStoreTable, &hyperparameters,
                                                         handles.module, handles.stream, &device_properties);
  f.solve_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - solve_start).count();
  // The judge's buffers are the host's: they do not count against the call's limit.
  device.context->memory_tracking.store(0, std::memory_order_release);
  int status = 0;
  if (report != nullptr) {
    f.error = report_error(report);
    status = 1;
  }
  if (!check_handles(handles)) status = 1;
  report_figures(device, *instance, o.read_hgr.empty(), store.partitions, f);
  if (!f.valid) status = 1;
  if (!o.write_partition.empty()) {
    std::string write_error = "no partition was handed over to write to " + o.write_partition;
    if (store.partitions.empty() || !write_partition(store.partitions.back(), o.write_partition, write_error)) {
      std::fprintf(stderr, "nembra-host: %s\n", write_error.c_str());
      if (!f.error) f.error = write_error;
      status = 1;
    }
  }
  nembra_host::release_instance(instance);
  if (!nembra_host::close_device(device, device_error)) {
    std::fprintf(stderr, "nembra-host: %s\n", device_error.c_str());
    if (!f.error) f.error = device_error;
    status = 1;
  }
  std::printf("solutions received: %zu", store.partitions.size());
  if (!store.partitions.empty()) std::printf(" (last: %zu entries)", store.partitions.back().size());
  std::printf("\n");
  print_counters(lib);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse_options(argc, argv);
  check_before_work(o);
  // A write past the file size limit then fails with EFBIG (and the file is dropped) instead of
  // ending the process with a partial file.
  std::signal(SIGXFSZ, SIG_IGN);
  nembra_host::load_driver();
  Library lib;
  std::string lib_error;
  Figures figures = requested_figures(o);
  int status = 1;
  if (!load_library(o.lib, lib, lib_error)) {
    std::fprintf(stderr, "nembra-host: %s\n", lib_error.c_str());
    figures.error = lib_error;
  } else {
    *lib.fuel_remaining = o.fuel;
    if (o.help_text) return run_help(lib);
    status = run_entry(lib, o, figures);
  }
  if (o.json) std::printf("%s\n", json_line(figures).c_str());
  return status;
}
