// The tests' host heap: the four heap entry points over the C heap, with a log of every request and
// a count of the bytes live.
#include "recording_heap.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace nembra_test {
namespace {
std::mutex g_lock;
bool g_recording = false;
// Made by the first start_recording and kept for the rest of the process.
std::vector<HeapEvent>* g_log = nullptr;
std::atomic<std::int64_t> g_live{0};

void record(const HeapEvent& e) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (!g_recording) return;
  g_recording = false;  // the log's own growth is not recorded
  g_log->push_back(e);
  g_recording = true;
}

void* block(std::size_t size, std::size_t align) {
  // posix_memalign refuses alignments below a pointer's size, so 1 becomes 8 on a 64-bit system.
  if (align < sizeof(void*)) align = sizeof(void*);
  void* p = nullptr;
  // A request for 0 bytes gets a real one-byte block, while the live total grows by 0.
  if (posix_memalign(&p, align, size == 0 ? 1 : size) != 0) return nullptr;
  return p;
}
}  // namespace

void start_recording() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_log == nullptr) g_log = new std::vector<HeapEvent>();
  g_log->clear();
  g_recording = true;
}

std::vector<HeapEvent> stop_recording() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_recording = false;
  std::vector<HeapEvent> out;
  if (g_log != nullptr) out.swap(*g_log);
  return out;
}

std::int64_t heap_live_bytes() { return g_live.load(); }

}  // namespace nembra_test

using nembra_test::HeapEvent;

extern "C" {

__attribute__((visibility("default"))) void* nembra_host_alloc(std::size_t size, std::size_t align) {
  void* p = nembra_test::block(size, align);
  if (p != nullptr) nembra_test::g_live += static_cast<std::int64_t>(size);
  // Failed requests are logged too, with a null pointer.
  nembra_test::record(HeapEvent{HeapEvent::Alloc, p, size, 0, align});
  return p;
}

__attribute__((visibility("default"))) void nembra_host_release(void* ptr, std::size_t size, std::size_t align) {
  // Logged before the free, so another thread cannot be given the same address and log it first.
  nembra_test::record(HeapEvent{HeapEvent::Release, ptr, size, 0, align});
  nembra_test::g_live -= static_cast<std::int64_t>(size);
  std::free(ptr);
}

__attribute__((visibility("default"))) void* nembra_host_resize(void* ptr, std::size_t old_size, std::size_t align,
                                                                std::size_t new_size) {
  void* p = nembra_test::block(new_size, align);
  // On failure the old block stays valid, and neither the log nor the total changes.
  if (p == nullptr) return nullptr;
  // Copies the smaller size: 8 bytes when growing from 8 to 16, and 8 when shrinking from 16 to 8.
  std::memcpy(p, ptr, old_size < new_size ? old_size : new_size);
  std::free(ptr);
  nembra_test::g_live += static_cast<std::int64_t>(new_size) - static_cast<std::int64_t>(old_size);
  nembra_test::record(HeapEvent{HeapEvent::Resize, p, new_size, old_size, align});
  return p;
}

[[noreturn]] __attribute__((visibility("default"))) void nembra_host_alloc_failed(std::size_t size, std::size_t) {
  // A fixed text and a plain write need no heap memory, which has just run out.
  static const char msg[] = "test heap: allocation failed\n";
  (void)!::write(2, msg, sizeof msg - 1);
  std::abort();
}
}
