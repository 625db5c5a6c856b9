// Test controls of the CPU stand-in driver (libcuda.so.1). They are extra exports with their own
// prefix, outside the driver's entry-point list; use them by linking the driver or through dlsym.
//
// Device addresses handed out by the stand-in are not host addresses: they lie in a range that no
// host pointer can reach, and every copy, fill and kernel access is checked against a live
// allocation. Freed ranges never become valid again.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct nembra_cpu_driver_counts {
  uint64_t allocations;        // live device allocations (ordinary, stream-ordered, managed, mapped)
  uint64_t allocated_bytes;    // bytes they hold (mapped external memory not counted)
  uint64_t streams;            // live streams (the default stream is not counted)
  uint64_t events;             // live events
  uint64_t modules;            // loaded modules
  uint64_t context_retains;    // primary-context references held, summed over devices
  uint64_t host_allocations;   // live page-locked host allocations
  uint64_t launches;           // kernel launches that ran since the last reset
  uint64_t graphs;             // live graphs and executable graphs
  uint64_t external_memories;  // imported external memories (their mapped buffers count as allocations)
};

// Back to the state at load: every object dropped (its memory released), not initialised, default
// configuration (1 device, memory pools supported, 64 GiB capacity unless NEMBRA_CPU_DRIVER_CAPACITY
// gives bytes, the default thread count), empty call log, logging off, no injected faults.
void nembra_cpu_driver_reset(void);

void nembra_cpu_driver_get_counts(struct nembra_cpu_driver_counts* out);

// Configuration. The device count applies to cuDeviceGetCount/cuDeviceGet; `supported` is the
// value of CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED (0 also makes cuMemAllocAsync return
// CUDA_ERROR_NOT_SUPPORTED; cuMemFreeAsync frees any allocation either way); the capacity bounds the bytes of live device allocations.
// Device memory is committed only where it is touched: allocations of 1 MiB or more start as zero
// pages and a zero fill of them gives whole pages back; smaller ones start filled with 0xA5.
void nembra_cpu_driver_set_device_count(int count);
void nembra_cpu_driver_set_memory_pools_supported(int supported);
void nembra_cpu_driver_set_capacity(uint64_t bytes);

// CPU threads that run the blocks of a launch: `threads` of them, or with 0 the default, which is
// NEMBRA_CPU_DRIVER_THREADS, else OMP_NUM_THREADS, else every CPU the process may use. Results
// never depend on it. nembra_cpu_driver_threads gives the count in use.
void nembra_cpu_driver_set_threads(int threads);
int nembra_cpu_driver_threads(void);

// Fault injection: the k-th call (1-based, counted from now) of the entry point `name` returns
// `status` without doing anything. Several injections may be pending at once.
void nembra_cpu_driver_inject(const char* name, uint64_t k, uint32_t status);
// Calls of `name` since the last reset (whatever their result).
uint64_t nembra_cpu_driver_call_count(const char* name);

// Call log: one line per call while enabled, "name(arg, ...) -> status"; pointers and handles in
// hex, integers in decimal. A launch adds a line before its own:
//   "launch <kernel> grid=(x,y,z) block=(x,y,z) shared=<n> args=[<arg>, ...]"
// where a scalar argument is "u32:0x%08x" / "f32:0x%08x" / "u64:0x%016x" / "f64:0x%016x" (raw bits)
// and a buffer is "buf:#<allocation id>+<byte offset>" or "buf:none(0x<address>)".
void nembra_cpu_driver_log_enable(int on);
void nembra_cpu_driver_log_clear(void);
// The log so far, lines ending in '\n'. The text stays valid until the next driver call.
const char* nembra_cpu_driver_log_text(void);

// The reason of the last failed module load (empty when none).
const char* nembra_cpu_driver_last_load_error(void);

// The allocation id of the live allocation holding `dptr` (ids count from 1 per reset), 0 if none.
uint64_t nembra_cpu_driver_allocation_id(uint64_t dptr);

#ifdef __cplusplus
}
#endif
