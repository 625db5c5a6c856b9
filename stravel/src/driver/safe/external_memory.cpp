// External memory: import from an opaque file descriptor, mapping of byte ranges, releases.
#include "stravel/driver/safe/external_memory.h"

#include <unistd.h>

#include "stravel/driver/result.h"
#include "support/fault.h"

namespace stravel::driver::safe {

Result<ExternalMemory> CudaContext::import_external_memory(std::int32_t fd, std::uint64_t size) {
  // The descriptor is ours until the driver takes it: every failure closes it.
  Result<void> bound = bind_to_thread();
  if (bound.is_err()) {
    ::close(fd);
    return bound.error();
  }
  Result<sys::CUexternalMemory> handle = result::external_memory::import_external_memory_opaque_fd(fd, size);
  if (handle.is_err()) {
    ::close(fd);
    return handle.error();
  }
  return ExternalMemory(ContextRef::share(this), handle.value(), size, fd);
}

namespace external_memory {

void ExternalMemory::reset() noexcept {
  if (!context) return;
  context->bind_for_release();
  Result<void> r = result::external_memory::destroy_external_memory(handle);
  if (r.is_err()) context->store_error(r.error());
  handle = nullptr;
  context.reset();
}

Result<MappedBuffer> ExternalMemory::map_range(std::uint64_t start, std::uint64_t end) && {
  // Taken over first: a fault or a failure below releases it here.
  ExternalMemory memory = std::move(*this);
  if (memory.size < start)
    support::panic(sites::external_memory::kRangeStart,
                   std::string_view("assertion failed: range.start as u64 <= self.size"));
  if (memory.size < end)
    support::panic(sites::external_memory::kRangeEnd,
                   std::string_view("assertion failed: range.end as u64 <= self.size"));
  const std::uint64_t len = end >= start ? end - start : 0;
  Result<sys::CUdeviceptr> mapped = result::external_memory::get_mapped_buffer(memory.handle, start, len);
  NEMBRA_TRY(mapped);
  CudaContext& c = *memory.context;
  Result<CudaEvent> event = c.new_event();
  if (event.is_err()) {
    // Unmapped before the memory goes; a failure here is kept like a release's.
    Result<void> freed = result::memory_free(mapped.value());
    if (freed.is_err()) c.store_error(freed.error());
    return event.error();
  }
  StreamRef stream = c.default_stream();
  return MappedBuffer(std::move(memory), event.take(), std::move(stream), mapped.value(), len);
}

Result<MappedBuffer> ExternalMemory::map_all() && {
  const std::uint64_t bytes = size;
  return std::move(*this).map_range(0, bytes);
}

void MappedBuffer::reset() noexcept {
  if (!stream_) return;
  // The stream is a default stream of the memory's context: its context is the one to bind.
  CudaContext& c = *stream_->context;
  c.bind_for_release();
  stream_->wait_or_store(event_);
  Result<void> freed = result::memory_free(device_ptr_);
  if (freed.is_err()) c.store_error(freed.error());
  device_ptr_ = 0;
  len_ = 0;
  memory_.reset();
  event_.reset();
  stream_.reset();
}

}  // namespace external_memory
}  // namespace stravel::driver::safe
