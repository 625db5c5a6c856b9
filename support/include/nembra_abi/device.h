// Byte layouts of the records that host and library share: the shared-handle blocks of context,
// stream and module, the embedded event and device-buffer values, and the challenge instance.
// The device layer's typed handles are layout-compatible with these (static_asserted there).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace nembra_abi {

// Platform reader-writer lock over a 64-bit count: state, writer-notify, poison byte, the count.
struct RwLockedU64 {
  std::atomic<std::uint32_t> state;
  std::atomic<std::uint32_t> writer_notify;
  std::uint8_t poison;
  std::uint8_t unused[7];
  std::uint64_t value;
};
static_assert(sizeof(RwLockedU64) == 24);

struct ContextBlock {
  std::atomic<std::uint64_t> strong;
  std::atomic<std::uint64_t> weak;
  void* context_handle;  // CUcontext
  std::uint64_t ordinal;
  std::atomic<std::uint64_t> stream_count;
  std::atomic<std::uint64_t> device_memory_limit;
  RwLockedU64 device_memory_in_use;
  RwLockedU64 host_memory_in_use;
  std::int32_t device;  // CUdevice
  std::atomic<std::uint32_t> sticky_error;
  std::atomic<std::uint8_t> event_tracking;
  std::atomic<std::uint8_t> memory_tracking;
  std::atomic<std::uint8_t> async_alloc_supported;
  std::uint8_t unused[5];
};
static_assert(sizeof(ContextBlock) == 112);
static_assert(offsetof(ContextBlock, context_handle) == 16);
static_assert(offsetof(ContextBlock, device_memory_limit) == 40);
static_assert(offsetof(ContextBlock, device_memory_in_use) == 48);
static_assert(offsetof(ContextBlock, host_memory_in_use) == 72);
static_assert(offsetof(ContextBlock, device) == 96);
static_assert(offsetof(ContextBlock, sticky_error) == 100);
static_assert(offsetof(ContextBlock, event_tracking) == 104);
static_assert(offsetof(ContextBlock, memory_tracking) == 105);
static_assert(offsetof(ContextBlock, async_alloc_supported) == 106);

struct StreamBlock {
  std::atomic<std::uint64_t> strong;
  std::atomic<std::uint64_t> weak;
  ContextBlock* context;  // owning reference
  void* stream_handle;    // CUstream; null = the default stream
  std::uint8_t fuel_check;
  std::uint8_t unused[7];
};
static_assert(sizeof(StreamBlock) == 40);
static_assert(offsetof(StreamBlock, fuel_check) == 32);

struct ModuleBlock {
  std::atomic<std::uint64_t> strong;
  std::atomic<std::uint64_t> weak;
  ContextBlock* context;  // owning reference
  void* module_handle;    // CUmodule
};
static_assert(sizeof(ModuleBlock) == 32);

// Optional event: absent when context is null.
struct EventRaw {
  ContextBlock* context;  // owning reference
  void* event_handle;     // CUevent
};
static_assert(sizeof(EventRaw) == 16);

struct SliceRaw {
  StreamBlock* stream;  // owning reference
  std::uint64_t device_ptr;
  std::uint64_t len;  // elements
  EventRaw read_event;
  EventRaw write_event;
};
static_assert(sizeof(SliceRaw) == 56);
static_assert(offsetof(SliceRaw, read_event) == 24);
static_assert(offsetof(SliceRaw, write_event) == 40);

struct ChallengeRaw {
  SliceRaw d_hyperedge_sizes;
  SliceRaw d_hyperedge_offsets;
  SliceRaw d_hyperedge_nodes;
  SliceRaw d_node_degrees;
  SliceRaw d_node_offsets;
  SliceRaw d_node_hyperedges;
  std::uint8_t seed[32];
  std::uint32_t num_hyperedges;
  std::uint32_t num_nodes;
  std::uint32_t num_parts;
  std::uint32_t max_part_size;
  std::uint32_t num_pins;
  std::uint32_t baseline_connectivity_metric;
};
static_assert(sizeof(ChallengeRaw) == 392);
static_assert(offsetof(ChallengeRaw, seed) == 336);
static_assert(offsetof(ChallengeRaw, num_hyperedges) == 368);
static_assert(offsetof(ChallengeRaw, baseline_connectivity_metric) == 388);

}  // namespace nembra_abi
