// A host heap for tests: the four entry points, with a log of every request (size and alignment),
// so tests can check exactly what the code under test allocated and released.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "nembra_abi/heap.h"

namespace nembra_test {

struct HeapEvent {
  enum Op { Alloc, Release, Resize } op;
  void* ptr;
  std::size_t size;  // for Resize: the new size
  std::size_t old_size;
  std::size_t align;
};

// Starts recording (clears the log); stop_recording ends it and returns the events.
void start_recording();
std::vector<HeapEvent> stop_recording();

// Bytes currently held through this heap (by the sizes given to it).
std::int64_t heap_live_bytes();

}  // namespace nembra_test
