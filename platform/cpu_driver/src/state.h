// Shared state of the CPU stand-in driver: the handles' records, the one process-wide State behind
// a recursive mutex, and the lookups every part of the driver uses. Internal to the driver.
//
// Work runs at enqueue, on the calling thread, so stream order holds trivially: a device-to-host
// copy has completed and a host-to-device copy has read its source when the call returns. Kernel
// blocks run in parallel on oneTBB (parallel.cpp). Device addresses lie above every host address
// (bits 48-55 set), so a host dereference of one faults; each allocation gets a fresh range that
// is never reused.
#pragma once

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "cpu_driver/control.h"
#include "nembra_kernels/abi.h"
#include "stravel/driver/sys.h"

#define NEMBRA_EXPORT extern "C" __attribute__((visibility("default")))

namespace cpu_driver {

namespace nk = nembra_kernels;

// The driver's types and status values, as the binding layer declares them: the ones the driver's
// own code names. The entry points' full parameter lists are spelled only where every entry is
// generated (exports.cpp).
using stravel::driver::sys::CUcontext;
using stravel::driver::sys::CUDA_EXTERNAL_MEMORY_BUFFER_DESC;
using stravel::driver::sys::CUDA_EXTERNAL_MEMORY_HANDLE_DESC;
using stravel::driver::sys::CUdevice;
using stravel::driver::sys::CUdevice_attribute;
using stravel::driver::sys::CUdeviceptr;
using stravel::driver::sys::CUevent;
using stravel::driver::sys::CUexternalMemory;
using stravel::driver::sys::CUfunc_cache;
using stravel::driver::sys::CUfunction;
using stravel::driver::sys::CUfunction_attribute;
using stravel::driver::sys::CUgraph;
using stravel::driver::sys::CUgraphExec;
using stravel::driver::sys::CUgraphNode;
using stravel::driver::sys::CUhostFn;
using stravel::driver::sys::CUjit_option;
using stravel::driver::sys::CUlaunchConfig;
using stravel::driver::sys::CUmem_advise;
using stravel::driver::sys::CUmemLocation;
using stravel::driver::sys::CUmodule;
using stravel::driver::sys::CUoccupancyB2DSize;
using stravel::driver::sys::CUresult;
using stravel::driver::sys::CUstream;
using stravel::driver::sys::CUstreamCaptureMode;
using stravel::driver::sys::CUstreamCaptureStatus;
using stravel::driver::sys::CUuuid;
using enum stravel::driver::sys::cudaError_enum;
using enum stravel::driver::sys::CUdevice_attribute_enum;
using enum stravel::driver::sys::CUevent_flags_enum;
using enum stravel::driver::sys::CUexternalMemoryHandleType_enum;
using enum stravel::driver::sys::CUfunc_cache_enum;
using enum stravel::driver::sys::CUfunction_attribute_enum;
using enum stravel::driver::sys::CUmemAttach_flags_enum;
using enum stravel::driver::sys::CUmem_advise_enum;
using enum stravel::driver::sys::CUstreamCaptureMode_enum;
using enum stravel::driver::sys::CUstreamCaptureStatus_enum;

constexpr std::uint64_t kDeviceBase = 0x00A0000000000000ull;
constexpr std::uint64_t kAlign = 256;
constexpr std::uint64_t kGuard = 4096;  // unmapped gap after every allocation
// As large as a large GPU's memory. Device memory is committed only where it is touched, so the
// capacity costs nothing until buffers are used.
constexpr std::uint64_t kDefaultCapacity = 64ull << 30;

// Handle tags: values above every host address, one tag per kind, so a handle of one kind is never
// taken for another and never dereferenced by accident.
constexpr std::uint64_t kTagContext = 0x00B0000000000000ull;
constexpr std::uint64_t kTagStream = 0x00B1000000000000ull;
constexpr std::uint64_t kTagEvent = 0x00B2000000000000ull;
constexpr std::uint64_t kTagModule = 0x00B3000000000000ull;
constexpr std::uint64_t kTagFunction = 0x00B4000000000000ull;
constexpr std::uint64_t kTagGraph = 0x00B5000000000000ull;
constexpr std::uint64_t kTagGraphExec = 0x00B6000000000000ull;
constexpr std::uint64_t kTagExternalMemory = 0x00B7000000000000ull;

struct State;
// A piece of stream work kept for later: captured into a graph, run when the graph is launched.
using Op = std::function<CUresult(State&)>;

struct Allocation {
  std::uint64_t id;
  std::uint64_t base;
  std::uint64_t bytes;
  std::uint8_t* host;
  bool managed;  // host-accessible: base == host address
  std::uint64_t external = 0;  // the external memory it maps (its bytes are not the allocation's own)
  bool mapped = false;  // pages of its own (managed, or large): zero until touched
};

struct ExternalMemory {
  std::uint8_t* host;
  std::uint64_t bytes;
  int fd;
};

struct Graph {
  std::vector<Op> ops;
};

struct Context {
  int device;
  std::uint64_t retains = 0;
  unsigned flags = 0;
};

struct Stream {
  std::uint64_t context;
  unsigned flags;
  bool capturing = false;
  bool invalidated = false;
  std::vector<Op> captured;
};

struct Event {
  std::uint64_t context;
  unsigned flags;
  bool recorded = false;
  std::chrono::steady_clock::time_point when{};
};

struct Module {
  std::uint64_t context;
  void* library;
  const nk::KernelTable* table;
  std::set<std::string> omitted;
  std::unique_ptr<nk::ModuleState> state;
  std::map<std::string, std::uint64_t> functions;  // name -> function handle
};

struct Function {
  std::uint64_t module;
  const nk::KernelDesc* desc;
  // Wall time per block of its launches run on the calling thread and run in parallel (-1: not
  // measured yet), for choosing where its next grid runs.
  double inline_ns = -1, parallel_ns = -1;
  std::uint32_t inline_streak = 0, try_after = 0;  // inline launches in a row; when to try parallel again
};

struct Injection {
  std::uint64_t remaining;  // calls to let pass before the injected one
  std::uint32_t status;
};

// Number of exported entry points; each has a slot below this.
#define STRAVEL_CU(slot, line, name, params, args) +1
inline constexpr std::size_t kEntryCount = 0
#include "stravel/driver/sys/names.def"
    ;

struct State {
  std::recursive_mutex mu;
  bool initialized = false;
  int device_count = 1;
  int memory_pools = 1;
  std::uint64_t capacity = kDefaultCapacity;

