/* Metered C code that reads the pending fuel itself, inside a loop that makes no call: the reads
   must see every step before them, whatever the optimiser does with the counters. */
#include <stdint.h>

extern _Thread_local int64_t __thread_local_fuel_used __attribute__((tls_model("initial-exec")));

struct meterfx_node {
  struct meterfx_node* next;
};

int64_t meterfx_pending_in_loop(const struct meterfx_node* n, int64_t* out) {
  int64_t k = 0;
#pragma clang loop unroll(disable) vectorize(disable)
  for (; n != 0; n = n->next) {
    out[k] = __thread_local_fuel_used;
    ++k;
  }
  return k;
}

/* A loop that calls a function which touches no memory of its own (before metering). The counts
   the caller had pending before the loop must be flushed once, whatever the optimiser does with the
   counters across the loop. */
__attribute__((noinline)) static int64_t meterfx_c_leaf(int64_t x) { return x * 3 + 1; }

int64_t meterfx_sum_calls(int64_t n) {
  int64_t acc = 0;
#pragma clang loop unroll(disable) vectorize(disable)
  for (int64_t i = 0; i < n; ++i) acc += meterfx_c_leaf(i);
  return acc;
}
