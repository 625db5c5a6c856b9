// The driver's state: creation, reset, and the lookups shared by every part.
#include "state.h"

#include "settings.h"

namespace cpu_driver {

// Built on first call, which lets init_on_load use it during static initialisation whatever the
// order of other files.
State& st() {
  static State* s = new State();  // never destroyed: calls may come during process exit
  return *s;
}

thread_local std::uint64_t t_current = 0;
thread_local std::vector<std::uint64_t> t_stack;

// `digits` is a minimum width: 0x2a with 4 gives 0x002a, and longer values are not cut.
std::string hex(std::uint64_t v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*" PRIx64, digits, v);
  return buf;
}

// The caller holds s.mu. Host memory, mappings, descriptors and libraries are released before
// their tables are cleared, as the entries hold the only handles used here to free them.
void reset_locked(State& s) {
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
  std::fill(std::begin(s.call_counts), std::end(s.call_counts), 0);
  // 0 makes the next cpu_threads call read the environment again.
  s.threads = 0;
  s.injections.clear();
  s.initialized = false;
  s.device_count = 1;
  s.memory_pools = 1;
  s.capacity = settings::driver_capacity(kDefaultCapacity);
  // Addresses keep rising across resets: a range handed out once is never valid again.
  s.next_alloc_id = 1;
  s.used_bytes = 0;
  s.launches = 0;
  s.logging = false;
  s.log.clear();
  s.last_load_error.clear();
}

struct InitOnLoad {
  InitOnLoad() {
    std::lock_guard<std::recursive_mutex> g(st().mu);
    reset_locked(st());
  }
} init_on_load;

// upper_bound finds the first base above addr, so the entry before it is the only candidate. For
// 0x100 bytes at 0x1000, 0x10ff matches and 0x1100 does not.
Allocation* find_alloc(State& s, std::uint64_t addr) {
  auto it = s.allocations.upper_bound(addr);
  if (it == s.allocations.begin()) return nullptr;
  --it;
  Allocation& a = it->second;
  if (addr >= a.base && addr < a.base + a.bytes) return &a;
  return nullptr;
}

std::uint8_t* resolve(State& s, std::uint64_t addr, std::uint64_t n) {
  Allocation* a = find_alloc(s, addr);
  if (a == nullptr) return nullptr;
  std::uint64_t off = addr - a->base;
  // find_alloc ensures off < bytes, so the subtraction can't wrap, whereas addr + n could for a
  // huge n.
  if (n > a->bytes - off) return nullptr;
  return a->host + off;
}

Context* current_context(State& s) {
  if (t_current == 0) return nullptr;
  auto it = s.contexts.find(t_current);
  // The thread's handle may outlive its context, so it is looked up on each call rather than kept
  // as a pointer.
  if (it == s.contexts.end() || it->second.retains == 0) return nullptr;
  return &it->second;
}

bool stream_ok(State& s, CUstream stream) {
  std::uint64_t v = handle_value(stream);
  // CUDA's predefined streams (default, legacy, per-thread) are valid without an entry in the
  // table.
  if (v == 0 || v == 1 || v == 2) return true;
  return s.streams.count(v) != 0;
}

Stream* capturing(State& s, CUstream stream) {
  auto it = s.streams.find(handle_value(stream));
  return it != s.streams.end() && it->second.capturing ? &it->second : nullptr;
}

CUresult capture(Stream& st_, Op op) {
  // Once invalidated, further operations are dropped yet still report success.
  if (!st_.invalidated) st_.captured.push_back(std::move(op));
  return CUDA_SUCCESS;
}

CUresult refuse_in_capture(Stream& st_) {
  st_.invalidated = true;
  return CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED;
}

bool device_ok(State& s, CUdevice d) { return d >= 0 && d < s.device_count; }

// The counter is not rewound by reset_locked, so handles from before a reset are not issued again.
std::uint64_t new_handle(State& s, std::uint64_t tag) { return tag | s.next_handle++; }

}  // namespace cpu_driver