  std::uint64_t next_address = kDeviceBase;
  std::uint64_t next_alloc_id = 1;
  std::uint64_t next_handle = 1;
  std::uint64_t used_bytes = 0;
  std::uint64_t launches = 0;
  std::map<std::uint64_t, Allocation> allocations;  // by base address
  std::map<std::uint64_t, Context> contexts;        // by handle; one primary context per device
  std::map<std::uint64_t, Stream> streams;
  std::map<std::uint64_t, Event> events;
  std::map<std::uint64_t, Module> modules;
  std::map<std::uint64_t, Function> functions;
  std::map<std::uint64_t, Graph> graphs;
  std::map<std::uint64_t, Graph> graph_execs;
  std::map<std::uint64_t, ExternalMemory> external_memories;
  std::map<void*, std::size_t> host_allocations;

  int threads = 0;  // CPU threads for kernel blocks; 0 until read from the environment
  std::vector<nk::BufView> launch_bufs;  // a launch's buffer views, reused from launch to launch

  std::uint64_t call_counts[kEntryCount] = {};  // by entry-point slot
  std::unordered_map<std::string, std::vector<Injection>> injections;
  bool logging = false;
  std::string log;
  std::string log_snapshot;
  std::string last_load_error;
};

// The one driver state, never destroyed: calls may come during process exit.
State& st();

extern thread_local std::uint64_t t_current;  // current context handle of this thread
extern thread_local std::vector<std::uint64_t> t_stack;

// A handle's value as the driver's maps key it, and back.
inline std::uint64_t handle_value(const void* p) { return reinterpret_cast<std::uint64_t>(p); }
template <class T>
T as_handle(std::uint64_t v) {
  return reinterpret_cast<T>(static_cast<std::uintptr_t>(v));
}

std::string hex(std::uint64_t v, int digits);

// Back to the state of a fresh process, except that device addresses keep rising (lock held).
void reset_locked(State& s);

// ---- Lookups (lock held) -------------------------------------------------------------------

Allocation* find_alloc(State& s, std::uint64_t addr);
// Host bytes of [addr, addr + n) when it lies inside one live allocation; null otherwise.
std::uint8_t* resolve(State& s, std::uint64_t addr, std::uint64_t n);
Context* current_context(State& s);
// The default stream (null, or the legacy and per-thread stream values) is always valid.
bool stream_ok(State& s, CUstream stream);
// The stream when it is capturing: its work is kept instead of run.
Stream* capturing(State& s, CUstream stream);
CUresult capture(Stream& st_, Op op);
// Work that cannot be captured ends the capture as invalidated.
CUresult refuse_in_capture(Stream& st_);
bool device_ok(State& s, CUdevice d);
std::uint64_t new_handle(State& s, std::uint64_t tag);

// The slot of an exported entry point by name; kEntryCount when there is none (exports.cpp).
std::size_t entry_slot(const char* name);

// ---- Memory (memory.cpp) -----------------------------------------------------------------------

// Gives an allocation's own host bytes back (mapped external memory belongs to its import).
void release_host(const Allocation& a);

// ---- Modules and launches (launch.cpp) ---------------------------------------------------------

CUresult load_module(State& s, CUmodule* out, const std::string& image);

// ---- Parallel runtime (parallel.cpp) -----------------------------------------------------------

// The CPU threads that run kernel blocks (at least 1).
int cpu_threads(State& s);
// Runs every block of the launch, in parallel when its work pays for it; f learns its block cost.
void run_grid(State& s, Function& f, const nk::Launch& l);
// The runner through which a launch's blocks spread their own pieces of work over the same threads.
nk::Tasks block_tasks(State& s);

// Entry points are functions in namespace cpu_driver::entry, spread over the driver's files by
// concern, each declared with the exact type of its slot in the binding layer's table; the
// generated export calls entry::<name>, and every entry point no file implements answers
// CUDA_ERROR_NOT_SUPPORTED (exports.cpp).
namespace entry {
#define STRAVEL_CU(slot, line, name, params, args) \
  std::remove_pointer_t<decltype(stravel::driver::sys::Lib::name)> name;
#include "stravel/driver/sys/names.def"
}  // namespace entry

}  // namespace cpu_driver

// Runs stream work now, or keeps it when the stream is capturing (the lambda's `s` is the state at
// the time the graph runs).
#define RUN_ON(stream, ...)                                                              \
  do {                                                                                   \
    if (Stream* c_ = capturing(s, stream)) return capture(*c_, [=](State& s) { return __VA_ARGS__; }); \
    return __VA_ARGS__;                                                                  \
  } while (0)
