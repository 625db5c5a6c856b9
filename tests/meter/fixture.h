// Small functions built three ways: with the meter pass (fixture_metered.cpp, -O2), with the pass
// at -O0 (fixture_o0.cpp) and without it (fixture_plain.cpp).
#pragma once
#include <cstddef>
#include <cstdint>

namespace meterfx {

struct Node {
  Node* next;
};

// One template and one inline function with a static local, instantiated in the metered and in the
// plain translation unit alike.
template <class T>
__attribute__((noinline)) T twice(T x) {
  return x + x;
}
using TwiceFn = int (*)(int);

inline int& shared_counter() {
  static int count = 0;
  return count;
}

// Metered, -O2.
int leaf(int x);
int list_length(const Node* n);
void call_probe(void (*probe)());
int fault_through(int depth);  // faults when depth reaches 0
void* alloc(std::size_t n);
void* alloc_guarded(std::size_t n);  // the allocation is an invoke (a cleanup is live around it)
void* resize(void* p, std::size_t old_size, std::size_t new_size);
void release(void* p, std::size_t n);
TwiceFn twice_metered();
int bump_metered();

// Metered, -O0.
int leaf_o0(int x);
int list_length_o0(const Node* n);

// Not metered.
int leaf_plain(int x);
int list_length_plain(const Node* n);
TwiceFn twice_plain();
int bump_plain();
void noop_plain();
[[noreturn]] void raise_fault_plain();

}  // namespace meterfx

// Metered C (fixture_c.c): stores the pending fuel seen at each node into out[].
extern "C" std::int64_t meterfx_pending_in_loop(const meterfx::Node* n, std::int64_t* out);
// Metered C: sums a pure helper's results over 0..n-1.
extern "C" std::int64_t meterfx_sum_calls(std::int64_t n);
