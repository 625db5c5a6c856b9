// Test controls: reset, counts, injected statuses, the call log, device count and capacity.
#include "state.h"

namespace cpu_driver {

// The current context and its stack live outside State, so reset_locked cannot reach them and they
// are cleared here. Otherwise t_current would still hold the handle of a context that the reset
// has dropped.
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
  // With one ordinary allocation of 4096 bytes and one external mapping of 8192, allocations is 2
  // but allocated_bytes is 4096.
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

NEMBRA_EXPORT void nembra_cpu_driver_set_device_count(int count) {
  std::lock_guard<std::recursive_mutex> g(st().mu);
  st().device_count = count < 0 ? 0 : count;
}

NEMBRA_EXPORT void nembra_cpu_driver_set_memory_pools_supported(int supported) {
  std::lock_guard<std::recursive_mutex> g(st().mu);
  st().memory_pools = supported;
}

NEMBRA_EXPORT void nembra_cpu_driver_set_capacity(uint64_t bytes) {
  std::lock_guard<std::recursive_mutex> g(st().mu);
  st().capacity = bytes;
}

NEMBRA_EXPORT void nembra_cpu_driver_inject(const char* name, uint64_t k, uint32_t status) {
  if (name == nullptr || k == 0) return;
  std::lock_guard<std::recursive_mutex> g(st().mu);
  // The stored number is how many calls to let through first: k = 1 becomes 0 and hits the very
  // next call. A k of 0 is refused above because the unsigned subtraction would wrap.
  st().injections[name].push_back(Injection{k - 1, status});
}

NEMBRA_EXPORT uint64_t nembra_cpu_driver_call_count(const char* name) {
  std::lock_guard<std::recursive_mutex> g(st().mu);
  const std::size_t slot = entry_slot(name ? name : "");
  // A slot at or past kEntryCount would index beyond call_counts, so it is answered with 0.
  return slot < kEntryCount ? st().call_counts[slot] : 0;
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
  // The caller reads the text after the lock is released, so it gets a separate copy that later
  // appends to the log cannot move. Another call here overwrites that copy.
  st().log_snapshot = st().log;
  return st().log_snapshot.c_str();
}

NEMBRA_EXPORT const char* nembra_cpu_driver_last_load_error(void) {
  std::lock_guard<std::recursive_mutex> g(st().mu);
  return st().last_load_error.c_str();
}

NEMBRA_EXPORT uint64_t nembra_cpu_driver_allocation_id(uint64_t dptr) {
  std::lock_guard<std::recursive_mutex> g(st().mu);
  Allocation* a = find_alloc(st(), dptr);
  return a ? a->id : 0;
}

NEMBRA_EXPORT void nembra_cpu_driver_set_threads(int threads) {
  std::lock_guard<std::recursive_mutex> g(st().mu);
  // Zero and negative values are both stored as 0, leaving cpu_threads to work out the default
  // whenever it is asked.
  st().threads = threads > 0 ? threads : 0;
}

NEMBRA_EXPORT int nembra_cpu_driver_threads(void) {
  std::lock_guard<std::recursive_mutex> g(st().mu);
  return cpu_threads(st());
}

}  // namespace cpu_driver
