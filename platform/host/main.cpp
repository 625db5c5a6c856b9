// nembra-host: the stand-in benchmarking host. It defines the heap entry points (host_heap), loads
// the library, sets the fuel budget, generates an instance from a seed and a track, calls help or
// entry_point, judges the partitions handed to save_solution and prints the figures and the
// library's counters.
//
//   nembra-host [--lib PATH] [--kernels PATH] [--fuel N] [--device-memory-limit BYTES] [--help-text]
//               [--hyperparameters JSON | --hyperparameters-file FILE] [--track TEXT] [--seed SEED]
//               [--read-hgr FILE] [--json] [--write-hgr FILE] [--write-partition FILE]
#include <dlfcn.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device.h"
#include "host/heap.h"
#include "hgr_reader.h"
#include "instance.h"
#include "nembra_abi/device.h"
#include "nembra_abi/entry.h"

#ifndef NEMBRA_DEFAULT_LIB
// A name without a slash makes dlopen search the system's library path, so a library in the
// current directory needs a path such as ./ in front of it.
#define NEMBRA_DEFAULT_LIB "libnembra.so"
#endif
#ifndef NEMBRA_DEFAULT_KERNELS
#define NEMBRA_DEFAULT_KERNELS "libnembra_kernels.so"
#endif

namespace {

// Exit status for a bad command line or an input file that cannot be read; failures after the
// options are accepted give 1.
constexpr int kExitUsage = 2;
constexpr std::int64_t kDefaultFuel = 1000000000000000;  // 10^15
constexpr std::size_t kDevicePropertiesSize = 1032;
// Byte offset of the one 32-bit field that run_entry fills in the property block; the rest of the
// block stays zero.
constexpr std::size_t kMaxThreadsPerBlockOffset = 320;

// The command line after parse_options has checked it. Track and seed stay as text and are parsed
// again where the instance is made.
struct Options {
  std::string lib = NEMBRA_DEFAULT_LIB;
  std::string kernels = NEMBRA_DEFAULT_KERNELS;
  std::int64_t fuel = kDefaultFuel;
  // Kept apart from the limit because a limit of 0 still turns tracking on.
  bool memory_tracking = false;
  std::uint64_t device_memory_limit = 0;
  bool help_text = false;
  // Tells an absent text from an empty one: an empty --hyperparameters argument sets this flag and
  // leaves the string empty.
  bool has_hyperparameters = false;
  std::string hyperparameters;
  std::string track = "num_hyperedges=1000";
  std::string seed = "0";
  // Both texts have defaults, so their contents cannot show whether the user gave them; --read-hgr
  // needs to know.
  bool track_or_seed_given = false;
  std::string read_hgr;               // the instance's file, when not generated
  nembra_host::HgrHypergraph graph;   // what it holds
  bool json = false;
  std::string write_hgr;
  std::string write_partition;
};

void usage(std::FILE* out) {
  std::fputs(
      "usage: nembra-host [options]\n"
      "  --lib PATH               library to load (default: " NEMBRA_DEFAULT_LIB ")\n"
      "  --kernels PATH           kernel library the module names (default: " NEMBRA_DEFAULT_KERNELS ")\n"
      "  --fuel N                 fuel budget stored before the call, a decimal number with an\n"
      "                           optional minus sign (default: 1000000000000000)\n"
      "  --device-memory-limit BYTES\n"
      "                           turn on the context's device-memory tracking with this limit\n"
      "                           before the call (0: tracking without a limit)\n"
      "  --help-text              call help instead of entry_point\n"
      "  --hyperparameters JSON   hyperparameter text (default: none)\n"
      "  --hyperparameters-file FILE\n"
      "                           hyperparameter text: the file's bytes, as they are\n"
      "  --track TEXT             instance size, key=value,... (default: num_hyperedges=1000)\n"
      "  --seed SEED              64 hex digits, or a decimal number (default: 0)\n"
      "  --read-hgr FILE          read the instance from an unweighted hMETIS hypergraph file\n"
      "                           instead of generating it (64 parts; no baseline)\n"
      "  --json                   end with one JSON line of the figures\n"
      "  --write-hgr FILE         also write the instance as an hMETIS hypergraph file\n"
      "  --write-partition FILE   write the last partition handed over, one part per line\n"
      "  --help                   this text\n",
      out);
}

// Ends the process with status 2. Being noreturn, it lets callers use the checked value right
// after the test without a fallback path.
[[noreturn]] void bad_usage(const char* what, const char* detail) {
  std::fprintf(stderr, "nembra-host: %s%s\n", what, detail);
  usage(stderr);
  std::exit(kExitUsage);
}

// Decimal digits only (at least one), at most `max`.
bool parse_u64(const char* s, std::uint64_t max, std::uint64_t& out) {
  // Without this an empty string would pass the loop untouched and be read as 0.
  if (*s == '\0') return false;
  std::uint64_t v = 0;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(*s - '0');
    // Tests before multiplying, so v * 10 + d can neither wrap nor exceed max. With max
    // 18446744073709551615 and v 1844674407370955161, a last digit 5 passes and 6 is refused,
    // because (max - 6) / 10 is one less than v. It relies on max being at least 9, or max - d
    // would wrap.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  // Written only on success, so a refused text leaves the caller's value as it was.
  out = v;
  return true;
}

// An optional minus sign, then decimal digits; from -2^63 to 2^63 - 1.
bool parse_i64(const char* s, std::int64_t& out) {
  const bool negative = *s == '-';
  std::uint64_t magnitude;
  // The negative side reaches one further: 2^63 is accepted after a minus sign, but only 2^63 - 1
  // without one. A lone "-" fails as an empty digit string, and "--5" fails on its second sign.
  if (!parse_u64(s + (negative ? 1 : 0), negative ? std::uint64_t{1} << 63 : INT64_MAX, magnitude)) return false;
  // Negating in unsigned arithmetic avoids signed overflow for -2^63: 0 - 2^63 wraps to 2^63,
  // whose bit pattern is the smallest int64.
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i onto it, so the loop does not read it as an option. The
    // argument is taken whatever it looks like: "--lib --json" loads a library called "--json".
    // When nothing follows, i has not moved yet and the message names the option itself.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) bad_usage("missing value for ", argv[i]);
      return argv[++i];
    };
    // Acts as soon as it is reached: a bad option before it still ends with status 2, and
    // arguments after it are not looked at.
    if (a == "--help") {
      usage(stdout);
      std::exit(0);
    } else if (a == "--lib") {
      o.lib = value();
    } else if (a == "--kernels") {
      o.kernels = value();
    } else if (a == "--fuel") {
      const char* v = value();
      if (!parse_i64(v, o.fuel))
        bad_usage("invalid value for --fuel (a decimal number from -9223372036854775808 to 9223372036854775807): ", v);
    } else if (a == "--device-memory-limit") {
      const char* v = value();
      if (!parse_u64(v, UINT64_MAX, o.device_memory_limit))
        bad_usage("invalid value for --device-memory-limit (a decimal byte count): ", v);
      o.memory_tracking = true;
    } else if (a == "--help-text") {
      o.help_text = true;
    } else if (a == "--hyperparameters" || a == "--hyperparameters-file") {
      const char* v = value();
      // Both spellings share one flag, so giving either twice or mixing them is refused. value()
      // has already advanced i, hence i - 1 for the option's name.
      if (o.has_hyperparameters) bad_usage("the hyperparameter text is given twice: ", argv[i - 1]);
      o.has_hyperparameters = true;
      if (a == "--hyperparameters") {
        o.hyperparameters = v;
      } else {
        std::string error;
        // Read while parsing, so an unreadable file stops the run before the library is loaded or
        // a device opened.
        if (!nembra_host::read_file_bytes(v, o.hyperparameters, error)) {
          std::fprintf(stderr, "nembra-host: --hyperparameters-file: %s\n", error.c_str());
          std::exit(kExitUsage);
        }
      }
    } else if (a == "--track") {
      o.track = value();
      o.track_or_seed_given = true;
    } else if (a == "--seed") {
      o.seed = value();
      o.track_or_seed_given = true;
    } else if (a == "--read-hgr") {
      o.read_hgr = value();
      // An empty read_hgr means "generate the instance" everywhere else, so an empty path would
      // otherwise be taken as if the option were missing.
      if (o.read_hgr.empty()) bad_usage("invalid value for --read-hgr: ", "an empty path");
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--write-hgr") {
      o.write_hgr = value();
    } else if (a == "--write-partition") {
      o.write_partition = value();
    } else {
      bad_usage("unknown option: ", argv[i]);
    }
  }
  // Parsed here only to report mistakes early; the results are dropped and make_instance parses
  // the same texts again. A bad track hides a bad seed, since the second parse is then skipped.
  nembra_challenges::hypergraph::Track track;
  std::uint8_t seed[32];
  std::string error;
  if (!nembra_host::parse_track(o.track, track, error) || !nembra_host::parse_seed(o.seed, seed, error))
    bad_usage(error.c_str(), "");
  // Done after the loop so that the clash with --track or --seed is found in whatever order the
  // options came.
  if (!o.read_hgr.empty()) {
    if (o.track_or_seed_given) bad_usage("--read-hgr takes the instance from its file: ", "no --track or --seed");
    if (!nembra_host::read_hgr_file(o.read_hgr, o.graph, error)) {
      std::fprintf(stderr, "nembra-host: %s\n", error.c_str());
      std::exit(kExitUsage);
    }
  }
  return o;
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

