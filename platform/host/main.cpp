// nembra-host: the stand-in benchmarking host. It defines the heap entry points (host_heap), loads
// the library, sets the fuel budget, calls help or entry_point and prints the library's counters.
//
//   nembra-host [--lib PATH] [--kernels PATH] [--fuel N] [--help-text]
//               [--hyperparameters JSON] [--nodes N] [--parts N]
#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device.h"
#include "host/heap.h"
#include "nembra_abi/device.h"
#include "nembra_abi/entry.h"

#ifndef NEMBRA_DEFAULT_LIB
#define NEMBRA_DEFAULT_LIB "libnembra.so"
#endif
#ifndef NEMBRA_DEFAULT_KERNELS
#define NEMBRA_DEFAULT_KERNELS "libnembra_kernels.so"
#endif

namespace {

constexpr int kExitUsage = 2;
constexpr std::int64_t kDefaultFuel = 1000000000000000;  // 10^15
constexpr std::size_t kDevicePropertiesSize = 1032;
constexpr std::size_t kMaxThreadsPerBlockOffset = 320;

struct Options {
  std::string lib = NEMBRA_DEFAULT_LIB;
  std::string kernels = NEMBRA_DEFAULT_KERNELS;
  std::int64_t fuel = kDefaultFuel;
  bool help_text = false;
  bool has_hyperparameters = false;
  std::string hyperparameters;
  std::uint32_t nodes = 1000;
  std::uint32_t parts = 64;
};

void usage(std::FILE* out) {
  std::fputs(
      "usage: nembra-host [options]\n"
      "  --lib PATH               library to load (default: " NEMBRA_DEFAULT_LIB ")\n"
      "  --kernels PATH           kernel library the module names (default: " NEMBRA_DEFAULT_KERNELS ")\n"
      "  --fuel N                 fuel budget stored before the call (default: 1000000000000000)\n"
      "  --help-text              call help instead of entry_point\n"
      "  --hyperparameters JSON   hyperparameter text (default: none)\n"
      "  --nodes N                num_nodes of the instance (default: 1000)\n"
      "  --parts N                num_parts of the instance (default: 64)\n"
      "  --help                   this text\n",
      out);
}

[[noreturn]] void bad_usage(const char* what, const char* detail) {
  std::fprintf(stderr, "nembra-host: %s%s\n", what, detail);
  usage(stderr);
  std::exit(kExitUsage);
}

bool parse_i64(const char* s, std::int64_t& out) {
  if (*s == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  out = v;
  return true;
}

std::uint32_t parse_u32_option(const char* name, const char* s) {
  std::int64_t v;
  if (!parse_i64(s, v) || v < 0 || v > 0xffffffffll) {
    std::fprintf(stderr, "nembra-host: invalid value for %s: %s\n", name, s);
    usage(stderr);
    std::exit(kExitUsage);
  }
  return static_cast<std::uint32_t>(v);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) bad_usage("missing value for ", argv[i]);
      return argv[++i];
    };
    if (a == "--help") {
      usage(stdout);
      std::exit(0);
    } else if (a == "--lib") {
      o.lib = value();
    } else if (a == "--kernels") {
      o.kernels = value();
    } else if (a == "--fuel") {
      const char* v = value();
      if (!parse_i64(v, o.fuel)) bad_usage("invalid value for --fuel: ", v);
    } else if (a == "--help-text") {
      o.help_text = true;
    } else if (a == "--hyperparameters") {
      o.hyperparameters = value();
      o.has_hyperparameters = true;
    } else if (a == "--nodes") {
      o.nodes = parse_u32_option("--nodes", value());
    } else if (a == "--parts") {
      o.parts = parse_u32_option("--parts", value());
    } else {
      bad_usage("unknown option: ", argv[i]);
    }
  }
  return o;
}

// ---- the loaded library ----

struct Library {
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
  void* p = dlsym(handle, name);
  if (p == nullptr) {
    std::fprintf(stderr, "nembra-host: the library lacks %s\n", name);
    std::exit(1);
  }
  return p;
}

Library load_library(const std::string& path) {
  Library lib;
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
  h.module = reinterpret_cast<nembra_abi::ModuleBlock*>(device.module.clone().into_raw());
  h.stream = reinterpret_cast<nembra_abi::StreamBlock*>(device.stream.clone().into_raw());
  return h;
}

