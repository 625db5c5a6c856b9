// Stream capture and graphs: the work queued on a capturing stream becomes a graph, instantiated
// once and launched on that stream as often as wanted.
//
//   stream->begin_capture(sys::CU_STREAM_CAPTURE_MODE_GLOBAL);  // Result<void>
//   ... queue fills, launches, copies on `stream` (recorded, not run) ...
//   auto g = stream->end_capture(0);                  // Result<std::optional<CudaGraph>>
//   if (g.ok() && g.value()) g.value()->launch();      // runs the captured work in order
//
// A CudaGraph holds a reference to the captured stream; its release destroys the executable graph
// and the graph without binding a context, failures stored in the stream's context.
#pragma once
#include "stravel/driver/safe/core.h"

namespace stravel::driver::safe::graph {

class CudaGraph {
 public:
  CudaGraph() noexcept = default;
  CudaGraph(StreamRef s, sys::CUgraph g, sys::CUgraphExec e) noexcept : stream(std::move(s)), graph(g), exec(e) {}
  CudaGraph(CudaGraph&& o) noexcept : stream(std::move(o.stream)), graph(o.graph), exec(o.exec) {
    o.graph = nullptr;
    o.exec = nullptr;
  }
  CudaGraph& operator=(CudaGraph&& o) noexcept {
    if (this != &o) {
      reset();
      stream = std::move(o.stream);
      graph = o.graph;
      exec = o.exec;
      o.graph = nullptr;
      o.exec = nullptr;
    }
    return *this;
  }
  CudaGraph(const CudaGraph&) = delete;
  ~CudaGraph() { reset(); }

  // Launches the executable graph on its stream (after the sticky-error check and binding).
  Result<void> launch() const;
  // Release: the executable graph, then the graph (each once, failures stored as sticky in the
  // stream's context, no binding), then the stream reference.
  void reset() noexcept;

  StreamRef stream;
  sys::CUgraph graph = nullptr;     // null once released
  sys::CUgraphExec exec = nullptr;  // null once released
};

}  // namespace stravel::driver::safe::graph

namespace stravel::driver::safe {
using graph::CudaGraph;
}  // namespace stravel::driver::safe