void* need_symbol(void* handle, const char* name) {
  // A symbol whose address is null is treated like a missing one.
  void* p = dlsym(handle, name);
  if (p == nullptr) {
    std::fprintf(stderr, "nembra-host: the library lacks %s\n", name);
    std::exit(1);
  }
  return p;
}

Library load_library(const std::string& path) {
  Library lib;
  // RTLD_NOW resolves the library's references at load, so an undefined function ends the run here
  // with a message instead of in the middle of the solve. RTLD_LOCAL keeps its symbols from
  // serving libraries loaded later.
  lib.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib.handle == nullptr) {
    const char* err = dlerror();
    std::fprintf(stderr, "nembra-host: cannot load %s: %s\n", path.c_str(), err != nullptr ? err : "unknown error");
    std::exit(1);
  }
  lib.entry_point = reinterpret_cast<nembra_entry_point_fn>(need_symbol(lib.handle, "entry_point"));
  lib.help = reinterpret_cast<nembra_help_fn>(need_symbol(lib.handle, "help"));
  lib.fuel_remaining = static_cast<std::int64_t*>(need_symbol(lib.handle, "__fuel_remaining"));
  lib.runtime_signature = static_cast<std::uint64_t*>(need_symbol(lib.handle, "__runtime_signature"));
  lib.curr_memory = static_cast<std::int64_t*>(need_symbol(lib.handle, "__curr_memory_usage"));
  lib.total_memory = static_cast<std::int64_t*>(need_symbol(lib.handle, "__total_memory_usage"));
  lib.max_memory = static_cast<std::int64_t*>(need_symbol(lib.handle, "__max_memory_usage"));
  return lib;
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

