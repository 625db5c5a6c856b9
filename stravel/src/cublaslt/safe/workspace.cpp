// The cuBLASLt workspace: its size from the device, its memory from CudaStream::alloc.
#include "stravel/cublaslt/safe/workspace.h"

namespace stravel::cublaslt::safe {

dsafe::Result<Workspace> Workspace::create(dsafe::StreamRef stream) {
  dsafe::CudaContext& ctx = *stream->context;
  NEMBRA_TRY(ctx.bind_to_thread());
  dsafe::Result<std::int32_t> major = ctx.attribute(kAttrComputeCapabilityMajor);
  NEMBRA_TRY(major);
  const std::uint64_t size = major.value() > 8 ? kLargeWorkspaceBytes : kSmallWorkspaceBytes;
  // The limit check, the second binding, the allocation, the counts and the events; the buffer
  // takes a reference of its own to the stream.
  dsafe::Result<dsafe::CudaSlice<std::uint8_t>> buffer = stream->alloc<std::uint8_t>(size);
  NEMBRA_TRY(buffer);
  return Workspace{buffer.take(), size};
}

}  // namespace stravel::cublaslt::safe
