// CPU stand-in for the GPU driver library. It exports every entry point of the driver table; the
// ones the system and its host use are implemented on the CPU below, every other one returns
// CUDA_ERROR_NOT_SUPPORTED.
//
// Work runs at enqueue, on the calling thread, so stream order holds trivially: a device-to-host
// copy has completed and a host-to-device copy has read its source when the call returns. Kernel
// blocks run in parallel on OpenMP. Device addresses lie above every host address (bits 48-55 set),
// so a host dereference of one faults; each allocation gets a fresh range that is never reused.
#include <dlfcn.h>
#include <omp.h>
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
#include <unordered_map>
#include <vector>

#include "cpu_driver/control.h"
#include "nembra_kernels/abi.h"
#include "stravel/driver/sys.h"

using namespace stravel::driver::sys;

// C linkage keeps each entry point's name unmangled, so a loader can find it by its plain name,
// and default visibility exports it even when the library is built with hidden symbols.
#define NEMBRA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace nk = nembra_kernels;

constexpr std::uint64_t kDeviceBase = 0x00A0000000000000ull;
// Alignment of both the host block and the device address. kDeviceBase and kGuard are multiples of
// it too, so next_address stays aligned after each step and no allocation needs its base rounded.
constexpr std::uint64_t kAlign = 256;
constexpr std::uint64_t kGuard = 4096;  // unmapped gap after every allocation
// 4 GiB, the value reset_locked restores before it looks at the environment variable. The limit is
// compared with the byte counts callers asked for, not with the rounded sizes.
constexpr std::uint64_t kDefaultCapacity = 4ull << 30;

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

// One live range of device memory. Kernels and copies work on `host`, while callers see `base`;
// resolve translates between the two. Allocations are found by address rather than held by handle,
// so code that keeps work for later must store the address and look it up again.
struct Allocation {
  std::uint64_t id;
  std::uint64_t base;
  // Size as requested, without the rounding. Bounds checks use this value, so in a 100-byte
  // allocation offset 99 is valid and offset 100 is not, although the host block behind it is 256
  // bytes long.
  std::uint64_t bytes;
  std::uint8_t* host;
  bool managed;  // host-accessible: base == host address
  std::uint64_t external = 0;  // the external memory it maps (its bytes are not the allocation's own)
};

// An imported descriptor together with its mapping. It owns both: cuDestroyExternalMemory and
// reset_locked unmap the bytes and close the descriptor, whereas Allocations that refer to it
// release neither.
struct ExternalMemory {
  std::uint8_t* host;
  std::uint64_t bytes;
  int fd;
};

// Used for graphs and for executable graphs, which live in separate maps of State under handles
// with different tags. An operation holds its own copies of its arguments and receives the State
// when it runs.
struct Graph {
  std::vector<Op> ops;
};

struct Context {
  int device;
  // Retain count of the primary context. At zero the entry stays in the map, so its flags survive,
  // but current_context and the calls that make a context current treat it as gone.
  std::uint64_t retains = 0;
  unsigned flags = 0;
};

struct Stream {
  std::uint64_t context;
  unsigned flags;
  // While this is set, work sent to the stream goes to `captured` instead of running.
  // `invalidated` can be set only during a capture and is reported by cuStreamEndCapture, which
  // clears both.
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

// A loaded kernel library and what belongs to this load of it. `table`, and the descriptors that
// function handles point to, lie inside the library, so they are usable only until cuModuleUnload
// or a reset closes it.
struct Module {
  std::uint64_t context;
  void* library;
  const nk::KernelTable* table;
  std::set<std::string> omitted;
  // Held by pointer so that its address stays the same when the Module is moved into the map; each
  // launch from this module hands that address to the kernel blocks.
  std::unique_ptr<nk::ModuleState> state;
  std::map<std::string, std::uint64_t> functions;  // name -> function handle
};

// Valid only while its module is loaded, because `desc` points into the module's library.
// cuModuleUnload therefore erases a module's functions together with it.
struct Function {
  std::uint64_t module;
  const nk::KernelDesc* desc;
};

struct Injection {
  std::uint64_t remaining;  // calls to let pass before the injected one
  std::uint32_t status;
};

struct State {
  // Recursive because a host function runs inside a driver call, with the lock held, and may call
  // an export again on the same thread.
  std::recursive_mutex mu;
  bool initialized = false;
  int device_count = 1;
  // Reported unchanged as the memory pool attribute; zero also makes cuMemAllocAsync answer
  // CUDA_ERROR_NOT_SUPPORTED.
  int memory_pools = 1;
  std::uint64_t capacity = kDefaultCapacity;

  std::uint64_t next_address = kDeviceBase;
  std::uint64_t next_alloc_id = 1;
  // One counter serves all handle kinds except primary contexts. Like next_address it is not
  // reset, so a stream, module or graph handle from before a reset cannot match a newer object.
  std::uint64_t next_handle = 1;
  // Sum of the requested bytes of allocations that own their memory. Buffers mapped from external
  // memory are left out both when they are added and when they are released, so the two places
  // must agree.
  std::uint64_t used_bytes = 0;
  std::uint64_t launches = 0;
  // A tree map serves two needs here: find_alloc relies on the key order, and pointers to entries
  // stay valid while other entries are added or erased.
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

