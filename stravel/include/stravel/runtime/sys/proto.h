// The function types of the CUDA runtime's 303 entry points (`stravel::runtime::sys::proto`),
// taken from the installed runtime API header and, for the names it lacks, declared here.
//
// Included first by every vendor sys header: the full runtime header (which cuRAND's header pulls
// in) adds C++ overloads and templates beside many of these names, after which decltype of the
// plain name would be ambiguous.
#pragma once
#include <cstddef>
#include <cstdint>

#ifdef __CUDA_RUNTIME_H__
#error "stravel/runtime/sys/proto.h must come before the vendor's cuda_runtime.h"
#endif

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <cuda_profiler_api.h>
#include <cuda_runtime_api.h>

#include "nembra_abi/cuda_device_prop.h"

namespace stravel::runtime::sys {

// The runtime's 32-bit status (0 = cudaSuccess); its names are in stravel/runtime/error.h.
using cudaError = ::cudaError;

// The launch record of the multi-device cooperative launch (only its address is passed).
struct cudaLaunchParams;

namespace proto {
using cudaGetDeviceProperties_v2 = ::cudaError_t(nembra_abi::cudaDeviceProp* prop, int device);
using cudaGraphAddDependencies_v2 = ::cudaError_t(::cudaGraph_t graph, const ::cudaGraphNode_t* from,
                                                  const ::cudaGraphNode_t* to, const ::cudaGraphEdgeData* edgeData,
                                                  std::size_t numDependencies);
using cudaGraphAddNode_v2 = ::cudaError_t(::cudaGraphNode_t* pGraphNode, ::cudaGraph_t graph,
                                          const ::cudaGraphNode_t* pDependencies,
                                          const ::cudaGraphEdgeData* dependencyData, std::size_t numDependencies,
                                          ::cudaGraphNodeParams* nodeParams);
using cudaGraphGetEdges_v2 = ::cudaError_t(::cudaGraph_t graph, ::cudaGraphNode_t* from, ::cudaGraphNode_t* to,
                                           ::cudaGraphEdgeData* edgeData, std::size_t* numEdges);
using cudaGraphNodeGetDependencies_v2 = ::cudaError_t(::cudaGraphNode_t node, ::cudaGraphNode_t* pDependencies,
                                                      ::cudaGraphEdgeData* edgeData, std::size_t* pNumDependencies);
using cudaGraphNodeGetDependentNodes_v2 = ::cudaError_t(::cudaGraphNode_t node, ::cudaGraphNode_t* pDependentNodes,
                                                        ::cudaGraphEdgeData* edgeData,
                                                        std::size_t* pNumDependentNodes);
using cudaGraphRemoveDependencies_v2 = ::cudaError_t(::cudaGraph_t graph, const ::cudaGraphNode_t* from,
                                                     const ::cudaGraphNode_t* to, const ::cudaGraphEdgeData* edgeData,
                                                     std::size_t numDependencies);
using cudaLaunchCooperativeKernelMultiDevice = ::cudaError_t(cudaLaunchParams* launchParamsList,
                                                             unsigned int numDevices, unsigned int flags);
using cudaMemAdvise_v2 = ::cudaError_t(const void* devPtr, std::size_t count, ::cudaMemoryAdvise advice,
                                       ::cudaMemLocation location);
using cudaMemPrefetchAsync_v2 = ::cudaError_t(const void* devPtr, std::size_t count, ::cudaMemLocation location,
                                              unsigned int flags, ::cudaStream_t stream);
using cudaSetDoubleForDevice = ::cudaError_t(double* d);
using cudaSetDoubleForHost = ::cudaError_t(double* d);
using cudaSignalExternalSemaphoresAsync_v2 = ::cudaError_t(const ::cudaExternalSemaphore_t* extSemArray,
                                                           const ::cudaExternalSemaphoreSignalParams* paramsArray,
                                                           unsigned int numExtSems, ::cudaStream_t stream);
using cudaStreamGetCaptureInfo_v2 = ::cudaError_t(::cudaStream_t stream, ::cudaStreamCaptureStatus* captureStatus_out,
                                                  unsigned long long* id_out, ::cudaGraph_t* graph_out,
                                                  const ::cudaGraphNode_t** dependencies_out,
                                                  std::size_t* numDependencies_out);
using cudaStreamGetCaptureInfo_v3 = ::cudaError_t(::cudaStream_t stream, ::cudaStreamCaptureStatus* captureStatus_out,
                                                  unsigned long long* id_out, ::cudaGraph_t* graph_out,
                                                  const ::cudaGraphNode_t** dependencies_out,
                                                  const ::cudaGraphEdgeData** edgeData_out,
                                                  std::size_t* numDependencies_out);
using cudaStreamUpdateCaptureDependencies_v2 = ::cudaError_t(::cudaStream_t stream, ::cudaGraphNode_t* dependencies,
                                                             const ::cudaGraphEdgeData* dependencyData,
                                                             std::size_t numDependencies, unsigned int flags);
using cudaThreadExit = ::cudaError_t();
using cudaThreadGetCacheConfig = ::cudaError_t(::cudaFuncCache* pCacheConfig);
using cudaThreadGetLimit = ::cudaError_t(std::size_t* pValue, ::cudaLimit limit);
using cudaThreadSetCacheConfig = ::cudaError_t(::cudaFuncCache cacheConfig);
using cudaThreadSetLimit = ::cudaError_t(::cudaLimit limit, std::size_t value);
using cudaThreadSynchronize = ::cudaError_t();
using cudaWaitExternalSemaphoresAsync_v2 = ::cudaError_t(const ::cudaExternalSemaphore_t* extSemArray,
                                                         const ::cudaExternalSemaphoreWaitParams* paramsArray,
                                                         unsigned int numExtSems, ::cudaStream_t stream);

// An entry row becomes an alias carrying the entry point's own name, whose type is read from the
// vendor's global declaration; slot and line are dropped here. A row for cudaMalloc gives `using
// cudaMalloc = decltype(::cudaMalloc)`, that is cudaError_t(void**, size_t): a function type, not
// a pointer, which is the R(A...) shape that vendor::Binding takes apart. The leading `::` makes
// the lookup start at global scope, past the names of proto and of the namespaces around it. The
// operand of decltype is never evaluated, so the alias by itself adds no link dependency on the
// runtime library. An overloaded name has no single type and would not compile.
#define STRAVEL_ENTRY(slot, line, name) using name = decltype(::name);
// An own row expands to nothing, so the function type for its name has to come from the aliases
// written out above; without one, proto has no type of that name. Changing such a row to an entry
// row makes the compiler look for a global declaration, which fails for a name the installed
// header lacks. Where the header does have the name, the second alias is accepted only if both
// types are identical. An alias that names the project's own record, as cudaGetDeviceProperties_v2
// does, would then clash with one that takes the vendor's record.
#define STRAVEL_OWN(slot, line, name)
#include "stravel/runtime/sys/names.def"
}  // namespace proto

}  // namespace stravel::runtime::sys

#pragma clang diagnostic pop