// Describes the store to the library: its size, its alignment and the function to call. The other
// pointers are null; the store remains a local of run_entry, which outlives the call.
constexpr nembra_abi::SaveSolutionTable kStoreTable{nullptr, sizeof(SolutionStore), alignof(SolutionStore),
                                                    nullptr, nullptr, store_solution};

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
  // Exactly one source is used, chosen by whether a file was named; the graph was already read
  // with the options.
  bool made;
  if (!o.read_hgr.empty()) {
    made = nembra_host::load_instance(device, o.graph, instance, generate_ms, error);
  } else {
    nembra_challenges::hypergraph::Track track;
    std::uint8_t seed[32];
    nembra_host::parse_track(o.track, track, error);  // checked with the options
    nembra_host::parse_seed(o.seed, seed, error);
    made = nembra_host::generate_instance(device, seed, track, instance, generate_ms, error);
  }
  // The file is written only once the instance exists, because the left side of the test ends it
  // early. A failed write counts as a failed instance.
  if (!made ||
      (!o.write_hgr.empty() && !nembra_host::write_hgr(device, *instance, o.write_hgr, error))) {
    std::fprintf(stderr, "nembra-host: %s\n", error.c_str());
    // After a failed write the instance is already built, so it is released here; on false the
    // caller only closes the device.
    nembra_host::release_instance(instance);
    return false;
  }
  return true;
}