// False when the library did not give back exactly its one reference of each block.
bool check_handles(Handles& h) {
  bool ok = true;
  std::uint64_t m = h.module->strong.load(), s = h.stream->strong.load();
  if (m != 1 || s != 1) {
    std::fprintf(stderr, "nembra-host: references not given back: module strong %llu, stream strong %llu\n",
                 static_cast<unsigned long long>(m), static_cast<unsigned long long>(s));
    ok = false;
  }
  h = Handles{};
  return ok;
}

nembra_abi::ChallengeRaw make_challenge(const Options& o) {
  nembra_abi::ChallengeRaw c;
  std::memset(static_cast<void*>(&c), 0, sizeof c);
  c.num_nodes = o.nodes;
  c.num_parts = o.parts;
  return c;
}

// The save_solution callable: keeps every partition it receives.
struct SolutionStore {
  std::vector<std::vector<std::uint32_t>> partitions;
};

nembra_abi::ErrorReportBlock* store_solution(const void* context, const nembra_abi::SolutionRaw* solution) {
  auto* store = static_cast<SolutionStore*>(const_cast<void*>(context));
  store->partitions.emplace_back(solution->partition, solution->partition + solution->len);
  return nullptr;
}

constexpr nembra_abi::SaveSolutionTable kStoreTable{nullptr, sizeof(SolutionStore), alignof(SolutionStore),
                                                    nullptr, nullptr, store_solution};

// The hyperparameter record; the text block is allocated from the shared heap and passes to the
// library.
nembra_abi::HyperparametersRaw make_hyperparameters(const Options& o) {
  if (!o.has_hyperparameters) return nembra_abi::HyperparametersRaw{nembra_abi::kHyperparametersAbsent, nullptr, 0};
  std::size_t n = o.hyperparameters.size();
  char* text = nullptr;
  if (n != 0) {
    text = static_cast<char*>(nembra_host_alloc(n, 1));
    if (text == nullptr) nembra_host_alloc_failed(n, 1);
    std::memcpy(text, o.hyperparameters.data(), n);
  }
  return nembra_abi::HyperparametersRaw{n, text, n};
}

// ---- reporting an error ----

struct StderrSink {
  nembra_abi::TextSink sink;
  static int write(nembra_abi::TextSink*, const char* bytes, std::size_t len) {
    return std::fwrite(bytes, 1, len, stderr) == len ? 0 : 1;
  }
};

void report_error(nembra_abi::ErrorReportBlock* report) {
  std::fputs("nembra-host: entry_point returned an error: ", stderr);
  nembra_abi::ErrorRef e = report->table->view(report);
  StderrSink s{{StderrSink::write}};
  e.table->display(e.object, &s.sink);
  std::fputs("\n", stderr);
  report->table->release(report);
}

// ---- the two calls ----

int run_help(const Library& lib) {
  std::fflush(stdout);
  lib.help();
  print_counters(lib);
  return 0;
}

int run_entry(const Library& lib, const Options& o) {
  nembra_abi::ChallengeRaw challenge = make_challenge(o);
  SolutionStore store;
  nembra_host::HostDevice device;
  std::string device_error;
  if (!nembra_host::open_device(device, o.kernels, device_error)) {
    std::fprintf(stderr, "nembra-host: %s\n", device_error.c_str());
    return 1;
  }
  nembra_abi::HyperparametersRaw hyperparameters = make_hyperparameters(o);
  Handles handles = make_handles(device);
  alignas(8) unsigned char device_properties[kDevicePropertiesSize] = {};
  std::int32_t max_threads = 1024;
  std::memcpy(device_properties + kMaxThreadsPerBlockOffset, &max_threads, sizeof max_threads);

  std::fflush(stdout);
  nembra_abi::ErrorReportBlock* report = lib.entry_point(&challenge, &store, &kStoreTable, &hyperparameters,
                                                         handles.module, handles.stream, device_properties);
  int status = 0;
  if (report != nullptr) {
    report_error(report);
    status = 1;
  }
  if (!check_handles(handles)) status = 1;
  if (!nembra_host::close_device(device, device_error)) {
    std::fprintf(stderr, "nembra-host: %s\n", device_error.c_str());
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
  Library lib = load_library(o.lib);
  *lib.fuel_remaining = o.fuel;
  return o.help_text ? run_help(lib) : run_entry(lib, o);
}
