// External memory: bytes another party shares through an opaque file descriptor, imported into a
// context and mapped as device memory.
//
//   auto mem = ctx->import_external_memory(fd, bytes);       // Result<ExternalMemory>; fd taken over
//   auto buf = std::move(mem.value()).map_range(64, 128);    // Result<MappedBuffer>; mem taken over
//   // buf.value().device_ptr() holds buf.value().len() bytes; record buf.value().event() after using them
//
// Releasing a MappedBuffer makes its stream wait for its event, frees the mapping, then releases the
// ExternalMemory, the event and the stream. Releasing an ExternalMemory destroys the import; the
// descriptor belongs to the driver from the import on and is never closed here.
#pragma once
#include <cstdint>

#include "stravel/driver/safe/core.h"

namespace stravel::driver::safe::external_memory {

class MappedBuffer;

// An imported external memory of `size` bytes, owned; absent (releases nothing) once moved from.
class ExternalMemory {
 public:
  ExternalMemory() noexcept = default;
  ExternalMemory(ContextRef c, sys::CUexternalMemory h, std::uint64_t bytes, std::int32_t descriptor) noexcept
      : context(std::move(c)), handle(h), size(bytes), fd(descriptor) {}
  ExternalMemory(ExternalMemory&& o) noexcept
      : context(std::move(o.context)), handle(o.handle), size(o.size), fd(o.fd) {
    o.handle = nullptr;
  }
  ExternalMemory& operator=(ExternalMemory&& o) noexcept {
    if (this != &o) {
      reset();
      context = std::move(o.context);
      handle = o.handle;
      size = o.size;
      fd = o.fd;
      o.handle = nullptr;
    }
    return *this;
  }
  ExternalMemory(const ExternalMemory&) = delete;
  ~ExternalMemory() { reset(); }

  bool present() const { return static_cast<bool>(context); }
  // Release: bind for release, destroy the import (failure stored as sticky), then the context.
  void reset() noexcept;

  // Maps bytes start..end (taking this memory over). start and end past `size` are faults, start
  // checked first; end before start maps 0 bytes. A failure releases the memory.
  Result<MappedBuffer> map_range(std::uint64_t start, std::uint64_t end) &&;
  // map_range over 0..size.
  Result<MappedBuffer> map_all() &&;

  ContextRef context;
  sys::CUexternalMemory handle = nullptr;
  std::uint64_t size = 0;
  std::int32_t fd = -1;  // owned by the driver since the import
};

// A byte range of an external memory mapped as device memory, with the event its last use is
// recorded on and a default stream of the same context that waits for it before unmapping. Only
// map_range makes one, so its parts stay together until its release.
class MappedBuffer {
 public:
  MappedBuffer() noexcept = default;
  MappedBuffer(MappedBuffer&& o) noexcept
      : memory_(std::move(o.memory_)),
        event_(std::move(o.event_)),
        stream_(std::move(o.stream_)),
        device_ptr_(o.device_ptr_),
        len_(o.len_) {
    o.device_ptr_ = 0;
    o.len_ = 0;
  }
  MappedBuffer& operator=(MappedBuffer&& o) noexcept {
    if (this != &o) {
      reset();
      memory_ = std::move(o.memory_);
      event_ = std::move(o.event_);
      stream_ = std::move(o.stream_);
      device_ptr_ = o.device_ptr_;
      len_ = o.len_;
      o.device_ptr_ = 0;
      o.len_ = 0;
    }
    return *this;
  }
  MappedBuffer(const MappedBuffer&) = delete;
  ~MappedBuffer() { reset(); }

  bool present() const { return static_cast<bool>(stream_); }
  // Release: bind for release; the stream waits for the event and the mapping is freed (failures
  // stored as sticky); then the memory, the event and the stream.
  void reset() noexcept;

  const ExternalMemory& memory() const { return memory_; }
  // Record it after the last use of the bytes: the release waits for it.
  const CudaEvent& event() const { return event_; }
  const StreamRef& stream() const { return stream_; }
  sys::CUdeviceptr device_ptr() const { return device_ptr_; }
  std::uint64_t len() const { return len_; }

 private:
  friend class ExternalMemory;
  MappedBuffer(ExternalMemory m, CudaEvent e, StreamRef s, sys::CUdeviceptr p, std::uint64_t n) noexcept
      : memory_(std::move(m)), event_(std::move(e)), stream_(std::move(s)), device_ptr_(p), len_(n) {}

  ExternalMemory memory_;
  CudaEvent event_;
  StreamRef stream_;  // the default stream of the memory's context
  sys::CUdeviceptr device_ptr_ = 0;
  std::uint64_t len_ = 0;
};

}  // namespace stravel::driver::safe::external_memory

namespace stravel::driver::safe {
using external_memory::ExternalMemory;
using external_memory::MappedBuffer;
}  // namespace stravel::driver::safe