// Writes a partition as the hMETIS partition file form: the part of node i on line i + 1.
bool write_partition(const std::vector<std::uint32_t>& partition, const std::string& path, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  for (std::uint32_t p : partition) std::fprintf(f, "%u\n", p);
  // fclose writes out what is still buffered, so a full disk may show up only here.
  if (std::fclose(f) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Judges the first and the last partition handed over and prints the figures (and the JSON line
// when asked, after everything else the host prints). An instance read from a file has no
// baseline. False when the final partition is missing or invalid.
bool report_figures(nembra_host::HostDevice& device, const nembra_host::Challenge& instance, bool has_baseline,
                    const std::vector<std::vector<std::uint32_t>>& partitions, bool failed,
                    const std::string& call_error, double generate_ms, double solve_ms, bool json,
                    std::string& json_out) {
  // Both start as not valid, so when nothing was handed over neither metric is printed and the
  // result is false.
  nembra_host::Verdict first, last;
  if (!partitions.empty()) {
    first = nembra_host::judge(device, instance, partitions.front());
    // A single partition is both first and last; its verdict is reused rather than judged twice.
    last = partitions.size() == 1 ? first : nembra_host::judge(device, instance, partitions.back());
  } else {
    last.error = "no solution was handed over";
  }
  std::printf("instance: num_hyperedges %u, num_nodes %u, num_pins %u, num_parts %u, max_part_size %u\n",
              instance.num_hyperedges, instance.num_nodes, instance.num_pins, instance.num_parts,
              instance.max_part_size);
  if (has_baseline)
    std::printf("baseline_connectivity_metric: %u\n", instance.baseline_connectivity_metric);
  else
    std::printf("baseline_connectivity_metric: none (read from a file)\n");
  if (first.valid) std::printf("round_robin_connectivity_metric: %u\n", first.metric);
  if (last.valid) {
    std::printf("connectivity_metric: %u", last.metric);
    // The ratio is left out for a baseline of 0, which would divide by zero. A metric of 4500
    // against a baseline of 5000 prints 0.9000.
    if (has_baseline && instance.baseline_connectivity_metric != 0)
      std::printf(" (%.4f of the baseline)", double(last.metric) / instance.baseline_connectivity_metric);
    std::printf("\nvalid: true\n");
  } else {
    std::printf("valid: false (%s)\n", last.error.c_str());
  }
  std::printf("generate_ms: %.1f\nsolve_ms: %.1f\n", generate_ms, solve_ms);
  if (json) {
    // Put together by hand: figures that do not exist become null, and message texts go through
    // json_string to be quoted. An error from entry_point takes precedence over the judge's
    // message, so "valid" can be true beside a non-null "error" when a good partition was handed
    // over before the call failed.
    std::string j = "{\"num_hyperedges\":" + std::to_string(instance.num_hyperedges) +
                    ",\"num_nodes\":" + std::to_string(instance.num_nodes) +
                    ",\"num_pins\":" + std::to_string(instance.num_pins) +
                    ",\"num_parts\":" + std::to_string(instance.num_parts) +
                    ",\"max_part_size\":" + std::to_string(instance.max_part_size) +
                    ",\"baseline_connectivity_metric\":" +
                    (has_baseline ? std::to_string(instance.baseline_connectivity_metric) : "null") +
                    ",\"round_robin_connectivity_metric\":" + (first.valid ? std::to_string(first.metric) : "null") +
                    ",\"connectivity_metric\":" + (last.valid ? std::to_string(last.metric) : "null") +
                    ",\"valid\":" + (last.valid ? "true" : "false") +
                    ",\"error\":" +
                    (failed ? nembra_host::json_string(call_error)
                            : !last.valid ? nembra_host::json_string(last.error) : std::string("null")) +
                    ",\"generate_ms\":" + std::to_string(generate_ms) + ",\"solve_ms\":" + std::to_string(solve_ms) +
                    "}";
    json_out = j;
  }
  return last.valid;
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

// Runs one full solve. Up to the call, a failure returns 1 at once; after it, failures only set
// status, so that the figures, the cleanup and the counters still follow.
int run_entry(const Library& lib, const Options& o) {
  SolutionStore store;
  nembra_host::HostDevice device;
  std::string device_error;
  if (!nembra_host::open_device(device, o.kernels, device_error)) {
    std::fprintf(stderr, "nembra-host: %s\n", device_error.c_str());
    return 1;
  }
  nembra_host::Challenge* instance = nullptr;
  double generate_ms = 0;
  std::string instance_error;
  if (!make_instance(device, o, instance, generate_ms, instance_error)) {
    // The outcome of closing is ignored here, because the failed instance already decides the
    // status; device_error merely serves as scratch space from now on.
    nembra_host::close_device(device, device_error);
    if (o.json) {
      // The JSON line still names the size asked for: the file's count, or the track's when
      // generating, which is 1000 by default.
      nembra_challenges::hypergraph::Track track{o.graph.num_hyperedges};
      if (o.read_hgr.empty()) nembra_host::parse_track(o.track, track, device_error);
      std::printf("{\"num_hyperedges\":%u,\"num_nodes\":null,\"num_pins\":null,\"num_parts\":null,"
                  "\"max_part_size\":null,\"baseline_connectivity_metric\":null,"
                  "\"round_robin_connectivity_metric\":null,\"connectivity_metric\":null,\"valid\":false,"
                  "\"error\":%s,\"generate_ms\":%f,\"solve_ms\":null}\n",
                  track.num_hyperedges, nembra_host::json_string(instance_error).c_str(), generate_ms);
    }
    return 1;
  }
  // The library reads the host's instance in place, not a copy, so Challenge and ChallengeRaw must
  // agree in layout.
  const nembra_abi::ChallengeRaw& challenge = *reinterpret_cast<const nembra_abi::ChallengeRaw*>(instance);
  // The text block and the two references are created after the last early return, since those
  // paths have nothing that would give them back.
  nembra_abi::HyperparametersRaw hyperparameters = make_hyperparameters(o);
  Handles handles = make_handles(device);
  // Tracking starts here, so that only the call's own allocations count against the limit.
  if (o.memory_tracking) device.context->enable_memory_tracking(o.device_memory_limit);
  alignas(8) unsigned char device_properties[kDevicePropertiesSize] = {};
  std::int32_t max_threads = 1024;
  // Copied bytewise into bytes 320 to 323, which avoids writing an int through a pointer into a
  // char array.
  std::memcpy(device_properties + kMaxThreadsPerBlockOffset, &max_threads, sizeof max_threads);

  // Sends out buffered lines before foreign code runs; they would be lost if the library ended the
  // process abnormally.
  std::fflush(stdout);
  // The steady clock is not moved by changes to the system time.
  const auto solve_start = std::chrono::steady_clock::now();
  nembra_abi::ErrorReportBlock* report = lib.entry_point(&challenge, &store, &kStoreTable, &hyperparameters,
                                                         handles.module, handles.stream, device_properties);
  // Taken directly after the return, so error reporting and judging do not count as solve time.
  const double solve_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - solve_start).count();
  // The judge's buffers are the host's: they do not count against the call's limit.
  device.context->memory_tracking.store(0, std::memory_order_release);
  int status = 0;
  bool failed = false;
  std::string call_error;
  if (report != nullptr) {
    // This also releases the report, so it must not be used again below.
    call_error = report_error(report);
    failed = true;
    status = 1;
  }
  if (!check_handles(handles)) status = 1;
  std::string json;
  // Judged even after an error, because partitions handed over before it are still in the store;
  // the status stays 1 in that case.
  if (!report_figures(device, *instance, o.read_hgr.empty(), store.partitions, failed, call_error, generate_ms,
                      solve_ms, o.json, json))
    status = 1;
  if (!o.write_partition.empty()) {
    // This text is printed only when no partition came: write_partition is then skipped, and
    // otherwise its own failure message replaces it.
    std::string write_error = "no partition was handed over to write to " + o.write_partition;
    if (store.partitions.empty() || !write_partition(store.partitions.back(), o.write_partition, write_error)) {
      std::fprintf(stderr, "nembra-host: %s\n", write_error.c_str());
      status = 1;
    }
  }
  nembra_host::release_instance(instance);
  if (!nembra_host::close_device(device, device_error)) {
    std::fprintf(stderr, "nembra-host: %s\n", device_error.c_str());
    status = 1;
  }
  std::printf("solutions received: %zu", store.partitions.size());
  if (!store.partitions.empty()) std::printf(" (last: %zu entries)", store.partitions.back().size());
  std::printf("\n");
  // Printed after judging and cleanup, so it shows the counters as they stand at the end of the
  // run.
  print_counters(lib);
  // Kept back until here so that it is the last line on stdout and a script can pick it up there.
  if (o.json) std::printf("%s\n", json.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the library is loaded, so a usage mistake is reported even where the library is
  // missing.
  Options o = parse_options(argc, argv);
  // The fuel variable lives inside the library, so the budget can be stored only after loading and
  // must be set before either call runs.
  Library lib = load_library(o.lib);
  *lib.fuel_remaining = o.fuel;
  return o.help_text ? run_help(lib) : run_entry(lib, o);
}
