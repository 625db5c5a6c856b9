// Stream capture, instantiation, graph launches and releases.
#include "stravel/driver/safe/graph.h"

#include <utility>

#include "stravel/driver/result.h"

namespace stravel::driver::safe {

Result<void> CudaStream::begin_capture(sys::CUstreamCaptureMode mode) {
  NEMBRA_TRY(context->bind_to_thread());
  return result::stream::begin_capture(stream_handle, mode);
}

Result<std::optional<CudaGraph>> CudaStream::end_capture(std::uint32_t instantiate_flags) {
  NEMBRA_TRY(context->bind_to_thread());
  Result<sys::CUgraph> captured = result::stream::end_capture(stream_handle);
  NEMBRA_TRY(captured);
  const sys::CUgraph g = captured.value();
  if (g == nullptr) return std::optional<CudaGraph>();
  Result<sys::CUgraphExec> exec = result::graph::instantiate(g, static_cast<std::uint64_t>(instantiate_flags));
  if (exec.is_err()) {
    // The graph is given back; a failure of that is kept like a release's.
    Result<void> destroyed = result::graph::destroy(g);
    if (destroyed.is_err()) context->store_error(destroyed.error());
    return exec.error();
  }
  return std::optional<CudaGraph>(std::in_place, StreamRef::share(this), g, exec.value());
}

Result<sys::CUstreamCaptureStatus> CudaStream::capture_status() {
  NEMBRA_TRY(context->bind_to_thread());
  return result::stream::is_capturing(stream_handle);
}

namespace graph {

Result<void> CudaGraph::launch() const {
  NEMBRA_TRY(stream->context->bind_to_thread());
  return result::graph::launch(exec, stream->stream_handle);
}

// Releases the executable graph before the graph it was made from. The function cannot return or
// throw an error, so failures are stored in the context, and one failed destroy does not stop the
// next.
void CudaGraph::reset() noexcept {
  if (!stream) return;
  CudaContext& c = *stream->context;
  // Swapping in null before the destroy means a handle is given to the driver at most once.
  if (sys::CUgraphExec e = std::exchange(exec, nullptr); e != nullptr) {
    Result<void> r = result::graph::exec_destroy(e);
    if (r.is_err()) c.store_error(r.error());
  }
  if (sys::CUgraph g = std::exchange(graph, nullptr); g != nullptr) {
    Result<void> r = result::graph::destroy(g);
    if (r.is_err()) c.store_error(r.error());
  }
  // Dropped last, since c is reached through this reference. The empty stream also marks the
  // object as released, so a second reset returns at once.
  stream.reset();
}

}  // namespace graph
}  // namespace stravel::driver::safe
