// The fixture functions built with the meter pass at -O2.
#include "fixture.h"
#include "support/heap.h"

namespace meterfx {

__attribute__((noinline)) int leaf(int x) { return x * 3 + 1; }

__attribute__((noinline)) int list_length(const Node* n) {
  int k = 0;
  // One loop body per node: the tests count blocks per iteration.
#pragma clang loop unroll(disable) vectorize(disable)
  for (; n != nullptr; n = n->next) ++k;
  return k;
}

__attribute__((noinline)) void call_probe(void (*probe)()) {
  probe();
}

__attribute__((noinline)) int fault_through(int depth) {
  // Depth must not start negative: 3 passes through 2 and 1, then throws at 0.
  if (depth == 0) raise_fault_plain();
  return fault_through(depth - 1) + depth;
}

void* alloc(std::size_t n) { return nembra_host_alloc(n, 8); }

void* alloc_guarded(std::size_t n) {
  struct Cleanup {
    // The call goes to another translation unit, so the optimiser cannot drop this destructor and
    // the landing pad with it.
    ~Cleanup() { noop_plain(); }
  } cleanup;
  return nembra_host_alloc(n, 8);
}

void* resize(void* p, std::size_t old_size, std::size_t new_size) {
  return nembra_host_resize(p, old_size, 8, new_size);
}

void release(void* p, std::size_t n) { nembra_host_release(p, n, 8); }

TwiceFn twice_metered() { return &twice<int>; }

int bump_metered() { return ++shared_counter(); }

}  // namespace meterfx
