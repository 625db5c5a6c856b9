// Stream capture and graphs.
#include "state.h"

namespace cpu_driver::entry {

// Stream capture and graphs: a capturing stream keeps its work as a list of operations; a graph is
// that list, an executable graph a copy of it, and launching one runs the list in order on the
// launching stream (or appends it to that stream's capture). A capture that kept nothing ends
// without a graph (a null one).

CUresult cuStreamBeginCapture_v2(CUstream hStream, CUstreamCaptureMode mode) {
  State& s = st();
  if (mode < CU_STREAM_CAPTURE_MODE_GLOBAL || mode > CU_STREAM_CAPTURE_MODE_RELAXED) return CUDA_ERROR_INVALID_VALUE;
  auto it = s.streams.find(handle_value(hStream));
  if (it == s.streams.end()) return stream_ok(s, hStream) ? CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED : CUDA_ERROR_INVALID_HANDLE;
  if (it->second.capturing) return CUDA_ERROR_ILLEGAL_STATE;
  it->second.capturing = true;
  it->second.invalidated = false;
  it->second.captured.clear();
  return CUDA_SUCCESS;
}

CUresult cuStreamEndCapture(CUstream hStream, CUgraph* phGraph) {
  State& s = st();
  if (phGraph == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto it = s.streams.find(handle_value(hStream));
  if (it == s.streams.end()) return stream_ok(s, hStream) ? CUDA_ERROR_ILLEGAL_STATE : CUDA_ERROR_INVALID_HANDLE;
  Stream& st_ = it->second;
  if (!st_.capturing) return CUDA_ERROR_ILLEGAL_STATE;
  st_.capturing = false;
  std::vector<Op> ops = std::move(st_.captured);
  st_.captured.clear();
  if (st_.invalidated) {
    st_.invalidated = false;
    *phGraph = nullptr;
    return CUDA_ERROR_STREAM_CAPTURE_INVALIDATED;
  }
  if (ops.empty()) {
    *phGraph = nullptr;
    return CUDA_SUCCESS;
  }
  std::uint64_t g = new_handle(s, kTagGraph);
  s.graphs.emplace(g, Graph{std::move(ops)});
  *phGraph = as_handle<CUgraph>(g);
  return CUDA_SUCCESS;
}

CUresult cuGraphCreate(CUgraph* phGraph, unsigned int flags) {
  State& s = st();
  if (phGraph == nullptr || flags != 0) return CUDA_ERROR_INVALID_VALUE;
  std::uint64_t g = new_handle(s, kTagGraph);
  s.graphs.emplace(g, Graph{});
  *phGraph = as_handle<CUgraph>(g);
  return CUDA_SUCCESS;
}

CUresult cuGraphGetNodes(CUgraph hGraph, CUgraphNode* nodes, size_t* numNodes) {
  State& s = st();
  if (numNodes == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto it = s.graphs.find(handle_value(hGraph));
  if (it == s.graphs.end()) return CUDA_ERROR_INVALID_HANDLE;
  if (nodes != nullptr) return CUDA_ERROR_NOT_SUPPORTED;  // nodes have no handles here, only a count
  *numNodes = it->second.ops.size();
  return CUDA_SUCCESS;
}

CUresult cuGraphInstantiateWithFlags(CUgraphExec* phGraphExec, CUgraph hGraph, unsigned long long flags) {
  State& s = st();
  if (phGraphExec == nullptr) return CUDA_ERROR_INVALID_VALUE;
  auto it = s.graphs.find(handle_value(hGraph));
  if (it == s.graphs.end()) return CUDA_ERROR_INVALID_HANDLE;
  std::uint64_t e = new_handle(s, kTagGraphExec);
  s.graph_execs.emplace(e, Graph{it->second.ops});
  *phGraphExec = as_handle<CUgraphExec>(e);
  return CUDA_SUCCESS;
}

CUresult cuGraphLaunch(CUgraphExec hGraphExec, CUstream hStream) {
  State& s = st();
  auto it = s.graph_execs.find(handle_value(hGraphExec));
  if (it == s.graph_execs.end() || !stream_ok(s, hStream)) return CUDA_ERROR_INVALID_HANDLE;
  if (Stream* c = capturing(s, hStream)) {
    for (const Op& op : it->second.ops) capture(*c, op);
    return CUDA_SUCCESS;
  }
  std::vector<Op> ops = it->second.ops;  // an operation may destroy the graph it runs in
  for (const Op& op : ops) {
    CUresult r = op(s);
    if (r != CUDA_SUCCESS) return r;
  }
  return CUDA_SUCCESS;
}

CUresult cuGraphDestroy(CUgraph hGraph) {
  State& s = st();
  return s.graphs.erase(handle_value(hGraph)) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

CUresult cuGraphExecDestroy(CUgraphExec hGraphExec) {
  State& s = st();
  return s.graph_execs.erase(handle_value(hGraphExec)) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

}  // namespace cpu_driver::entry