  std::unordered_map<std::string, std::uint64_t> call_counts;
  std::unordered_map<std::string, std::vector<Injection>> injections;
  bool logging = false;
  std::string log;
  std::string log_snapshot;
  std::string last_load_error;
};

State& st() {
  static State* s = new State();  // never destroyed: calls may come during process exit
  return *s;
}

// Stored as a handle rather than a pointer, so a context released by another thread is noticed at
// the next lookup in current_context. Zero means that no context is current.
thread_local std::uint64_t t_current = 0;  // current context handle of this thread
thread_local std::vector<std::uint64_t> t_stack;

std::uint64_t h(const void* p) { return reinterpret_cast<std::uint64_t>(p); }
template <class T>
T as_handle(std::uint64_t v) {
  return reinterpret_cast<T>(static_cast<std::uintptr_t>(v));
}

// Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192 and 8192 stays 8192. A page
// size that is a multiple of kAlign makes this give the same result for a size before and after
// rounding to kAlign, which lets release_host pass the unrounded size.
std::uint64_t page_round(std::uint64_t bytes) {
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

// Managed memory is host memory at its own address. It gets pages of its own, and a freed range
// stays reserved without access, so no later allocation (managed or by the host heap) can make a
// stale managed address valid again, and a host dereference of one faults.
std::uint8_t* map_managed(std::uint64_t bytes) {
  void* p = mmap(nullptr, page_round(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

// Maps inaccessible pages over the old ones in a single step. Unmapping first and reserving
// afterwards would leave a moment in which another thread's mapping could take the range. The old
// contents are dropped, and MAP_NORESERVE avoids setting swap space aside for the reservation.
void retire_managed(std::uint8_t* host, std::uint64_t bytes) {
  mmap(host, page_round(bytes), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
}

// Gives an allocation's own host bytes back (mapped external memory belongs to its import).
void release_host(const Allocation& a) {
  if (a.external != 0) return;
  if (a.managed) retire_managed(a.host, a.bytes);
  else std::free(a.host);
}

// Releases everything the state owns and restores the defaults; the caller holds the lock. Host
// memory, mappings and libraries must be released before their maps are cleared, since the maps
// hold the only record of them. The same function sets up the state at library load.
void reset_locked(State& s) {
  // This must precede clearing external_memories only in the sense of ownership: release_host
  // skips mapped buffers, and the loop after it unmaps the memory they point into.
  for (auto& [base, a] : s.allocations) release_host(a);
  for (auto& [id, e] : s.external_memories) {
    munmap(e.host, e.bytes);
    close(e.fd);
  }
  s.external_memories.clear();
  s.graphs.clear();
  s.graph_execs.clear();
  for (auto& [p, n] : s.host_allocations) std::free(p);
  for (auto& [id, m] : s.modules) dlclose(m.library);
  s.allocations.clear();
  s.contexts.clear();
  s.streams.clear();
  s.events.clear();
  s.modules.clear();
  s.functions.clear();
  s.host_allocations.clear();
  s.call_counts.clear();
  s.injections.clear();
  s.initialized = false;
  s.device_count = 1;
  s.memory_pools = 1;
  s.capacity = kDefaultCapacity;
  if (const char* env = std::getenv("NEMBRA_CPU_DRIVER_CAPACITY")) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(env, &end, 10);
    // The value counts only when the whole string is a number: "1048576" is taken, while "4g"
    // stops at the g and leaves the default in place.
    if (end != env && *end == '\0') s.capacity = v;
  }
  // Addresses keep rising across resets: a range handed out once is never valid again.
  s.next_alloc_id = 1;
  s.used_bytes = 0;
  s.launches = 0;
  s.logging = false;
  s.log.clear();
  s.last_load_error.clear();
}

// Runs reset_locked when the library is loaded, which applies the capacity from the environment
// before the first driver call. State comes from st(), which creates it on first use, so the order
// of static initialisers does not matter.
struct InitOnLoad {
  InitOnLoad() {
    std::lock_guard<std::recursive_mutex> g(st().mu);
    reset_locked(st());
  }
} init_on_load;

// ---- Lookups (lock held) -------------------------------------------------------------------

Allocation* find_alloc(State& s, std::uint64_t addr) {
  auto it = s.allocations.upper_bound(addr);
  if (it == s.allocations.begin()) return nullptr;
  --it;
  Allocation& a = it->second;
  if (addr >= a.base && addr < a.base + a.bytes) return &a;
  return nullptr;
}

// Host bytes of [addr, addr + n) when it lies inside one live allocation; null otherwise.
std::uint8_t* resolve(State& s, std::uint64_t addr, std::uint64_t n) {
  Allocation* a = find_alloc(s, addr);
  if (a == nullptr) return nullptr;
  std::uint64_t off = addr - a->base;
  // Compares with the bytes left instead of computing addr + n, which could wrap for a huge n. In
  // a 100-byte allocation at offset 60, n = 40 passes and n = 41 is refused. With n = 0 the
  // address itself must still lie inside an allocation.
  if (n > a->bytes - off) return nullptr;
  return a->host + off;
}

// The context this thread may use, or null when none is set or its retains have dropped to zero. A
// stale t_current is left as it is, so the same context works again once it is retained, because
// primary handles are fixed per device.
Context* current_context(State& s) {
  if (t_current == 0) return nullptr;
  auto it = s.contexts.find(t_current);
  if (it == s.contexts.end() || it->second.retains == 0) return nullptr;
  return &it->second;
}

// The default stream (null, or the legacy and per-thread stream values) is always valid.
bool stream_ok(State& s, CUstream stream) {
  std::uint64_t v = h(stream);
  if (v == 0 || v == 1 || v == 2) return true;
  return s.streams.count(v) != 0;
}

// The stream when it is capturing: its work is kept instead of run.
Stream* capturing(State& s, CUstream stream) {
  auto it = s.streams.find(h(stream));
  return it != s.streams.end() && it->second.capturing ? &it->second : nullptr;
}

// Appends one operation in call order. Once the capture is invalidated the operation is dropped
// but the call still succeeds; the failure is reported when the capture ends.
CUresult capture(Stream& st_, Op op) {
  if (!st_.invalidated) st_.captured.push_back(std::move(op));
  return CUDA_SUCCESS;
}

// Work that cannot be captured ends the capture as invalidated.
CUresult refuse_in_capture(Stream& st_) {
  st_.invalidated = true;
  return CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED;
}

bool device_ok(State& s, CUdevice d) { return d >= 0 && d < s.device_count; }

// The tag occupies the bits from 48 up and the counter the bits below, so the OR loses nothing
// while the counter is under 2^48. The third handle of a session, if it is a stream, is
// 0x00B1000000000003.
std::uint64_t new_handle(State& s, std::uint64_t tag) { return tag | s.next_handle++; }

// ---- Memory ----------------------------------------------------------------------------------

CUresult allocate(State& s, CUdeviceptr* dptr, size_t bytes, bool managed) {
  if (dptr == nullptr || bytes == 0) return CUDA_ERROR_INVALID_VALUE;
  if (current_context(s) == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  // Written as a subtraction so that used_bytes + bytes cannot wrap; the first test makes the
  // subtraction valid. With a capacity of 1000 and 900 in use, 100 more bytes fit and 101 do not.
  if (bytes > s.capacity || s.used_bytes > s.capacity - bytes) return CUDA_ERROR_OUT_OF_MEMORY;
  // aligned_alloc wants a size that is a multiple of the alignment. A request for 100 bytes is
  // backed by 256, moves next_address on by 256 + 4096 = 4352, and adds 100 to used_bytes.
  std::uint64_t rounded = (bytes + kAlign - 1) / kAlign * kAlign;
  auto* host = managed ? map_managed(rounded) : static_cast<std::uint8_t*>(std::aligned_alloc(kAlign, rounded));
  if (host == nullptr) return CUDA_ERROR_OUT_OF_MEMORY;
  // New device memory holds no particular value; make that visible instead of handing out zeros.
  std::memset(host, 0xA5, rounded);
  // The base is filled in below, because it depends on the kind: managed memory keeps its host
  // address, and device memory gets the next unused range above the host addresses.
  Allocation a{s.next_alloc_id++, 0, bytes, host, managed};
  if (managed) {
    a.base = h(host);
  } else {
    a.base = s.next_address;
    s.next_address += rounded + kGuard;
  }
  s.used_bytes += bytes;
  s.allocations.emplace(a.base, a);
  *dptr = a.base;
  return CUDA_SUCCESS;
}

// Frees by exact base address; an address inside an allocation is refused. Null is accepted and
// does nothing. For a buffer mapped from external memory only the entry goes away, and the bytes
// stay with the import.
CUresult release(State& s, CUdeviceptr dptr) {
  if (dptr == 0) return CUDA_SUCCESS;
  auto it = s.allocations.find(dptr);
  if (it == s.allocations.end()) return CUDA_ERROR_INVALID_VALUE;  // not a live allocation's base
  if (it->second.external == 0) s.used_bytes -= it->second.bytes;
  release_host(it->second);
  s.allocations.erase(it);
  return CUDA_SUCCESS;
}

// Writes n elements of type T, so n counts elements rather than bytes: n = 10 with 16-bit values
// covers 20 bytes. A zero count succeeds before the address is looked at.
template <class T>
CUresult fill(State& s, CUdeviceptr dst, T value, size_t n) {
  if (n == 0) return CUDA_SUCCESS;
  // The destination must be aligned to the element size, and the second test keeps n * sizeof(T)
  // from wrapping to a small size that resolve would accept.
  if (dst % sizeof(T) != 0 || n > UINT64_MAX / sizeof(T)) return CUDA_ERROR_INVALID_VALUE;
  std::uint8_t* p = resolve(s, dst, n * sizeof(T));
  if (p == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if constexpr (sizeof(T) == 1) {
    std::memset(p, value, n);
  } else {
    // Copies each element with memcpy, so that the raw bytes are written without treating them as
    // an array of T.
    for (size_t i = 0; i < n; ++i) std::memcpy(p + i * sizeof(T), &value, sizeof(T));
  }
  return CUDA_SUCCESS;
}

// Fills `height` rows whose starts are `pitch` bytes apart; width counts elements. With 32-bit
// values, width 10, pitch 64 and height 3, it writes 40 bytes at offsets 0, 64 and 128 and leaves
// the 24 bytes between rows alone. Each row is checked on its own, so when a row fails the rows
// before it have already been written.
template <class T>
CUresult fill_2d(State& s, CUdeviceptr dst, size_t pitch, T value, size_t width, size_t height) {
  if (width == 0 || height == 0) return CUDA_SUCCESS;
  if (pitch < width * sizeof(T)) return CUDA_ERROR_INVALID_VALUE;
  for (size_t row = 0; row < height; ++row) {
    CUresult r = fill<T>(s, dst + row * pitch, value, width);
    if (r != CUDA_SUCCESS) return r;
  }
  return CUDA_SUCCESS;
}

// Only the device side can be checked against a known range; the host pointer is merely tested for
// null. memmove is used because the source may itself be managed memory that overlaps the
// destination.
CUresult copy_htod(State& s, CUdeviceptr dst, const void* src, size_t n) {
  if (n == 0) return CUDA_SUCCESS;
  std::uint8_t* d = resolve(s, dst, n);
  if (d == nullptr || src == nullptr) return CUDA_ERROR_INVALID_VALUE;
  std::memmove(d, src, n);
  return CUDA_SUCCESS;
}

CUresult copy_dtoh(State& s, void* dst, CUdeviceptr src, size_t n) {
  if (n == 0) return CUDA_SUCCESS;
  std::uint8_t* p = resolve(s, src, n);
  if (p == nullptr || dst == nullptr) return CUDA_ERROR_INVALID_VALUE;
  std::memmove(dst, p, n);
  return CUDA_SUCCESS;
}

// Both ranges must each lie inside one live allocation. They may overlap, either within an
// allocation or as two buffers mapped over the same external bytes, hence memmove.
CUresult copy_dtod(State& s, CUdeviceptr dst, CUdeviceptr src, size_t n) {
  if (n == 0) return CUDA_SUCCESS;
  std::uint8_t* d = resolve(s, dst, n);
  std::uint8_t* p = resolve(s, src, n);
  if (d == nullptr || p == nullptr) return CUDA_ERROR_INVALID_VALUE;
  std::memmove(d, p, n);
  return CUDA_SUCCESS;
}

// ---- Modules -----------------------------------------------------------------------------------

std::string trim(std::string v) {
  while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) v.pop_back();
  std::size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  return v.substr(i);
}

// Reads a text image and opens the library it names. The first line must be
// "nembra-kernel-module"; the rest are key=value lines, with blank ones skipped. An image or
// library error stores its reason in last_load_error and returns CUDA_ERROR_INVALID_IMAGE; a
// missing output pointer or context returns earlier and leaves that text alone.
CUresult load_module(State& s, CUmodule* out, const std::string& image) {
  if (out == nullptr) return CUDA_ERROR_INVALID_VALUE;
  Context* ctx = current_context(s);
  if (ctx == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  auto fail = [&](std::string why) {
    s.last_load_error = std::move(why);
    return CUDA_ERROR_INVALID_IMAGE;
  };
  std::istringstream in(image);
  std::string line;
  // Comparing the trimmed line lets an image with carriage returns at its line ends load as well.
  if (!std::getline(in, line) || trim(line) != "nembra-kernel-module") return fail("missing first line");
  std::string library;
  std::set<std::string> omitted;
  std::uint64_t budget = nk::kDefaultGpuFuelBudget;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty()) continue;
    // Splits at the first '=', so a value such as a library path may contain further ones. Spaces
    // around both key and value are dropped.
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) return fail("not a key=value line: " + line);
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    if (key == "library") {
      library = value;
    } else if (key == "omit") {
      // Splits the value at commas. For "a, b" the first pass takes "a" and moves start to 2, and
      // the second finds no further comma, takes " b", trims it to "b" and stops. Empty names are
      // skipped, and repeated omit lines add to the same set, whereas a repeated library line
      // replaces the earlier one.
      std::size_t start = 0;
      while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        std::string name = trim(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!name.empty()) omitted.insert(name);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (key == "fuel_budget") {
      char* end = nullptr;
      budget = std::strtoull(value.c_str(), &end, 10);
      // strtoull stops at the first character it cannot use, so a leftover character means the
      // value was not a plain number. An empty value needs its own test because it leaves nothing
      // behind.
      if (value.empty() || *end != '\0') return fail("bad fuel_budget: " + value);
    } else {
      return fail("unknown key: " + key);
    }
  }
  if (library.empty()) return fail("no library line");
  // RTLD_NOW makes a library with unresolved functions fail here rather than in the middle of a
  // launch. RTLD_LOCAL keeps its symbols out of later lookups by other libraries, so several
  // kernel libraries may export the same table function.
  void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* e = dlerror();
    return fail(std::string("cannot open kernel library: ") + (e ? e : "?"));
  }
  using TableFn = const nk::KernelTable* (*)();
  auto table_fn = reinterpret_cast<TableFn>(dlsym(lib, "nembra_kernels_table"));
  const nk::KernelTable* table = table_fn ? table_fn() : nullptr;
  // The version is checked before any other field of the table is used, since a table of another
  // version may be laid out differently. The library is closed on this path because no Module
  // exists yet to own it.
  if (table == nullptr || table->abi_version != nk::kAbiVersion) {
    dlclose(lib);
    return fail("no kernel table of this contract version in " + library);
  }
  // Each load gets its own state block, even when two modules name the same library. From here on
  // the Module is responsible for the library handle, which cuModuleUnload or reset_locked closes.
  Module m{t_current, lib, table, std::move(omitted), std::make_unique<nk::ModuleState>(), {}};
  std::memset(static_cast<void*>(m.state.get()), 0, sizeof(nk::ModuleState));
  m.state->fuel_budget = budget;
  std::uint64_t handle = new_handle(s, kTagModule);
  s.modules.emplace(handle, std::move(m));
  s.last_load_error.clear();
  *out = as_handle<CUmodule>(handle);
  return CUDA_SUCCESS;
}

// ---- Launch ----------------------------------------------------------------------------------------

std::string hex(std::uint64_t v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*" PRIx64, digits, v);
  return buf;
}

// A launch with its checks done and every parameter read: what a capture keeps.
struct Prepared {
  // Kept as a handle and not a pointer, so that execute can tell when the function's module was
  // unloaded between capture and graph launch.
  std::uint64_t function;
  unsigned grid[3], block[3], shared;
  // One 64-bit slot for each parameter, holding its raw bytes. A buffer parameter is stored as its
  // device address and is not resolved to host memory until execute.
  std::vector<std::uint64_t> raw;
};

// Validates a launch and copies its parameters without running anything. launch calls it before
// deciding between running and capturing, so bad arguments are reported by the launch call itself
// and not later by the graph.
CUresult prepare(State& s, Prepared& p, CUfunction f, unsigned gx, unsigned gy, unsigned gz, unsigned bx,
                 unsigned by, unsigned bz, unsigned shared, CUstream stream, void** params, void** extra) {
  auto fit = s.functions.find(h(f));
  if (fit == s.functions.end() || s.modules.count(fit->second.module) == 0) return CUDA_ERROR_INVALID_HANDLE;
  if (!stream_ok(s, stream)) return CUDA_ERROR_INVALID_HANDLE;
  if (gx == 0 || gy == 0 || gz == 0 || bx == 0 || by == 0 || bz == 0) return CUDA_ERROR_INVALID_VALUE;
  // Each side has its own limit and so does the product: 32 x 32 x 1 is exactly 1024 threads and
  // passes, while 32 x 32 x 2 is refused although each side is small enough.
  if (bx > 1024 || by > 1024 || bz > 64 || std::uint64_t(bx) * by * bz > 1024) return CUDA_ERROR_INVALID_VALUE;
  // These grid limits also keep the block count that execute computes below 2^63, so it fits the
  // signed loop counter there.
  if (gy > 65535 || gz > 65535 || gx > 0x7fffffffu) return CUDA_ERROR_INVALID_VALUE;
  if (shared > 48 * 1024) return CUDA_ERROR_INVALID_VALUE;
  if (extra != nullptr) return CUDA_ERROR_INVALID_VALUE;
  const nk::KernelDesc* desc = fit->second.desc;
  if (desc->num_params > 0 && params == nullptr) return CUDA_ERROR_INVALID_VALUE;
  p.function = h(f);
  p.grid[0] = gx, p.grid[1] = gy, p.grid[2] = gz;
  p.block[0] = bx, p.block[1] = by, p.block[2] = bz;
  p.shared = shared;
  // Every parameter is read now, during the call.
  p.raw.assign(desc->num_params, 0);
  for (std::uint32_t i = 0; i < desc->num_params; ++i) {
    if (params[i] == nullptr) return CUDA_ERROR_INVALID_VALUE;
    nk::Param kind = desc->params[i];
    // Buffers count as wide because what is passed for them is a 64-bit device address.
    bool wide = kind == nk::Param::U64 || kind == nk::Param::F64 || kind == nk::Param::Buf;
    std::memcpy(&p.raw[i], params[i], wide ? 8 : 4);
  }
  return CUDA_SUCCESS;
}

// Runs a prepared launch, either straight away or from a graph. Function and module are looked up
// anew each time, since a graph may run long after prepare checked them. The call returns when all
// blocks have finished.
CUresult execute(State& s, const Prepared& p) {
  auto fit = s.functions.find(p.function);
  if (fit == s.functions.end()) return CUDA_ERROR_INVALID_HANDLE;  // unloaded since it was captured
  auto mit = s.modules.find(fit->second.module);
  if (mit == s.modules.end()) return CUDA_ERROR_INVALID_HANDLE;
  const nk::KernelDesc* desc = fit->second.desc;
  // Buffers resolve to the allocations live now.
  std::vector<nk::BufView> bufs(desc->num_params, nk::BufView{nullptr, 0, 0});
  std::string args;
  for (std::uint32_t i = 0; i < desc->num_params; ++i) {
    nk::Param kind = desc->params[i];
    std::uint64_t v = p.raw[i];
    Allocation* a = kind == nk::Param::Buf ? find_alloc(s, v) : nullptr;
    if (kind == nk::Param::Buf) {
      // The view starts at the address passed and covers the rest of its allocation. A pointer 60
      // bytes into a 100-byte allocation gives a view of 40 bytes. An address outside live memory
      // gives a null view of size 0 that still carries the address, and the launch goes ahead.
      bufs[i] = a != nullptr ? nk::BufView{a->host + (v - a->base), v, a->bytes - (v - a->base)} : nk::BufView{nullptr, v, 0};
    }
    if (s.logging) {
      if (i > 0) args += ", ";
      switch (kind) {
        case nk::Param::U32: args += "u32:" + hex(v, 8); break;
        case nk::Param::F32: args += "f32:" + hex(v, 8); break;
        case nk::Param::U64: args += "u64:" + hex(v, 16); break;
        case nk::Param::F64: args += "f64:" + hex(v, 16); break;
        case nk::Param::Buf:
          // Logs the allocation's number and offset instead of its address. Numbers restart at 1
          // after a reset while device addresses keep rising, so the same sequence of calls logs
          // the same text for live buffers.
          if (a != nullptr) args += "buf:#" + std::to_string(a->id) + "+" + std::to_string(v - a->base);
          else args += "buf:none(" + hex(v, 1) + ")";
          break;
      }
    }
  }
  const unsigned gx = p.grid[0], gy = p.grid[1], gz = p.grid[2];
  if (s.logging) {
    s.log += "launch " + std::string(desc->name) + " grid=(" + std::to_string(gx) + "," + std::to_string(gy) + "," +
             std::to_string(gz) + ") block=(" + std::to_string(p.block[0]) + "," + std::to_string(p.block[1]) + "," +
             std::to_string(p.block[2]) + ") shared=" + std::to_string(p.shared) + " args=[" + args + "]\n";
  }

  // Shared by all blocks of this launch, which may run on several threads at once, hence atomic.
  // Any nonzero value at the end turns the result into CUDA_ERROR_ILLEGAL_ADDRESS.
  std::atomic<std::uint32_t> fault{0};
  nk::Launch l{{gx, gy, gz}, {p.block[0], p.block[1], p.block[2]}, p.shared, desc->num_params, p.raw.data(),
               bufs.data(), &fault, mit->second.state.get()};
  // The first factor is widened so that the product is computed in 64 bits; a grid of 65536 x
  // 65535 blocks would already overflow 32 bits.
  std::uint64_t blocks = std::uint64_t(gx) * gy * gz;
  nk::BlockFn run = desc->run;
  // A single block runs on the calling thread, which spares the cost of a parallel region.
  if (blocks == 1) {
    run(l, 0, 0, 0);
  } else {
    // Spreads the blocks over the OpenMP threads in chunks of 16, handed out as threads become
    // free, so uneven blocks still balance. The calling thread holds the driver lock throughout,
    // so a block on a worker thread that called an export would wait for a lock that is not
    // released until the loop ends.
    std::int64_t n = static_cast<std::int64_t>(blocks);
#pragma omp parallel for schedule(dynamic, 16)
    for (std::int64_t b = 0; b < n; ++b) {
      // Turns the flat index back into grid coordinates, with x running fastest. In a 4 x 3 x 2
      // grid, u = 17 gives x = 17 % 4 = 1, y = (17 / 4) % 3 = 1 and z = 17 / 12 = 1.
      std::uint64_t u = static_cast<std::uint64_t>(b);
      run(l, static_cast<std::uint32_t>(u % gx), static_cast<std::uint32_t>((u / gx) % gy),
          static_cast<std::uint32_t>(u / (std::uint64_t(gx) * gy)));
    }
  }
  // Counts launches that reached the blocks, including those that ended in a fault; launches
  // refused by the checks, or only captured, are not counted.
  ++s.launches;
  return fault.load() ? CUDA_ERROR_ILLEGAL_ADDRESS : CUDA_SUCCESS;
}

CUresult launch(State& s, CUfunction f, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by,
                unsigned bz, unsigned shared, CUstream stream, void** params, void** extra) {
  Prepared p;
  CUresult r = prepare(s, p, f, gx, gy, gz, bx, by, bz, shared, stream, params, extra);
  if (r != CUDA_SUCCESS) return r;
  // The operation holds its own copy of the prepared launch, so the caller's parameter array may
  // go away after the call. Parameter values are thus fixed at capture, while buffer contents and
  // the allocations behind them are those of the time the graph runs.
  if (Stream* c = capturing(s, stream)) return capture(*c, [p](State& s2) { return execute(s2, p); });
  return execute(s, p);
}

// ---- Status texts ------------------------------------------------------------------------------

const char* description(std::uint32_t status) {
  switch (status) {
    case CUDA_SUCCESS: return "no error";
    case CUDA_ERROR_INVALID_VALUE: return "invalid argument";
    case CUDA_ERROR_OUT_OF_MEMORY: return "out of memory";
    case CUDA_ERROR_NOT_INITIALIZED: return "initialization error";
    case CUDA_ERROR_DEINITIALIZED: return "driver shutting down";
    case CUDA_ERROR_NO_DEVICE: return "no CUDA-capable device is detected";
    case CUDA_ERROR_INVALID_DEVICE: return "invalid device ordinal";
    case CUDA_ERROR_INVALID_IMAGE: return "device kernel image is invalid";
    case CUDA_ERROR_INVALID_CONTEXT: return "invalid device context";
    case CUDA_ERROR_FILE_NOT_FOUND: return "file not found";
    case CUDA_ERROR_INVALID_HANDLE: return "invalid resource handle";
    case CUDA_ERROR_NOT_FOUND: return "named symbol not found";
    case CUDA_ERROR_NOT_READY: return "device not ready";
    case CUDA_ERROR_ILLEGAL_ADDRESS: return "an illegal memory access was encountered";
    case CUDA_ERROR_LAUNCH_FAILED: return "unspecified launch failure";
    case CUDA_ERROR_NOT_PERMITTED: return "operation not permitted";
    case CUDA_ERROR_NOT_SUPPORTED: return "operation not supported";
    case CUDA_ERROR_UNKNOWN: return "unknown error";
    default: return nullptr;
  }
}

// The included list expands to one case per status, so the name and the value come from the same
// entry and cannot drift apart. An unlisted value gives null.
const char* driver_status_name(std::uint32_t status) {
  switch (status) {
#define STRAVEL_STATUS(name, value) \
  case value: return #name;
#include "stravel/driver/sys_status.def"
    default: return nullptr;
  }
}

// Known driver statuses: the named ones except the system's own 1000.
bool driver_knows(std::uint32_t status) { return status != NEMBRA_ERROR_OUT_OF_FUEL && driver_status_name(status) != nullptr; }

// Keeps the derived texts for the life of the process, since callers of cuGetErrorString hold bare
// pointers into them. It is neither destroyed nor cleared by a reset, and map entries do not move
// when others are added.
std::map<std::uint32_t, std::string>& generic_descriptions() {
  static auto* m = new std::map<std::uint32_t, std::string>();
  return *m;
}

// A description for every named status: the fixed ones above, else the name in words.
const char* describe(State& s, std::uint32_t status) {
  if (const char* d = description(status)) return d;
  auto& m = generic_descriptions();
  auto it = m.find(status);
  if (it != m.end()) return it->second.c_str();
  // The status must be a named one, because a null name cannot become a string; cuGetErrorString
  // makes sure of that through driver_knows. CUDA_ERROR_ILLEGAL_STATE, for example, becomes
  // "illegal state".
  std::string name = driver_status_name(status);
  const std::string prefix = "CUDA_ERROR_";
  if (name.rfind(prefix, 0) == 0) name = name.substr(prefix.size());
  for (char& c : name) c = c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return m.emplace(status, name).first->second.c_str();
}

}  // namespace

// ---- Implemented entry points --------------------------------------------------------------------
//
// Each is an exact-signature overload in namespace impl; the generated export calls impl::<name>,
// which picks these over the catch-all template that answers CUDA_ERROR_NOT_SUPPORTED.

namespace impl {

// Gives each entry point below the name `s` that RUN_ON expects. It takes no lock: the generated
// export already holds it when it calls into impl.
#define S State& s = st()
// Runs stream work now, or keeps it when the stream is capturing (the lambda's `s` is the state at
// the time the graph runs).
#define RUN_ON(stream, ...)                                                              \
  do {                                                                                   \
    if (Stream* c_ = capturing(s, stream)) return capture(*c_, [=](State& s) { return __VA_ARGS__; }); \
    return __VA_ARGS__;                                                                  \
  } while (0)

// Sets the flag that Call::before checks for other entry points. Calling it again is harmless and
// changes nothing else.
CUresult cuInit(unsigned int Flags) {
  S;
  if (Flags != 0) return CUDA_ERROR_INVALID_VALUE;
  s.initialized = true;
  return CUDA_SUCCESS;
}

CUresult cuDriverGetVersion(int* driverVersion) {
  if (driverVersion == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *driverVersion = 12060;
  return CUDA_SUCCESS;
}

CUresult cuGetErrorName(CUresult error, const char** pStr) {
  if (pStr == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!driver_knows(error)) {
    *pStr = nullptr;
    return CUDA_ERROR_INVALID_VALUE;
  }
  *pStr = driver_status_name(error);
  return CUDA_SUCCESS;
}

CUresult cuGetErrorString(CUresult error, const char** pStr) {
  S;
  if (pStr == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!driver_knows(error)) {
    *pStr = nullptr;
    return CUDA_ERROR_INVALID_VALUE;
  }
  *pStr = describe(s, error);
  return CUDA_SUCCESS;
}

// Devices

CUresult cuDeviceGetCount(int* count) {
  S;
  if (count == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *count = s.device_count;
  return CUDA_SUCCESS;
}

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  S;
  if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!device_ok(s, ordinal)) return CUDA_ERROR_INVALID_DEVICE;
  *device = ordinal;
  return CUDA_SUCCESS;
}

// Reports the fixed device. The block, grid and shared memory limits repeat those that prepare
// enforces, so a change to one must be made in the other too.
CUresult cuDeviceGetAttribute(int* pi, CUdevice_attribute attrib, CUdevice dev) {
  S;
  if (pi == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!device_ok(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  int v = 0;
  switch (attrib) {
    case CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK: v = 1024; break;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X: v = 1024; break;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y: v = 1024; break;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z: v = 64; break;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X: v = 0x7fffffff; break;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y: v = 65535; break;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z: v = 65535; break;
    case CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK: v = 48 * 1024; break;
    case CU_DEVICE_ATTRIBUTE_TOTAL_CONSTANT_MEMORY: v = 64 * 1024; break;
    case CU_DEVICE_ATTRIBUTE_WARP_SIZE: v = 32; break;
    case CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT: v = 16; break;
    case CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR: v = 2048; break;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR: v = 8; break;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR: v = 0; break;
    case CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED: v = s.memory_pools; break;
    default:
      // Attribute numbers from 1 to 149 without a case above succeed and report 0; anything
      // outside that range is an error.
      if (attrib <= 0 || attrib >= 150) return CUDA_ERROR_INVALID_VALUE;
      v = 0;
  }
  *pi = v;
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetName(char* name, int len, CUdevice dev) {
  S;
  if (name == nullptr || len <= 0) return CUDA_ERROR_INVALID_VALUE;
  if (!device_ok(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  std::snprintf(name, static_cast<size_t>(len), "Nembra CPU stand-in device %d", dev);
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetUuid(CUuuid* uuid, CUdevice dev) {
  S;
  if (uuid == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!device_ok(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  // Derives the bytes from the ordinal so that the value is stable between runs and differs
  // between neighbouring devices: device 0 gets 0x40 to 0x4f, device 1 gets 0x50 to 0x5f.
  for (int i = 0; i < 16; ++i) uuid->bytes[i] = static_cast<char>(0x40 + i + 16 * dev);
  return CUDA_SUCCESS;
}
CUresult cuDeviceGetUuid_v2(CUuuid* uuid, CUdevice dev) { return cuDeviceGetUuid(uuid, dev); }

CUresult cuDeviceTotalMem_v2(size_t* bytes, CUdevice dev) {
  S;
  if (bytes == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!device_ok(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  *bytes = s.capacity;
  return CUDA_SUCCESS;
}

CUresult cuDeviceComputeCapability(int* major, int* minor, CUdevice dev) {
  S;
  if (major == nullptr || minor == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!device_ok(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  *major = 8;
  *minor = 0;
  return CUDA_SUCCESS;
}

// Contexts

std::uint64_t primary_handle(int dev) { return kTagContext | static_cast<std::uint64_t>(dev + 1); }

CUresult cuDevicePrimaryCtxRetain(CUcontext* pctx, CUdevice dev) {
  S;
  if (pctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!device_ok(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  // Creates the entry on first use and otherwise keeps the existing one, with any flags set before
  // the first retain.
  Context& c = s.contexts.try_emplace(primary_handle(dev), Context{dev}).first->second;
  ++c.retains;
  *pctx = as_handle<CUcontext>(primary_handle(dev));
  return CUDA_SUCCESS;
}

// Drops one retain. Streams, memory and modules are left alone at zero, but calls that need a
// current context start to fail for threads that had this one.
CUresult cuDevicePrimaryCtxRelease_v2(CUdevice dev) {
  S;
  if (!device_ok(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  auto it = s.contexts.find(primary_handle(dev));
  if (it == s.contexts.end() || it->second.retains == 0) return CUDA_ERROR_INVALID_CONTEXT;
  --it->second.retains;
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxGetState(CUdevice dev, unsigned int* flags, int* active) {
  S;
  if (flags == nullptr || active == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!device_ok(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  auto it = s.contexts.find(primary_handle(dev));
  *active = it != s.contexts.end() && it->second.retains > 0;
  *flags = it != s.contexts.end() ? it->second.flags : 0;
  return CUDA_SUCCESS;
}

// May be called before the first retain: it then creates an entry with zero retains, which
// remembers the flags without making the context active.
CUresult cuDevicePrimaryCtxSetFlags_v2(CUdevice dev, unsigned int flags) {
  S;
  if (!device_ok(s, dev)) return CUDA_ERROR_INVALID_DEVICE;
  s.contexts.try_emplace(primary_handle(dev), Context{dev}).first->second.flags = flags;
  return CUDA_SUCCESS;
}

CUresult cuCtxGetCurrent(CUcontext* pctx) {
  if (pctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
  *pctx = as_handle<CUcontext>(t_current);
  return CUDA_SUCCESS;
}

CUresult cuCtxSetCurrent(CUcontext ctx) {
  S;
  std::uint64_t v = h(ctx);
  // A null context is accepted and leaves the thread without one. Setting replaces the current
  // context and does not touch the push stack.
  if (v != 0) {
    auto it = s.contexts.find(v);
    if (it == s.contexts.end() || it->second.retains == 0) return CUDA_ERROR_INVALID_CONTEXT;
  }
  t_current = v;
  return CUDA_SUCCESS;
}

CUresult cuCtxPushCurrent_v2(CUcontext ctx) {
  S;
  auto it = s.contexts.find(h(ctx));
  if (it == s.contexts.end() || it->second.retains == 0) return CUDA_ERROR_INVALID_CONTEXT;
  // Saves the previous context even when it is zero, so that the matching pop returns the thread
  // to having none.
  t_stack.push_back(t_current);
  t_current = h(ctx);
  return CUDA_SUCCESS;
}

// Hands back the context being removed and restores the one saved by the last push. With an empty
// stack, as after a plain cuCtxSetCurrent, the thread is left without a context.
CUresult cuCtxPopCurrent_v2(CUcontext* pctx) {
  if (t_current == 0) return CUDA_ERROR_INVALID_CONTEXT;
  if (pctx != nullptr) *pctx = as_handle<CUcontext>(t_current);
  t_current = t_stack.empty() ? 0 : t_stack.back();
  if (!t_stack.empty()) t_stack.pop_back();
  return CUDA_SUCCESS;
}

CUresult cuCtxGetDevice(CUdevice* device) {
  S;
  if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
  Context* c = current_context(s);
  if (c == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  *device = c->device;
  return CUDA_SUCCESS;
}

// Work has already finished by the time any call returns, so the only thing left to check is that
// a context is current.
CUresult cuCtxSynchronize() {
  S;
  return current_context(s) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_CONTEXT;
}

CUresult cuCtxSetFlags(unsigned int flags) {
  S;
  Context* c = current_context(s);
  if (c == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  c->flags = flags;
  return CUDA_SUCCESS;
}

CUresult cuCtxGetFlags(unsigned int* flags) {
  S;
  if (flags == nullptr) return CUDA_ERROR_INVALID_VALUE;
  Context* c = current_context(s);
  if (c == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  *flags = c->flags;
  return CUDA_SUCCESS;
}

// Streams

CUresult cuStreamCreate(CUstream* phStream, unsigned int Flags) {
  S;
  if (phStream == nullptr || (Flags & ~1u) != 0) return CUDA_ERROR_INVALID_VALUE;
  if (current_context(s) == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  std::uint64_t handle = new_handle(s, kTagStream);
  s.streams.emplace(handle, Stream{t_current, Flags, false, false, {}});
  *phStream = as_handle<CUstream>(handle);
  return CUDA_SUCCESS;
}

CUresult cuStreamCreateWithPriority(CUstream* phStream, unsigned int flags, int priority) {
  return cuStreamCreate(phStream, flags);
}

CUresult cuStreamDestroy_v2(CUstream hStream) {
  S;
  return s.streams.erase(h(hStream)) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

// Waiting has no place in a recorded list of operations, so on a capturing stream the call fails
// and spoils the capture. Otherwise only the handle needs checking.
CUresult cuStreamSynchronize(CUstream hStream) {
  S;
  if (Stream* c = capturing(s, hStream)) return refuse_in_capture(*c);
  return stream_ok(s, hStream) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

CUresult cuStreamQuery(CUstream hStream) {
  S;
  return stream_ok(s, hStream) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

CUresult cuStreamWaitEvent(CUstream hStream, CUevent hEvent, unsigned int Flags) {
  S;
  if (!stream_ok(s, hStream) || s.events.count(h(hEvent)) == 0) return CUDA_ERROR_INVALID_HANDLE;
  if (Flags != 0 && Flags != 1) return CUDA_ERROR_INVALID_VALUE;
  return CUDA_SUCCESS;  // work ran at enqueue: everything recorded before has completed
}

// A created stream reports the context it was made in, whatever is current now; the default stream
// values have no entry and report the calling thread's context.
CUresult cuStreamGetCtx(CUstream hStream, CUcontext* pctx) {
  S;
  if (pctx == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto it = s.streams.find(h(hStream));
  if (it != s.streams.end()) {
    *pctx = as_handle<CUcontext>(it->second.context);
    return CUDA_SUCCESS;
  }
  if (!stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  if (current_context(s) == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  *pctx = as_handle<CUcontext>(t_current);
  return CUDA_SUCCESS;
}

CUresult cuStreamGetFlags(CUstream hStream, unsigned int* flags) {
  S;
  if (flags == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto it = s.streams.find(h(hStream));
  if (it != s.streams.end()) {
    *flags = it->second.flags;
    return CUDA_SUCCESS;
  }
  if (!stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  *flags = 0;
  return CUDA_SUCCESS;
}

CUresult cuStreamIsCapturing(CUstream hStream, CUstreamCaptureStatus* captureStatus) {
  S;
  if (captureStatus == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  Stream* c = capturing(s, hStream);
  *captureStatus = c == nullptr      ? CU_STREAM_CAPTURE_STATUS_NONE
                   : c->invalidated ? CU_STREAM_CAPTURE_STATUS_INVALIDATED
                                    : CU_STREAM_CAPTURE_STATUS_ACTIVE;
  return CUDA_SUCCESS;
}

// Stream capture and graphs: a capturing stream keeps its work as a list of operations; a graph is
// that list, an executable graph a copy of it, and launching one runs the list in order on the
// launching stream (or appends it to that stream's capture).

CUresult cuStreamBeginCapture_v2(CUstream hStream, CUstreamCaptureMode mode) {
  S;
  if (mode < CU_STREAM_CAPTURE_MODE_GLOBAL || mode > CU_STREAM_CAPTURE_MODE_RELAXED) return CUDA_ERROR_INVALID_VALUE;
  auto it = s.streams.find(h(hStream));
  if (it == s.streams.end()) return stream_ok(s, hStream) ? CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED : CUDA_ERROR_INVALID_HANDLE;
  if (it->second.capturing) return CUDA_ERROR_ILLEGAL_STATE;
  it->second.capturing = true;
  it->second.invalidated = false;
  it->second.captured.clear();
  return CUDA_SUCCESS;
}

CUresult cuStreamEndCapture(CUstream hStream, CUgraph* phGraph) {
  S;
  if (phGraph == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto it = s.streams.find(h(hStream));
  if (it == s.streams.end()) return stream_ok(s, hStream) ? CUDA_ERROR_ILLEGAL_STATE : CUDA_ERROR_INVALID_HANDLE;
  Stream& st_ = it->second;
  if (!st_.capturing) return CUDA_ERROR_ILLEGAL_STATE;
  st_.capturing = false;
  // Takes the list out and ends the capture before looking at `invalidated`, so that the stream is
  // ready for ordinary work or a new capture whichever way this call returns.
  std::vector<Op> ops = std::move(st_.captured);
  st_.captured.clear();
  if (st_.invalidated) {
    st_.invalidated = false;
    *phGraph = nullptr;
    return CUDA_ERROR_STREAM_CAPTURE_INVALIDATED;
  }
  std::uint64_t g = new_handle(s, kTagGraph);
  s.graphs.emplace(g, Graph{std::move(ops)});
  *phGraph = as_handle<CUgraph>(g);
  return CUDA_SUCCESS;
}

CUresult cuGraphCreate(CUgraph* phGraph, unsigned int flags) {
  S;
  if (phGraph == nullptr || flags != 0) return CUDA_ERROR_INVALID_VALUE;
  std::uint64_t g = new_handle(s, kTagGraph);
  s.graphs.emplace(g, Graph{});
  *phGraph = as_handle<CUgraph>(g);
  return CUDA_SUCCESS;
}

CUresult cuGraphGetNodes(CUgraph hGraph, CUgraphNode* nodes, size_t* numNodes) {
  S;
  if (numNodes == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto it = s.graphs.find(h(hGraph));
  if (it == s.graphs.end()) return CUDA_ERROR_INVALID_HANDLE;
  if (nodes != nullptr) return CUDA_ERROR_NOT_SUPPORTED;  // nodes have no handles here, only a count
  *numNodes = it->second.ops.size();
  return CUDA_SUCCESS;
}

// Copies the operations, so the source graph can be destroyed, or instantiated again, without
// affecting this executable graph.
CUresult cuGraphInstantiateWithFlags(CUgraphExec* phGraphExec, CUgraph hGraph, unsigned long long flags) {
  S;
  if (phGraphExec == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto it = s.graphs.find(h(hGraph));
  if (it == s.graphs.end()) return CUDA_ERROR_INVALID_HANDLE;
  std::uint64_t e = new_handle(s, kTagGraphExec);
  s.graph_execs.emplace(e, Graph{it->second.ops});
  *phGraphExec = as_handle<CUgraphExec>(e);
  return CUDA_SUCCESS;
}

CUresult cuGraphLaunch(CUgraphExec hGraphExec, CUstream hStream) {
  S;
  auto it = s.graph_execs.find(h(hGraphExec));
  if (it == s.graph_execs.end() || !stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  if (Stream* c = capturing(s, hStream)) {
    // A launch into a capturing stream runs nothing: the operations are added one by one to the
    // capture, so the resulting graph holds them directly and not a reference to this one.
    for (const Op& op : it->second.ops) capture(*c, op);
    return CUDA_SUCCESS;
  }
  std::vector<Op> ops = it->second.ops;  // an operation may destroy the graph it runs in
  for (const Op& op : ops) {
    // Stops at the first operation that fails and returns its status. The effects of the
    // operations before it remain, and those after it do not run.
    CUresult r = op(s);
    if (r != CUDA_SUCCESS) return r;
  }
  return CUDA_SUCCESS;
}

CUresult cuGraphDestroy(CUgraph hGraph) {
  S;
  return s.graphs.erase(h(hGraph)) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

CUresult cuGraphExecDestroy(CUgraphExec hGraphExec) {
  S;
  return s.graph_execs.erase(h(hGraphExec)) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

// External memory: an opaque file descriptor whose bytes are mapped into the process; mapped
// buffers are device allocations over those bytes (fresh device addresses, the same memory).

CUresult cuImportExternalMemory(CUexternalMemory* extMem_out, const CUDA_EXTERNAL_MEMORY_HANDLE_DESC* memHandleDesc) {
  S;
  if (extMem_out == nullptr || memHandleDesc == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (current_context(s) == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  if (memHandleDesc->type != CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD) return CUDA_ERROR_NOT_SUPPORTED;
  int fd = memHandleDesc->handle.fd;
  std::uint64_t bytes = memHandleDesc->size;
  if (fd < 0 || bytes == 0 || memHandleDesc->flags != 0) return CUDA_ERROR_INVALID_VALUE;
  // Bytes past the end of the file would fault on access instead of failing here.
  struct stat file;
  if (fstat(fd, &file) != 0 || file.st_size < 0 || bytes > static_cast<std::uint64_t>(file.st_size))
    return CUDA_ERROR_INVALID_VALUE;
  void* host = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (host == MAP_FAILED) return CUDA_ERROR_INVALID_VALUE;
  std::uint64_t e = new_handle(s, kTagExternalMemory);
  s.external_memories.emplace(e, ExternalMemory{static_cast<std::uint8_t*>(host), bytes, fd});  // owns fd now
  *extMem_out = as_handle<CUexternalMemory>(e);
  return CUDA_SUCCESS;
}

CUresult cuExternalMemoryGetMappedBuffer(CUdeviceptr* devPtr, CUexternalMemory extMem,
                                         const CUDA_EXTERNAL_MEMORY_BUFFER_DESC* bufferDesc) {
  S;
  if (devPtr == nullptr || bufferDesc == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto it = s.external_memories.find(h(extMem));
  if (it == s.external_memories.end()) return CUDA_ERROR_INVALID_HANDLE;
  const ExternalMemory& e = it->second;
  std::uint64_t off = bufferDesc->offset, len = bufferDesc->size;
  // Testing the offset first keeps the subtraction from wrapping. For an import of 4096 bytes,
  // offset 1024 with size 3072 just fits, and size 3073 is refused.
  if (len == 0 || bufferDesc->flags != 0 || off > e.bytes || len > e.bytes - off) return CUDA_ERROR_INVALID_VALUE;
  // Takes a new device range without raising used_bytes, since the memory is not the driver's.
  // Several buffers may cover the same bytes, each with its own id and address. The nonzero
  // `external` handle is what release, release_host and the counters test.
  Allocation a{s.next_alloc_id++, s.next_address, len, e.host + off, false, it->first};
  s.next_address += (len + kAlign - 1) / kAlign * kAlign + kGuard;
  s.allocations.emplace(a.base, a);
  *devPtr = a.base;
  return CUDA_SUCCESS;
}

CUresult cuDestroyExternalMemory(CUexternalMemory extMem) {
  S;
  auto it = s.external_memories.find(h(extMem));
  if (it == s.external_memories.end()) return CUDA_ERROR_INVALID_HANDLE;
  // Buffers still mapped from it stop being valid device memory.
  for (auto a = s.allocations.begin(); a != s.allocations.end();) {
    if (a->second.external == it->first) a = s.allocations.erase(a);
    else ++a;
  }
  munmap(it->second.host, it->second.bytes);
  close(it->second.fd);
  s.external_memories.erase(it);
  return CUDA_SUCCESS;
}

// The function runs on the calling thread before this call returns. On a capturing stream it runs
// once per graph launch instead, each time with the same userData pointer, which must stay valid
// for as long as the graph is launched.
CUresult cuLaunchHostFunc(CUstream hStream, CUhostFn fn, void* userData) {
  S;
  if (fn == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (!stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  // The lock is recursive: a callback may not call the driver on a real GPU, but may here.
  RUN_ON(hStream, (fn(userData), CUDA_SUCCESS));
}

CUresult cuStreamAttachMemAsync(CUstream hStream, CUdeviceptr dptr, size_t length, unsigned int flags) {
  S;
  if (!stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  Allocation* a = find_alloc(s, dptr);
  // Accepts the base address of a managed allocation and, with a nonzero length, its full size.
  // Nothing is recorded, since the memory is host-accessible from the start.
  if (a == nullptr || !a->managed || a->base != dptr) return CUDA_ERROR_INVALID_VALUE;
  if (length != 0 && length != a->bytes) return CUDA_ERROR_INVALID_VALUE;
  return CUDA_SUCCESS;
}

// Events

CUresult record_event(State& s, std::uint64_t event) {
  auto it = s.events.find(event);
  if (it == s.events.end()) return CUDA_ERROR_INVALID_HANDLE;  // destroyed since it was captured
  it->second.recorded = true;
  it->second.when = std::chrono::steady_clock::now();
  return CUDA_SUCCESS;
}

CUresult cuEventCreate(CUevent* phEvent, unsigned int Flags) {
  S;
  if (phEvent == nullptr || (Flags & ~7u) != 0) return CUDA_ERROR_INVALID_VALUE;
  if (current_context(s) == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  std::uint64_t handle = new_handle(s, kTagEvent);
  s.events.emplace(handle, Event{t_current, Flags});
  *phEvent = as_handle<CUevent>(handle);
  return CUDA_SUCCESS;
}

CUresult cuEventDestroy_v2(CUevent hEvent) {
  S;
  return s.events.erase(h(hEvent)) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

// The event is checked here so that a bad handle fails at the call, and again in record_event when
// the work runs. On a capturing stream the event stays as it was until the graph is launched.
CUresult cuEventRecord(CUevent hEvent, CUstream hStream) {
  S;
  if (s.events.count(h(hEvent)) == 0 || !stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  RUN_ON(hStream, record_event(s, h(hEvent)));
}

CUresult cuEventRecordWithFlags(CUevent hEvent, CUstream hStream, unsigned int flags) {
  return cuEventRecord(hEvent, hStream);
}

CUresult cuEventSynchronize(CUevent hEvent) {
  S;
  return s.events.count(h(hEvent)) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

CUresult cuEventQuery(CUevent hEvent) {
  S;
  return s.events.count(h(hEvent)) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

CUresult cuEventElapsedTime(float* pMilliseconds, CUevent hStart, CUevent hEnd) {
  S;
  if (pMilliseconds == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto a = s.events.find(h(hStart));
  auto b = s.events.find(h(hEnd));
  if (a == s.events.end() || b == s.events.end()) return CUDA_ERROR_INVALID_HANDLE;
  if ((a->second.flags | b->second.flags) & CU_EVENT_DISABLE_TIMING) return CUDA_ERROR_INVALID_HANDLE;
  if (!a->second.recorded || !b->second.recorded) return CUDA_ERROR_NOT_READY;
  *pMilliseconds = std::chrono::duration<float, std::milli>(b->second.when - a->second.when).count();
  return CUDA_SUCCESS;
}

// Memory

CUresult cuMemAlloc_v2(CUdeviceptr* dptr, size_t bytesize) {
  S;
  return allocate(s, dptr, bytesize, false);
}

CUresult cuMemAllocAsync(CUdeviceptr* dptr, size_t bytesize, CUstream hStream) {
  S;
  if (!s.memory_pools) return CUDA_ERROR_NOT_SUPPORTED;
  if (!stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  // An allocation must return its address at once, which a captured operation could not do, so it
  // invalidates the capture.
  if (Stream* c = capturing(s, hStream)) return refuse_in_capture(*c);
  return allocate(s, dptr, bytesize, false);
}

CUresult cuMemAllocManaged(CUdeviceptr* dptr, size_t bytesize, unsigned int flags) {
  S;
  if (flags != CU_MEM_ATTACH_GLOBAL && flags != CU_MEM_ATTACH_HOST) return CUDA_ERROR_INVALID_VALUE;
  return allocate(s, dptr, bytesize, true);
}

CUresult cuMemFree_v2(CUdeviceptr dptr) {
  S;
  return release(s, dptr);
}

// Any allocation may be freed in stream order, whichever call made it.
CUresult cuMemFreeAsync(CUdeviceptr dptr, CUstream hStream) {
  S;
  if (!stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  if (Stream* c = capturing(s, hStream)) return refuse_in_capture(*c);
  return release(s, dptr);
}

CUresult cuMemGetInfo_v2(size_t* free, size_t* total) {
  S;
  if (free == nullptr || total == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (current_context(s) == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  *total = s.capacity;
  *free = s.used_bytes < s.capacity ? s.capacity - s.used_bytes : 0;  // the capacity may be lowered below use
  return CUDA_SUCCESS;
}

// Accepts any address inside a live allocation and reports the range as requested, without
// rounding. Either output may be null when the caller wants only the other.
CUresult cuMemGetAddressRange_v2(CUdeviceptr* pbase, size_t* psize, CUdeviceptr dptr) {
  S;
  Allocation* a = find_alloc(s, dptr);
  if (a == nullptr) return CUDA_ERROR_NOT_FOUND;
  if (pbase != nullptr) *pbase = a->base;
  if (psize != nullptr) *psize = a->bytes;
  return CUDA_SUCCESS;
}

// Page-locked host memory is plain aligned host memory here. It is listed in host_allocations so
// that cuMemFreeHost can recognise it, and it does not count against the device capacity.
CUresult cuMemHostAlloc(void** pp, size_t bytesize, unsigned int Flags) {
  S;
  if (pp == nullptr || bytesize == 0 || (Flags & ~0xfu) != 0) return CUDA_ERROR_INVALID_VALUE;
  if (current_context(s) == nullptr) return CUDA_ERROR_INVALID_CONTEXT;
  void* p = std::aligned_alloc(kAlign, (bytesize + kAlign - 1) / kAlign * kAlign);
  if (p == nullptr) return CUDA_ERROR_OUT_OF_MEMORY;
  s.host_allocations.emplace(p, bytesize);
  *pp = p;
  return CUDA_SUCCESS;
}

CUresult cuMemAllocHost_v2(void** pp, size_t bytesize) { return cuMemHostAlloc(pp, bytesize, 0); }

CUresult cuMemFreeHost(void* p) {
  S;
  auto it = s.host_allocations.find(p);
  if (it == s.host_allocations.end()) return CUDA_ERROR_INVALID_VALUE;
  std::free(p);
  s.host_allocations.erase(it);
  return CUDA_SUCCESS;
}

// Shared check of the advice and prefetch calls, which otherwise have no effect: the range must
// lie inside one live managed allocation. A zero count passes as long as the address itself does.
CUresult advise_range(State& s, CUdeviceptr devPtr, size_t count) {
  Allocation* a = find_alloc(s, devPtr);
  if (a == nullptr || !a->managed || resolve(s, devPtr, count) == nullptr) return CUDA_ERROR_INVALID_VALUE;
  return CUDA_SUCCESS;
}

CUresult cuMemAdvise_v2(CUdeviceptr devPtr, size_t count, CUmem_advise advice, CUmemLocation location) {
  S;
  if (advice < CU_MEM_ADVISE_SET_READ_MOSTLY || advice > CU_MEM_ADVISE_UNSET_ACCESSED_BY) return CUDA_ERROR_INVALID_VALUE;
  return advise_range(s, devPtr, count);
}

CUresult cuMemPrefetchAsync_v2(CUdeviceptr devPtr, size_t count, CUmemLocation location, unsigned int flags,
                               CUstream hStream) {
  S;
  if (!stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  return advise_range(s, devPtr, count);
}

CUresult cuMemsetD8_v2(CUdeviceptr d, unsigned char uc, size_t N) { S; return fill<std::uint8_t>(s, d, uc, N); }
CUresult cuMemsetD16_v2(CUdeviceptr d, unsigned short us, size_t N) { S; return fill<std::uint16_t>(s, d, us, N); }
CUresult cuMemsetD32_v2(CUdeviceptr d, unsigned int ui, size_t N) { S; return fill<std::uint32_t>(s, d, ui, N); }
// The asynchronous variants check the stream first and then use RUN_ON, so on a stream that is not
// capturing they do the same as the plain call. While capturing, the address range is checked when
// the graph runs and not at this call.
CUresult cuMemsetD8Async(CUdeviceptr d, unsigned char uc, size_t N, CUstream st_) {
  S;
  if (!stream_ok(s, st_)) return CUDA_ERROR_INVALID_HANDLE;
  RUN_ON(st_, fill<std::uint8_t>(s, d, uc, N));
}
CUresult cuMemsetD16Async(CUdeviceptr d, unsigned short us, size_t N, CUstream st_) {
  S;
  if (!stream_ok(s, st_)) return CUDA_ERROR_INVALID_HANDLE;
  RUN_ON(st_, fill<std::uint16_t>(s, d, us, N));
}
CUresult cuMemsetD32Async(CUdeviceptr d, unsigned int ui, size_t N, CUstream st_) {
  S;
  if (!stream_ok(s, st_)) return CUDA_ERROR_INVALID_HANDLE;
  RUN_ON(st_, fill<std::uint32_t>(s, d, ui, N));
}
CUresult cuMemsetD2D8_v2(CUdeviceptr d, size_t p, unsigned char uc, size_t w, size_t hgt) {
  S;
  return fill_2d<std::uint8_t>(s, d, p, uc, w, hgt);
}
CUresult cuMemsetD2D16_v2(CUdeviceptr d, size_t p, unsigned short us, size_t w, size_t hgt) {
  S;
  return fill_2d<std::uint16_t>(s, d, p, us, w, hgt);
}
CUresult cuMemsetD2D32_v2(CUdeviceptr d, size_t p, unsigned int ui, size_t w, size_t hgt) {
  S;
  return fill_2d<std::uint32_t>(s, d, p, ui, w, hgt);
}
CUresult cuMemsetD2D8Async(CUdeviceptr d, size_t p, unsigned char uc, size_t w, size_t hgt, CUstream st_) {
  S;
  if (!stream_ok(s, st_)) return CUDA_ERROR_INVALID_HANDLE;
  RUN_ON(st_, fill_2d<std::uint8_t>(s, d, p, uc, w, hgt));
}
CUresult cuMemsetD2D16Async(CUdeviceptr d, size_t p, unsigned short us, size_t w, size_t hgt, CUstream st_) {
  S;
  if (!stream_ok(s, st_)) return CUDA_ERROR_INVALID_HANDLE;
  RUN_ON(st_, fill_2d<std::uint16_t>(s, d, p, us, w, hgt));
}
CUresult cuMemsetD2D32Async(CUdeviceptr d, size_t p, unsigned int ui, size_t w, size_t hgt, CUstream st_) {
  S;
  if (!stream_ok(s, st_)) return CUDA_ERROR_INVALID_HANDLE;
  RUN_ON(st_, fill_2d<std::uint32_t>(s, d, p, ui, w, hgt));
}

CUresult cuMemcpyHtoD_v2(CUdeviceptr dstDevice, const void* srcHost, size_t ByteCount) {
  S;
  return copy_htod(s, dstDevice, srcHost, ByteCount);
}
// On a capturing stream the operation keeps the source pointer and not the bytes. The host memory
// is read at each graph launch and has to stay valid until the last one.
CUresult cuMemcpyHtoDAsync_v2(CUdeviceptr dstDevice, const void* srcHost, size_t ByteCount, CUstream hStream) {
  S;
  if (!stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  RUN_ON(hStream, copy_htod(s, dstDevice, srcHost, ByteCount));
}
CUresult cuMemcpyDtoH_v2(void* dstHost, CUdeviceptr srcDevice, size_t ByteCount) {
  S;
  return copy_dtoh(s, dstHost, srcDevice, ByteCount);
}
// When captured, the destination is likewise kept as a pointer, and each launch of the graph
// writes to it again.
CUresult cuMemcpyDtoHAsync_v2(void* dstHost, CUdeviceptr srcDevice, size_t ByteCount, CUstream hStream) {
  S;
  if (!stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  RUN_ON(hStream, copy_dtoh(s, dstHost, srcDevice, ByteCount));
}
CUresult cuMemcpyDtoD_v2(CUdeviceptr dstDevice, CUdeviceptr srcDevice, size_t ByteCount) {
  S;
  return copy_dtod(s, dstDevice, srcDevice, ByteCount);
}
CUresult cuMemcpyDtoDAsync_v2(CUdeviceptr dstDevice, CUdeviceptr srcDevice, size_t ByteCount, CUstream hStream) {
  S;
  if (!stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  RUN_ON(hStream, copy_dtod(s, dstDevice, srcDevice, ByteCount));
}
CUresult cuMemcpy(CUdeviceptr dst, CUdeviceptr src, size_t ByteCount) {
  S;
  return copy_dtod(s, dst, src, ByteCount);
}
CUresult cuMemcpyAsync(CUdeviceptr dst, CUdeviceptr src, size_t ByteCount, CUstream hStream) {
  S;
  if (!stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  RUN_ON(hStream, copy_dtod(s, dst, src, ByteCount));
}

// Modules and functions

CUresult cuModuleLoad(CUmodule* module, const char* fname) {
  S;
  if (module == nullptr || fname == nullptr) return CUDA_ERROR_INVALID_VALUE;
  std::ifstream f(fname, std::ios::binary);
  if (!f) {
    s.last_load_error = std::string("cannot read ") + fname;
    return CUDA_ERROR_FILE_NOT_FOUND;
  }
  std::stringstream text;
  text << f.rdbuf();
  return load_module(s, module, text.str());
}

// The image is read as text up to its first zero byte, so it must be zero-terminated. cuModuleLoad
// reads the file itself and does not depend on a terminator.
CUresult cuModuleLoadData(CUmodule* module, const void* image) {
  S;
  if (module == nullptr || image == nullptr) return CUDA_ERROR_INVALID_VALUE;
  return load_module(s, module, std::string(static_cast<const char*>(image)));
}

CUresult cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned int numOptions, CUjit_option* options,
                            void** optionValues) {
  return cuModuleLoadData(module, image);
}

CUresult cuModuleUnload(CUmodule hmod) {
  S;
  auto it = s.modules.find(h(hmod));
  if (it == s.modules.end()) return CUDA_ERROR_INVALID_HANDLE;
  // Function handles go first, since their descriptors lie in the library about to be closed. A
  // graph that still holds a launch of one of them then gets CUDA_ERROR_INVALID_HANDLE from
  // execute instead of calling into an unloaded library.
  for (auto& [name, fh] : it->second.functions) s.functions.erase(fh);
  dlclose(it->second.library);
  s.modules.erase(it);
  return CUDA_SUCCESS;
}

CUresult cuModuleGetFunction(CUfunction* hfunc, CUmodule hmod, const char* name) {
  S;
  if (hfunc == nullptr || name == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto it = s.modules.find(h(hmod));
  if (it == s.modules.end()) return CUDA_ERROR_INVALID_HANDLE;
  Module& m = it->second;
  // The first lookup of a name creates a handle and later ones return the same, so handles can be
  // compared and do not pile up in s.functions.
  auto known = m.functions.find(name);
  if (known != m.functions.end()) {
    *hfunc = as_handle<CUfunction>(known->second);
    return CUDA_SUCCESS;
  }
  // Names listed under "omit" in the image answer as though the library did not contain them;
  // cuModuleGetFunctionCount leaves them out in the same way.
  if (m.omitted.count(name)) return CUDA_ERROR_NOT_FOUND;
  for (std::uint32_t i = 0; i < m.table->count; ++i) {
    const nk::KernelDesc& d = m.table->kernels[i];
    if (std::strcmp(d.name, name) == 0) {
      std::uint64_t fh = new_handle(s, kTagFunction);
      s.functions.emplace(fh, Function{it->first, &d});
      m.functions.emplace(name, fh);
      *hfunc = as_handle<CUfunction>(fh);
      return CUDA_SUCCESS;
    }
  }
  return CUDA_ERROR_NOT_FOUND;
}

CUresult cuModuleGetFunctionCount(unsigned int* count, CUmodule mod) {
  S;
  if (count == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto it = s.modules.find(h(mod));
  if (it == s.modules.end()) return CUDA_ERROR_INVALID_HANDLE;
  unsigned n = 0;
  for (std::uint32_t i = 0; i < it->second.table->count; ++i)
    n += it->second.omitted.count(it->second.table->kernels[i].name) == 0;
  *count = n;
  return CUDA_SUCCESS;
}

CUresult cuFuncGetName(const char** name, CUfunction hfunc) {
  S;
  if (name == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto it = s.functions.find(h(hfunc));
  if (it == s.functions.end()) return CUDA_ERROR_INVALID_HANDLE;
  *name = it->second.desc->name;
  return CUDA_SUCCESS;
}

CUresult cuFuncGetModule(CUmodule* hmod, CUfunction hfunc) {
  S;
  if (hmod == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto it = s.functions.find(h(hfunc));
  if (it == s.functions.end()) return CUDA_ERROR_INVALID_HANDLE;
  *hmod = as_handle<CUmodule>(it->second.module);
  return CUDA_SUCCESS;
}

CUresult cuFuncGetAttribute(int* pi, CUfunction_attribute attrib, CUfunction hfunc) {
  S;
  if (pi == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (s.functions.count(h(hfunc)) == 0) return CUDA_ERROR_INVALID_HANDLE;
  switch (attrib) {
    case CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK: *pi = 1024; return CUDA_SUCCESS;
    case CU_FUNC_ATTRIBUTE_NUM_REGS: *pi = 32; return CUDA_SUCCESS;
    case CU_FUNC_ATTRIBUTE_PTX_VERSION:
    case CU_FUNC_ATTRIBUTE_BINARY_VERSION: *pi = 80; return CUDA_SUCCESS;
    case CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES: *pi = 48 * 1024; return CUDA_SUCCESS;
    default:
      if (attrib < 0 || attrib > 20) return CUDA_ERROR_INVALID_VALUE;
      *pi = 0;
      return CUDA_SUCCESS;
  }
}

CUresult cuFuncSetAttribute(CUfunction hfunc, CUfunction_attribute attrib, int value) {
  S;
  if (s.functions.count(h(hfunc)) == 0) return CUDA_ERROR_INVALID_HANDLE;
  if (attrib < 0 || attrib > 20) return CUDA_ERROR_INVALID_VALUE;
  return CUDA_SUCCESS;
}

CUresult cuFuncSetCacheConfig(CUfunction hfunc, CUfunc_cache config) {
  S;
  if (s.functions.count(h(hfunc)) == 0) return CUDA_ERROR_INVALID_HANDLE;
  if (config < CU_FUNC_CACHE_PREFER_NONE || config > CU_FUNC_CACHE_PREFER_EQUAL) return CUDA_ERROR_INVALID_VALUE;
  return CUDA_SUCCESS;
}

// Occupancy: a fixed machine of 16 multiprocessors with 2048 threads and 48 KiB shared memory each.

CUresult occupancy_blocks(State& s, int* numBlocks, CUfunction func, int blockSize) {
  if (numBlocks == nullptr || blockSize <= 0 || blockSize > 1024) return CUDA_ERROR_INVALID_VALUE;
  if (s.functions.count(h(func)) == 0) return CUDA_ERROR_INVALID_HANDLE;
  *numBlocks = 2048 / blockSize;
  return CUDA_SUCCESS;
}

CUresult cuOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, CUfunction func, int blockSize,
                                                     size_t dynamicSMemSize) {
  S;
  return occupancy_blocks(s, numBlocks, func, blockSize);
}

CUresult cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks, CUfunction func, int blockSize,
                                                              size_t dynamicSMemSize, unsigned int flags) {
  S;
  return occupancy_blocks(s, numBlocks, func, blockSize);
}

CUresult cuOccupancyAvailableDynamicSMemPerBlock(size_t* dynamicSmemSize, CUfunction func, int numBlocks,
                                                 int blockSize) {
  S;
  if (dynamicSmemSize == nullptr || numBlocks <= 0 || blockSize <= 0) return CUDA_ERROR_INVALID_VALUE;
  if (s.functions.count(h(func)) == 0) return CUDA_ERROR_INVALID_HANDLE;
  *dynamicSmemSize = 48 * 1024;
  return CUDA_SUCCESS;
}

CUresult potential_block_size(State& s, int* minGridSize, int* blockSize, CUfunction func, int blockSizeLimit) {
  if (minGridSize == nullptr || blockSize == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (s.functions.count(h(func)) == 0) return CUDA_ERROR_INVALID_HANDLE;
  int limit = blockSizeLimit > 0 && blockSizeLimit < 1024 ? blockSizeLimit : 1024;
  *blockSize = limit;
  *minGridSize = 16 * (2048 / limit);
  return CUDA_SUCCESS;
}

CUresult cuOccupancyMaxPotentialBlockSize(int* minGridSize, int* blockSize, CUfunction func,
                                          CUoccupancyB2DSize blockSizeToDynamicSMemSize, size_t dynamicSMemSize,
                                          int blockSizeLimit) {
  S;
  return potential_block_size(s, minGridSize, blockSize, func, blockSizeLimit);
}

CUresult cuOccupancyMaxPotentialBlockSizeWithFlags(int* minGridSize, int* blockSize, CUfunction func,
                                                   CUoccupancyB2DSize blockSizeToDynamicSMemSize,
                                                   size_t dynamicSMemSize, int blockSizeLimit, unsigned int flags) {
  S;
  return potential_block_size(s, minGridSize, blockSize, func, blockSizeLimit);
}

// Launches

CUresult cuLaunchKernel(CUfunction f, unsigned int gridDimX, unsigned int gridDimY, unsigned int gridDimZ,
                        unsigned int blockDimX, unsigned int blockDimY, unsigned int blockDimZ,
                        unsigned int sharedMemBytes, CUstream hStream, void** kernelParams, void** extra) {
  S;
  return launch(s, f, gridDimX, gridDimY, gridDimZ, blockDimX, blockDimY, blockDimZ, sharedMemBytes, hStream,
                kernelParams, extra);
}

// Takes the sizes and the stream from the config and then follows the same path as cuLaunchKernel.
// Launch attributes are refused rather than ignored, so a caller cannot believe that one took
// effect.
CUresult cuLaunchKernelEx(const CUlaunchConfig* config, CUfunction f, void** kernelParams, void** extra) {
  S;
  if (config == nullptr) return CUDA_ERROR_INVALID_VALUE;
  if (config->numAttrs != 0) return CUDA_ERROR_NOT_SUPPORTED;
  return launch(s, f, config->gridDimX, config->gridDimY, config->gridDimZ, config->blockDimX, config->blockDimY,
                config->blockDimZ, config->sharedMemBytes, config->hStream, kernelParams, extra);
}

CUresult cuLaunchCooperativeKernel(CUfunction f, unsigned int gridDimX, unsigned int gridDimY, unsigned int gridDimZ,
                                   unsigned int blockDimX, unsigned int blockDimY, unsigned int blockDimZ,
                                   unsigned int sharedMemBytes, CUstream hStream, void** kernelParams) {
  S;
  return launch(s, f, gridDimX, gridDimY, gridDimZ, blockDimX, blockDimY, blockDimZ, sharedMemBytes, hStream,
                kernelParams, nullptr);
}

// Profiler: nothing to collect, but starting and stopping succeed.
CUresult cuProfilerStart() { return CUDA_SUCCESS; }
CUresult cuProfilerStop() { return CUDA_SUCCESS; }

#undef S

// Every other entry point.
#define STRAVEL_CU(slot, line, name, params, args) \
  template <class... A>                            \
  CUresult name(A...) {                            \
    return CUDA_ERROR_NOT_SUPPORTED;               \
  }
#include "stravel/driver/sys_entries.def"

}  // namespace impl

// ---- Exports ---------------------------------------------------------------------------------------

namespace {

// Entry points that answer before cuInit.
bool works_before_init(const char* name) {
  return std::strcmp(name, "cuInit") == 0 || std::strcmp(name, "cuDriverGetVersion") == 0 ||
         std::strcmp(name, "cuGetErrorName") == 0 || std::strcmp(name, "cuGetErrorString") == 0;
}

// Pointers are logged as addresses and are not followed, so logging cannot fault on a bad
// argument. Floats are logged by their bits, which keeps the text exact.
void log_arg(std::string& out, const void* v) { out += hex(h(v), 1); }
void log_arg(std::string& out, float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, 4);
  out += "f32:" + hex(b, 8);
}
template <class T>
void log_arg(std::string& out, T v) {
  if constexpr (std::is_pointer_v<T>) {
    out += hex(h(reinterpret_cast<const void*>(v)), 1);
  } else if constexpr (std::is_enum_v<T>) {
    out += std::to_string(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else {
    out += "{record}";
  }
}

// Bookkeeping for one exported call: the export runs before(), then the implementation unless
// before() refused, then after(). It lives on the export's stack, so nested calls from a host
// function each have their own log line.
struct Call {
  const char* name;
  State& s;
  std::string line;

  // Counts the call, applies an injected status, enforces initialisation. Returns true with
  // `status` set when the call must not run.
  template <class... A>
  bool before(CUresult& status, A... args) {
    // Counted before injections and the initialisation check, so a call that is made to fail or
    // comes too early is counted as well.
    ++s.call_counts[name];
    if (s.logging) {
      line = name;
      line += '(';
      bool first = true;
      ((line += first ? "" : ", ", first = false, log_arg(line, args)), ...);
      line += ')';
    }
    auto it = s.injections.find(name);
    if (it != s.injections.end()) {
      // Every pending injection counts this call, also when an earlier one takes it.
      bool hit = false;
      for (auto inj = it->second.begin(); inj != it->second.end();) {
        // Takes the first injection that is due and counts the others down by one. With two
        // injections for the next call, the first takes this call and the second stays at zero and
        // takes the one after. A used injection is removed, so each fires once.
        if (inj->remaining == 0 && !hit) {
          hit = true;
          status = static_cast<CUresult>(inj->status);
          inj = it->second.erase(inj);
        } else {
          if (inj->remaining > 0) --inj->remaining;
          ++inj;
        }
      }
      if (hit) return true;
    }
    // Comes after the injections, so an injected status can be returned even before cuInit.
    if (!s.initialized && !works_before_init(name)) {
      status = CUDA_ERROR_NOT_INITIALIZED;
      return true;
    }
    return false;
  }

  CUresult after(CUresult status) {
    // Written after the call, so a launch's own line comes first.
    if (s.logging && !line.empty()) s.log += line + " -> " + std::to_string(static_cast<std::uint32_t>(status)) + "\n";
    return status;
  }
};

}  // namespace

// `args` is a parenthesised list; prepend the status output to it.
#define STRAVEL_CALL_BEFORE(...) before(status __VA_OPT__(, ) __VA_ARGS__)
// Generates one export per entry in the list. The lock is held for the whole call, including
// kernels and host functions, so driver calls from different threads run one after another. The
// arguments reach impl with their declared types, so an implementation whose parameter types do
// not match exactly would lose to the catch-all template without a compile error.
#define STRAVEL_CU(slot, line, name, params, args)                  \
  NEMBRA_EXPORT CUresult name params {                              \
    State& s = st();                                                \
    std::lock_guard<std::recursive_mutex> guard(s.mu);              \
    Call call{#name, s, {}};                                            \
    CUresult status;                                                \
    if (call.STRAVEL_CALL_BEFORE args) return call.after(status);   \
    return call.after(impl::name args);                             \
  }
#include "stravel/driver/sys_entries.def"

// ---- Test controls ----------------------------------------------------------------------------------

NEMBRA_EXPORT void nembra_cpu_driver_reset(void) {
  std::lock_guard<std::recursive_mutex> g(st().mu);
  reset_locked(st());
  t_current = 0;
  t_stack.clear();
}

NEMBRA_EXPORT void nembra_cpu_driver_get_counts(nembra_cpu_driver_counts* out) {
  State& s = st();
  std::lock_guard<std::recursive_mutex> g(s.mu);
  nembra_cpu_driver_counts c{};
  c.allocations = s.allocations.size();
  // Adds up the allocations that own their memory, by the same rule as used_bytes, while
  // c.allocations counts mapped buffers too.
  for (auto& [b, a] : s.allocations) c.allocated_bytes += a.external ? 0 : a.bytes;
  c.streams = s.streams.size();
  c.events = s.events.size();
  c.modules = s.modules.size();
  for (auto& [hd, ctx] : s.contexts) c.context_retains += ctx.retains;
  c.host_allocations = s.host_allocations.size();
  c.launches = s.launches;
  c.graphs = s.graphs.size() + s.graph_execs.size();
  c.external_memories = s.external_memories.size();
  *out = c;
}

// Negative counts become 0, in which case each device ordinal is refused. Contexts that already
// exist stay in the map.
NEMBRA_EXPORT void nembra_cpu_driver_set_device_count(int count) {
  std::lock_guard<std::recursive_mutex> g(st().mu);
  st().device_count = count < 0 ? 0 : count;
}

NEMBRA_EXPORT void nembra_cpu_driver_set_memory_pools_supported(int supported) {
  std::lock_guard<std::recursive_mutex> g(st().mu);
  st().memory_pools = supported;
}

// Affects later allocations only. A limit below what is in use frees nothing; new allocations fail
// until enough memory has been released.
NEMBRA_EXPORT void nembra_cpu_driver_set_capacity(uint64_t bytes) {
  std::lock_guard<std::recursive_mutex> g(st().mu);
  st().capacity = bytes;
}

NEMBRA_EXPORT void nembra_cpu_driver_inject(const char* name, uint64_t k, uint32_t status) {
  if (name == nullptr || k == 0) return;
  std::lock_guard<std::recursive_mutex> g(st().mu);
  // `k` counts calls from 1: with k = 3 two calls pass and the third returns the status without
  // running. Several injections for one name are kept side by side.
  st().injections[name].push_back(Injection{k - 1, status});
}

NEMBRA_EXPORT uint64_t nembra_cpu_driver_call_count(const char* name) {
  std::lock_guard<std::recursive_mutex> g(st().mu);
  auto it = st().call_counts.find(name ? name : "");
  return it == st().call_counts.end() ? 0 : it->second;
}

NEMBRA_EXPORT void nembra_cpu_driver_log_enable(int on) {
  std::lock_guard<std::recursive_mutex> g(st().mu);
  st().logging = on != 0;
}

NEMBRA_EXPORT void nembra_cpu_driver_log_clear(void) {
  std::lock_guard<std::recursive_mutex> g(st().mu);
  st().log.clear();
}

NEMBRA_EXPORT const char* nembra_cpu_driver_log_text(void) {
  std::lock_guard<std::recursive_mutex> g(st().mu);
  // Returns a copy, because the log itself grows with further calls and would move under the
  // caller. The pointer stays good until this function is called again.
  st().log_snapshot = st().log;
  return st().log_snapshot.c_str();
}

NEMBRA_EXPORT const char* nembra_cpu_driver_last_load_error(void) {
  std::lock_guard<std::recursive_mutex> g(st().mu);
  return st().last_load_error.c_str();
}

// Accepts any address inside a live allocation, not just its base. Ids start at 1, so 0 can stand
// for no allocation.
NEMBRA_EXPORT uint64_t nembra_cpu_driver_allocation_id(uint64_t dptr) {
  std::lock_guard<std::recursive_mutex> g(st().mu);
  Allocation* a = find_alloc(st(), dptr);
  return a ? a->id : 0;
}
