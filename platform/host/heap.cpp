// The four heap entry points the host exports to the library, with live-byte and block counts
// and an injectable allocation failure for the tests.
#include "host/heap.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<std::uint64_t> g_allocs{0}, g_releases{0}, g_resizes{0};
std::atomic<std::int64_t> g_live_bytes{0}, g_live_blocks{0};
std::atomic<std::uint64_t> g_fail_countdown{0};

// Takes one from the countdown per request. With 2 stored, the first call moves it to 1 and
// returns false, the next moves it to 0 and returns true, and later calls pass.
bool should_fail() {
  std::uint64_t c = g_fail_countdown.load(std::memory_order_relaxed);
  while (c != 0) {
    // A failed exchange reloads `c`, so the loop retries with the current value and only one
    // thread can consume the final count.
    if (g_fail_countdown.compare_exchange_weak(c, c - 1, std::memory_order_relaxed)) return c == 1;
  }
  return false;
}

void* aligned_block(std::size_t size, std::size_t align) {
  // posix_memalign refuses alignments smaller than a pointer.
  if (align < sizeof(void*)) align = sizeof(void*);
  void* p = nullptr;
  // Zero bytes are requested as one, so null from here means failure.
  if (posix_memalign(&p, align, size == 0 ? 1 : size) != 0) return nullptr;
  return p;
}
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* nembra_host_alloc(std::size_t size, std::size_t align) {
  if (should_fail()) return nullptr;
  void* p = aligned_block(size, align);
  if (p == nullptr) return nullptr;
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_live_bytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  g_live_blocks.fetch_add(1, std::memory_order_relaxed);
  return p;
}

__attribute__((visibility("default"))) void nembra_host_release(void* ptr, std::size_t size, std::size_t align) {
  if (ptr == nullptr) return;
  g_releases.fetch_add(1, std::memory_order_relaxed);
  g_live_bytes.fetch_sub(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(ptr);
}

__attribute__((visibility("default"))) void* nembra_host_resize(void* ptr, std::size_t old_size, std::size_t align,
                                                                std::size_t new_size) {
  if (should_fail()) return nullptr;
  void* p = aligned_block(new_size, align);
  if (p == nullptr) return nullptr;
  // The smaller size bounds the copy: going from 100 bytes to 40 copies 40. A failure above leaves
  // the old block intact and still owned by the caller.
  std::memcpy(p, ptr, old_size < new_size ? old_size : new_size);
  std::free(ptr);
  g_resizes.fetch_add(1, std::memory_order_relaxed);
  g_live_bytes.fetch_add(static_cast<std::int64_t>(new_size) - static_cast<std::int64_t>(old_size),
                         std::memory_order_relaxed);
  return p;
}

[[noreturn]] __attribute__((visibility("default"))) void nembra_host_alloc_failed(std::size_t size,
                                                                                   std::size_t align) {
  // The message is built on the stack and written directly, needing no heap memory.
  char msg[128];
  int n = std::snprintf(msg, sizeof msg, "memory allocation of %zu bytes failed\n", size);
  if (n > 0) (void)!::write(2, msg, static_cast<std::size_t>(n));
  std::abort();
}
}

namespace host_heap {
Stats stats() {
  return Stats{g_allocs.load(), g_releases.load(), g_resizes.load(), g_live_bytes.load(), g_live_blocks.load()};
}
void fail_nth_request(std::uint64_t k) { g_fail_countdown.store(k, std::memory_order_relaxed); }
}  // namespace host_heap
