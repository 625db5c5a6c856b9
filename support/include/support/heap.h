// Typed access to the host heap. In metered translation units the meter pass inserts the heap
// accounting in front of every call of a nembra_host_* entry point, so these wrappers are counted
// exactly when the code that inlines them is metered.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "nembra_abi/heap.h"

namespace support {

inline void* heap_alloc(std::size_t size, std::size_t align) {
  void* p = nembra_host_alloc(size, align);
  if (p == nullptr) nembra_host_alloc_failed(size, align);
  return p;
}

inline void heap_release(void* ptr, std::size_t size, std::size_t align) {
  nembra_host_release(ptr, size, align);
}

inline void* heap_resize(void* ptr, std::size_t old_size, std::size_t align, std::size_t new_size) {
  void* p = nembra_host_resize(ptr, old_size, align, new_size);
  if (p == nullptr) nembra_host_alloc_failed(new_size, align);
  return p;
}

// One object of T on the host heap, constructed in place.
template <class T, class... Args>
T* heap_new(Args&&... args) {
  void* p = heap_alloc(sizeof(T), alignof(T));
  return ::new (p) T(std::forward<Args>(args)...);
}

template <class T>
void heap_delete(T* p) {
  if (p == nullptr) return;
  p->~T();
  heap_release(p, sizeof(T), alignof(T));
}

}  // namespace support
