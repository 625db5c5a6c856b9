// Heap entry points that the benchmarking host defines and exports. Every heap block of the
// library comes from them; the library never calls the C allocator itself.
#pragma once
#include <cstddef>

extern "C" {
void* nembra_host_alloc(std::size_t size, std::size_t align);  // null on failure
void nembra_host_release(void* ptr, std::size_t size, std::size_t align);
void* nembra_host_resize(void* ptr, std::size_t old_size, std::size_t align, std::size_t new_size);
[[noreturn]] void nembra_host_alloc_failed(std::size_t size, std::size_t align);
}
