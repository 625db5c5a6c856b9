// The host's heap: the four entry points the library imports, plus counters and failure
// injection for tests.
#pragma once
#include <cstddef>
#include <cstdint>

#include "nembra_abi/heap.h"

namespace host_heap {

struct Stats {
  std::uint64_t allocs;    // successful allocate calls
  std::uint64_t releases;  // release calls
  std::uint64_t resizes;   // successful resize calls
  std::int64_t live_bytes;
  std::int64_t live_blocks;
};

Stats stats();
// The k-th allocate or resize call from now (1 = the next) returns null; 0 turns this off.
void fail_nth_request(std::uint64_t k);

}  // namespace host_heap
