// The fixture functions built without the meter pass.
#include "fixture.h"
#include "support/fault.h"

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

// Raised from unmetered code, so that no metered function returns (and flushes) on the way from
// the metered frames to the throw.
void raise_fault_plain() { support::panic(support::Location{"tests/meter/fixture_plain", 21, 28}, "fixture fault"); }

}  // namespace meterfx
