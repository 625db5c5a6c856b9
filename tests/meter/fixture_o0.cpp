// The fixture functions built with the meter pass at -O0.
#include "fixture.h"

namespace meterfx {

int leaf_o0(int x) { return x * 3 + 1; }

int list_length_o0(const Node* n) {
  int k = 0;
  for (; n != nullptr; n = n->next) ++k;
  return k;
}

}  // namespace meterfx
