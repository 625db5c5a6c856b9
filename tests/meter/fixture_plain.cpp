#include "fixture.h"

namespace meterfx {

__attribute__((noinline)) int leaf_plain(int x) { return x * 3 + 1; }

__attribute__((noinline)) int list_length_plain(const Node* n) {
  int k = 0;
  for (; n != nullptr; n = n->next) ++k;
  return k;
}

TwiceFn twice_plain() { return &twice<int>; }

int bump_plain() { return ++shared_counter(); }

__attribute__((noinline)) void noop_plain() { asm volatile(""); }

}  // namespace meterfx
