// The driver binding layer: the driver's types as this package declares them, the process-wide
// table of the driver's 437 entry points (`Lib`, filled once on first use from the driver library
// file found at run time), the checked slot reader and one binding function per entry point.
//
// The entry points themselves are listed once, in sys/names.def; everything per entry point
// here (table slots, bindings) and in the CPU stand-in driver is generated from that list.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "stravel/loader_cell.h"

namespace support {
// A forward declaration is enough here because append_status_name takes the Text by reference, so
// this header need not include the text type.
class Text;
}

namespace stravel::driver::sys {

using std::size_t;
using cuuint32_t = std::uint32_t;
using cuuint64_t = std::uint64_t;

// ---- Status --------------------------------------------------------------------------------

// The driver's 32-bit status. Values other than the members below can come back from the driver
// unchanged; they print as "cudaError_enum(<n>)".
enum cudaError_enum : std::uint32_t {
// Each STRAVEL_STATUS(name, value) entry of status.def becomes one enumerator. The fixed
// std::uint32_t base makes every 32-bit number a valid value of the enum, so a status missing from
// the list can still be held, compared and passed on.
#define STRAVEL_STATUS(name, value) name = value,
#include "stravel/driver/sys/status.def"
};
using CUresult = cudaError_enum;

// The member's name, or null for a value without one.
const char* status_name(std::uint32_t status) noexcept;
// The debug form of a status: its bare name (no padding, quotes or number), or
// "cudaError_enum(<n>)" for a value without a name.
void append_status_name(support::Text& out, std::uint32_t status);
// A literal, not computed from status.def; nothing in this header ties the two together, so a
// change to the list does not change it.
inline constexpr std::size_t kStatusCount = 98;

// ---- Scalars and opaque handles ------------------------------------------------------------

using CUdevice = std::int32_t;
using CUdeviceptr = std::uint64_t;
using CUtexObject = unsigned long long;
using CUsurfObject = unsigned long long;
using CUmemGenericAllocationHandle = unsigned long long;
using CUgraphConditionalHandle = cuuint64_t;

// Declares an incomplete struct and names a pointer to it: (CUstream, CUstream_st) gives struct
// CUstream_st and CUstream = CUstream_st*. One struct per handle keeps the types apart, so passing
// a CUevent where a CUstream is expected does not compile.
#define STRAVEL_OPAQUE(handle, st) \
  struct st;                       \
  using handle = st*;
// Null is the empty state of such a handle: ExternalMemory and CudaGraph put nullptr in the object
// they are moved from, so that a handle has one owner.
STRAVEL_OPAQUE(CUcontext, CUctx_st)
STRAVEL_OPAQUE(CUmodule, CUmod_st)
STRAVEL_OPAQUE(CUfunction, CUfunc_st)
STRAVEL_OPAQUE(CUlibrary, CUlib_st)
STRAVEL_OPAQUE(CUkernel, CUkern_st)
STRAVEL_OPAQUE(CUarray, CUarray_st)
STRAVEL_OPAQUE(CUmipmappedArray, CUmipmappedArray_st)
STRAVEL_OPAQUE(CUtexref, CUtexref_st)
STRAVEL_OPAQUE(CUsurfref, CUsurfref_st)
STRAVEL_OPAQUE(CUevent, CUevent_st)
STRAVEL_OPAQUE(CUstream, CUstream_st)
STRAVEL_OPAQUE(CUgraphicsResource, CUgraphicsResource_st)
STRAVEL_OPAQUE(CUexternalMemory, CUextMemory_st)
STRAVEL_OPAQUE(CUexternalSemaphore, CUextSemaphore_st)
STRAVEL_OPAQUE(CUgraph, CUgraph_st)
STRAVEL_OPAQUE(CUgraphNode, CUgraphNode_st)
STRAVEL_OPAQUE(CUgraphExec, CUgraphExec_st)
STRAVEL_OPAQUE(CUmemoryPool, CUmemPoolHandle_st)
STRAVEL_OPAQUE(CUuserObject, CUuserObject_st)
STRAVEL_OPAQUE(CUlinkState, CUlinkState_st)
STRAVEL_OPAQUE(CUgreenCtx, CUgreenCtx_st)
STRAVEL_OPAQUE(CUdevResourceDesc, CUdevResourceDesc_st)
STRAVEL_OPAQUE(CUasyncCallbackHandle, CUasyncCallbackEntry_st)
#undef STRAVEL_OPAQUE

// ---- Enumerations (all 32 bits wide). Only the members this system names are listed. --------

enum CUdevice_attribute_enum : std::int32_t {
  // These numbers go to the driver as they are, so they have to match its own numbering and can't
  // be renumbered to close gaps.
  CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK = 1,
  CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X = 2,
  CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y = 3,
  CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z = 4,
  CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X = 5,
  CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y = 6,
  CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z = 7,
  CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK = 8,
  CU_DEVICE_ATTRIBUTE_TOTAL_CONSTANT_MEMORY = 9,
  CU_DEVICE_ATTRIBUTE_WARP_SIZE = 10,
  // The values jump from 10 to 16 and later to 39, 75 and 115 because the attributes between are
  // not listed; each new member therefore needs its number written out.
  CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT = 16,
  CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR = 39,
  // The compute capability is read in two queries: a device of capability 8.6 answers 8 here and 6
  // for the minor attribute.
  CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR = 75,
  CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR = 76,
  // A yes-or-no attribute: non-zero means that the stream-ordered allocator (cuMemAllocAsync,
  // cuMemFreeAsync) can be used on the device.
  CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED = 115,
};
using CUdevice_attribute = CUdevice_attribute_enum;

// Bits that can be combined. The enum is unscoped, so 1 | 2 gives the integer 3, which fits the
// std::uint32_t flags taken by calls such as LaunchArgs::with_timing.
enum CUevent_flags_enum : std::uint32_t {
  CU_EVENT_DEFAULT = 0,
  CU_EVENT_BLOCKING_SYNC = 1,
  // An event made with this bit carries no timestamp, so it can't serve to measure elapsed time
  // between two events.
  CU_EVENT_DISABLE_TIMING = 2,
  // The driver accepts this bit only together with CU_EVENT_DISABLE_TIMING, so an event shared
  // between processes is made with 4 | 2 = 6.
  CU_EVENT_INTERPROCESS = 4,
};
using CUevent_flags = CUevent_flags_enum;

enum CUstream_flags_enum : std::uint32_t {
  CU_STREAM_DEFAULT = 0,
  // Such a stream does not synchronise implicitly with the context's default stream; work that
  // must be ordered between the two needs an event.
  CU_STREAM_NON_BLOCKING = 1,
};
using CUstream_flags = CUstream_flags_enum;

// How a host thread waits for the GPU. Although the values look like bits, they are alternatives:
// pass one of them, not a combination.
enum CUctx_flags_enum : std::uint32_t {
  CU_CTX_SCHED_AUTO = 0,
  CU_CTX_SCHED_SPIN = 1,
  CU_CTX_SCHED_YIELD = 2,
  CU_CTX_SCHED_BLOCKING_SYNC = 4,
};
using CUctx_flags = CUctx_flags_enum;

enum CUfunction_attribute_enum : std::int32_t {
  // The limit for one compiled kernel, which can be lower than the device's
  // CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK, so a block shape has to respect both. The numbering
  // starts at 0 here, not at 1 as for devices.
  CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK = 0,
  CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES = 1,
  CU_FUNC_ATTRIBUTE_CONST_SIZE_BYTES = 2,
  CU_FUNC_ATTRIBUTE_LOCAL_SIZE_BYTES = 3,
  CU_FUNC_ATTRIBUTE_NUM_REGS = 4,
  // Encoded as major * 10 + minor: a kernel compiled for PTX 7.8 reports 78.
  CU_FUNC_ATTRIBUTE_PTX_VERSION = 5,
  CU_FUNC_ATTRIBUTE_BINARY_VERSION = 6,
  CU_FUNC_ATTRIBUTE_CACHE_MODE_CA = 7,
  CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES = 8,
  CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT = 9,
};
using CUfunction_attribute = CUfunction_attribute_enum;

// A preference between shared memory and L1 cache, not a guarantee: the driver may choose another
// split when a kernel needs it.
enum CUfunc_cache_enum : std::int32_t {
  CU_FUNC_CACHE_PREFER_NONE = 0,
  CU_FUNC_CACHE_PREFER_SHARED = 1,
  CU_FUNC_CACHE_PREFER_L1 = 2,
  CU_FUNC_CACHE_PREFER_EQUAL = 3,
};
using CUfunc_cache = CUfunc_cache_enum;

// Separate bits with no zero member, so a call has to name at least one kind of access to the
// allocation.
enum CUmemAttach_flags_enum : std::uint32_t {
  CU_MEM_ATTACH_GLOBAL = 1,
  CU_MEM_ATTACH_HOST = 2,
  CU_MEM_ATTACH_SINGLE = 4,
};
using CUmemAttach_flags = CUmemAttach_flags_enum;

// Set and unset come in pairs, the unset value being the set value plus one (1 and 2, 3 and 4, 5
// and 6). Unsetting one advice leaves the others in place.
enum CUmem_advise_enum : std::int32_t {
  CU_MEM_ADVISE_SET_READ_MOSTLY = 1,
  CU_MEM_ADVISE_UNSET_READ_MOSTLY = 2,
  CU_MEM_ADVISE_SET_PREFERRED_LOCATION = 3,
  CU_MEM_ADVISE_UNSET_PREFERRED_LOCATION = 4,
  CU_MEM_ADVISE_SET_ACCESSED_BY = 5,
  CU_MEM_ADVISE_UNSET_ACCESSED_BY = 6,
};
using CUmem_advise = CUmem_advise_enum;

enum CUmemLocationType_enum : std::int32_t {
  // Zero is the invalid type, so a zero-filled CUmemLocation does not pass for device 0.
  CU_MEM_LOCATION_TYPE_INVALID = 0,
  CU_MEM_LOCATION_TYPE_DEVICE = 1,
  CU_MEM_LOCATION_TYPE_HOST = 2,
  CU_MEM_LOCATION_TYPE_HOST_NUMA = 3,
  CU_MEM_LOCATION_TYPE_HOST_NUMA_CURRENT = 4,
};
using CUmemLocationType = CUmemLocationType_enum;

// How strictly the driver refuses potentially unsafe calls during a capture, from 0, the
// strictest, to 2, the most permissive.
enum CUstreamCaptureMode_enum : std::int32_t {
  CU_STREAM_CAPTURE_MODE_GLOBAL = 0,
  CU_STREAM_CAPTURE_MODE_THREAD_LOCAL = 1,
  CU_STREAM_CAPTURE_MODE_RELAXED = 2,
};
using CUstreamCaptureMode = CUstreamCaptureMode_enum;

enum CUstreamCaptureStatus_enum : std::int32_t {
  CU_STREAM_CAPTURE_STATUS_NONE = 0,
  CU_STREAM_CAPTURE_STATUS_ACTIVE = 1,
  // The capture has gone wrong but is not over: the stream stays in this state until the capture
  // is ended, and ending it reports the error.
  CU_STREAM_CAPTURE_STATUS_INVALIDATED = 2,
};
using CUstreamCaptureStatus = CUstreamCaptureStatus_enum;

// The type tells the driver which member of the descriptor's handle union to read: fd for
// OPAQUE_FD, win32 for the two WIN32 types. A type that doesn't match the member filled in makes
// it read the wrong bytes.
enum CUexternalMemoryHandleType_enum : std::int32_t {
  CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD = 1,
  CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32 = 2,
  CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_WIN32_KMT = 3,
};
using CUexternalMemoryHandleType = CUexternalMemoryHandleType_enum;

enum CUarray_format_enum : std::int32_t {
  CU_AD_FORMAT_UNSIGNED_INT8 = 0x01,
  CU_AD_FORMAT_FLOAT = 0x20,
};
using CUarray_format = CUarray_format_enum;

// Enumerations that only appear in prototypes.
#define STRAVEL_ENUM(name, tag) \
  enum tag : std::int32_t {};   \
  using name = tag;
// An enum with no members but a fixed 32-bit base can hold any std::int32_t, so a value is passed
// with a cast such as static_cast<CUjit_option>(n). Being distinct types, these enums still can't
// be swapped for one another in a prototype.
STRAVEL_ENUM(CUcoredumpSettings, CUcoredumpSettings_enum)
STRAVEL_ENUM(CUdevResourceType, CUdevResourceType_enum)
STRAVEL_ENUM(CUexecAffinityType, CUexecAffinityType_enum)
STRAVEL_ENUM(CUlimit, CUlimit_enum)
STRAVEL_ENUM(CUsharedconfig, CUsharedconfig_enum)
STRAVEL_ENUM(CUgraphMem_attribute, CUgraphMem_attribute_enum)
STRAVEL_ENUM(CUdevice_P2PAttribute, CUdevice_P2PAttribute_enum)
STRAVEL_ENUM(CUflushGPUDirectRDMAWritesTarget, CUflushGPUDirectRDMAWritesTarget_enum)
STRAVEL_ENUM(CUflushGPUDirectRDMAWritesScope, CUflushGPUDirectRDMAWritesScope_enum)
STRAVEL_ENUM(CUfunctionLoadingState, CUfunctionLoadingState_enum)
STRAVEL_ENUM(CUdriverProcAddressQueryResult, CUdriverProcAddressQueryResult_enum)
STRAVEL_ENUM(CUgraphNodeType, CUgraphNodeType_enum)
STRAVEL_ENUM(CUlaunchAttributeID, CUlaunchAttributeID_enum)
STRAVEL_ENUM(CUjit_option, CUjit_option_enum)
STRAVEL_ENUM(CUlibraryOption, CUlibraryOption_enum)
STRAVEL_ENUM(CUjitInputType, CUjitInputType_enum)
STRAVEL_ENUM(CUmemAllocationHandleType, CUmemAllocationHandleType_enum)
STRAVEL_ENUM(CUmemAllocationGranularity_flags, CUmemAllocationGranularity_flags_enum)
STRAVEL_ENUM(CUmemRangeHandleType, CUmemRangeHandleType_enum)
STRAVEL_ENUM(CUmemAccess_flags, CUmemAccess_flags_enum)
STRAVEL_ENUM(CUmemPool_attribute, CUmemPool_attribute_enum)
STRAVEL_ENUM(CUmem_range_attribute, CUmem_range_attribute_enum)
STRAVEL_ENUM(CUmoduleLoadingMode, CUmoduleLoadingMode_enum)
STRAVEL_ENUM(CUmulticastGranularity_flags, CUmulticastGranularity_flags_enum)
STRAVEL_ENUM(CUpointer_attribute, CUpointer_attribute_enum)
STRAVEL_ENUM(CUoutput_mode, CUoutput_mode_enum)
STRAVEL_ENUM(CUtensorMapDataType, CUtensorMapDataType_enum)
STRAVEL_ENUM(CUtensorMapInterleave, CUtensorMapInterleave_enum)
STRAVEL_ENUM(CUtensorMapSwizzle, CUtensorMapSwizzle_enum)
STRAVEL_ENUM(CUtensorMapL2promotion, CUtensorMapL2promotion_enum)
STRAVEL_ENUM(CUtensorMapFloatOOBfill, CUtensorMapFloatOOBfill_enum)
STRAVEL_ENUM(CUaddress_mode, CUaddress_mode_enum)
STRAVEL_ENUM(CUfilter_mode, CUfilter_mode_enum)
STRAVEL_ENUM(CUmemAllocationType, CUmemAllocationType_enum)
STRAVEL_ENUM(CUresourcetype, CUresourcetype_enum)
STRAVEL_ENUM(CUresourceViewFormat, CUresourceViewFormat_enum)
STRAVEL_ENUM(CUexternalSemaphoreHandleType, CUexternalSemaphoreHandleType_enum)
STRAVEL_ENUM(CUmemorytype, CUmemorytype_enum)
STRAVEL_ENUM(CUcigDataType, CUcigDataType_enum)
STRAVEL_ENUM(CUstreamBatchMemOpType, CUstreamBatchMemOpType_enum)
#undef STRAVEL_ENUM
using CUkernelNodeAttrID = CUlaunchAttributeID;
using CUstreamAttrID = CUlaunchAttributeID;

// ---- Records passed by value or read by this system -----------------------------------------

struct CUuuid_st {
  // Raw bytes, not text: there is no terminating zero. Plain char may be signed, so convert each
  // byte to unsigned char before printing it in hex, or values from 0x80 up are sign-extended.
  char bytes[16];
};
using CUuuid = CUuuid_st;

struct CUipcEventHandle_st {
  // Despite the name, these bytes are the handle itself; all 64 have to reach the other process
  // unchanged.
  char reserved[64];
};
using CUipcEventHandle = CUipcEventHandle_st;

// Same size as the event handle, yet a type of its own, so that the compiler rejects one given for
// the other.
struct CUipcMemHandle_st {
  char reserved[64];
};
using CUipcMemHandle = CUipcMemHandle_st;

struct CUmemLocation_st {
  CUmemLocationType type;
  // Read according to type: the device ordinal for DEVICE, the node number for HOST_NUMA, and
  // ignored for HOST.
  std::int32_t id;
};
using CUmemLocation = CUmemLocation_st;

// Left incomplete because CUlaunchConfig refers to it only through a pointer.
struct CUlaunchAttribute_st;
using CUlaunchAttribute = CUlaunchAttribute_st;

// The first seven fields have the order and the 28 bytes of launch.h's LaunchShape; the stream and
// the optional attributes follow. Field order is part of the driver's binary interface and must
// not change.
struct CUlaunchConfig_st {
  unsigned int gridDimX, gridDimY, gridDimZ;
  unsigned int blockDimX, blockDimY, blockDimZ;
  unsigned int sharedMemBytes;
  CUstream hStream;
  // An array of numAttrs entries that the caller owns; a launch without attributes has numAttrs 0.
  CUlaunchAttribute* attrs;
  unsigned int numAttrs;
};
using CUlaunchConfig = CUlaunchConfig_st;

struct CUDA_EXTERNAL_MEMORY_HANDLE_DESC_st {
  CUexternalMemoryHandleType type;
  // One member is valid at a time, the one chosen by type. The win32 pair of pointers makes the
  // union 16 bytes, so writing fd sets just the first 4.
  union {
    int fd;
    struct {
      void* handle;
      const void* name;
    } win32;
    const void* nvSciBufObject;
  } handle;
  // The size in bytes of the whole shared memory, not of the part to be mapped; the part is chosen
  // later with a buffer descriptor.
  unsigned long long size;
  unsigned int flags;
  // The driver expects zeros here, so start from a value-initialised descriptor and then fill in
  // the fields.
  unsigned int reserved[16];
};
using CUDA_EXTERNAL_MEMORY_HANDLE_DESC = CUDA_EXTERNAL_MEMORY_HANDLE_DESC_st;

struct CUDA_EXTERNAL_MEMORY_BUFFER_DESC_st {
  // Offset and size are in bytes and relative to the start of the import: the range 64..128 is
  // offset 64 with size 64, not 128. Both together must stay within the imported size.
  unsigned long long offset;
  unsigned long long size;
  unsigned int flags;
  // Must be zero as well, for the same reason as in the handle descriptor.
  unsigned int reserved[16];
};
using CUDA_EXTERNAL_MEMORY_BUFFER_DESC = CUDA_EXTERNAL_MEMORY_BUFFER_DESC_st;

// ---- Records only passed by address --------------------------------------------------------

#define STRAVEL_RECORD(name, tag) \
  struct tag;                     \
  using name = tag;
// Declares the struct without a body: a prototype can take its address, while sizeof or a local
// variable does not compile until the tag is defined. Some tags carry a version, so the plain name
// decides the layout in use: CUDA_KERNEL_NODE_PARAMS means the v2 struct.
STRAVEL_RECORD(CUDA_ARRAY3D_DESCRIPTOR, CUDA_ARRAY3D_DESCRIPTOR_st)
STRAVEL_RECORD(CUDA_ARRAY_DESCRIPTOR, CUDA_ARRAY_DESCRIPTOR_st)
STRAVEL_RECORD(CUDA_ARRAY_MEMORY_REQUIREMENTS, CUDA_ARRAY_MEMORY_REQUIREMENTS_st)
STRAVEL_RECORD(CUDA_ARRAY_SPARSE_PROPERTIES, CUDA_ARRAY_SPARSE_PROPERTIES_st)
STRAVEL_RECORD(CUexecAffinityParam, CUexecAffinityParam_st)
STRAVEL_RECORD(CUctxCreateParams, CUctxCreateParams_st)
STRAVEL_RECORD(CUctxCigParam, CUctxCigParam_st)
STRAVEL_RECORD(CUdevResource, CUdevResource_st)
STRAVEL_RECORD(CUdevprop, CUdevprop_st)
STRAVEL_RECORD(CUDA_EXTERNAL_MEMORY_MIPMAPPED_ARRAY_DESC, CUDA_EXTERNAL_MEMORY_MIPMAPPED_ARRAY_DESC_st)
STRAVEL_RECORD(CUDA_EXTERNAL_SEMAPHORE_HANDLE_DESC, CUDA_EXTERNAL_SEMAPHORE_HANDLE_DESC_st)
STRAVEL_RECORD(CUDA_EXTERNAL_SEMAPHORE_SIGNAL_PARAMS, CUDA_EXTERNAL_SEMAPHORE_SIGNAL_PARAMS_st)
STRAVEL_RECORD(CUDA_EXTERNAL_SEMAPHORE_WAIT_PARAMS, CUDA_EXTERNAL_SEMAPHORE_WAIT_PARAMS_st)
STRAVEL_RECORD(CUgraphEdgeData, CUgraphEdgeData_st)
STRAVEL_RECORD(CUDA_BATCH_MEM_OP_NODE_PARAMS, CUDA_BATCH_MEM_OP_NODE_PARAMS_v2_st)
STRAVEL_RECORD(CUDA_EXT_SEM_SIGNAL_NODE_PARAMS, CUDA_EXT_SEM_SIGNAL_NODE_PARAMS_st)
STRAVEL_RECORD(CUDA_EXT_SEM_WAIT_NODE_PARAMS, CUDA_EXT_SEM_WAIT_NODE_PARAMS_st)
STRAVEL_RECORD(CUDA_HOST_NODE_PARAMS, CUDA_HOST_NODE_PARAMS_st)
STRAVEL_RECORD(CUDA_KERNEL_NODE_PARAMS, CUDA_KERNEL_NODE_PARAMS_v2_st)
STRAVEL_RECORD(CUDA_MEM_ALLOC_NODE_PARAMS, CUDA_MEM_ALLOC_NODE_PARAMS_v1_st)
STRAVEL_RECORD(CUDA_MEMCPY2D, CUDA_MEMCPY2D_st)
STRAVEL_RECORD(CUDA_MEMCPY3D, CUDA_MEMCPY3D_st)
STRAVEL_RECORD(CUDA_MEMCPY3D_PEER, CUDA_MEMCPY3D_PEER_st)
STRAVEL_RECORD(CUDA_MEMCPY_NODE_PARAMS, CUDA_MEMCPY_NODE_PARAMS_st)
STRAVEL_RECORD(CUDA_MEMSET_NODE_PARAMS, CUDA_MEMSET_NODE_PARAMS_st)
STRAVEL_RECORD(CUgraphNodeParams, CUgraphNodeParams_st)
STRAVEL_RECORD(CUgraphExecUpdateResultInfo, CUgraphExecUpdateResultInfo_st)
STRAVEL_RECORD(CUDA_GRAPH_INSTANTIATE_PARAMS, CUDA_GRAPH_INSTANTIATE_PARAMS_st)
STRAVEL_RECORD(CUDA_LAUNCH_PARAMS, CUDA_LAUNCH_PARAMS_st)
STRAVEL_RECORD(CUmemAllocationProp, CUmemAllocationProp_st)
STRAVEL_RECORD(CUmemPoolProps, CUmemPoolProps_st)
STRAVEL_RECORD(CUmemPoolPtrExportData, CUmemPoolPtrExportData_st)
STRAVEL_RECORD(CUmemAccessDesc, CUmemAccessDesc_st)
STRAVEL_RECORD(CUarrayMapInfo, CUarrayMapInfo_st)
STRAVEL_RECORD(CUmulticastObjectProp, CUmulticastObjectProp_st)
STRAVEL_RECORD(CUDA_RESOURCE_DESC, CUDA_RESOURCE_DESC_st)
STRAVEL_RECORD(CUDA_TEXTURE_DESC, CUDA_TEXTURE_DESC_st)
STRAVEL_RECORD(CUDA_RESOURCE_VIEW_DESC, CUDA_RESOURCE_VIEW_DESC_st)
STRAVEL_RECORD(CUtensorMap, CUtensorMap_st)
STRAVEL_RECORD(CUasyncNotificationInfo, CUasyncNotificationInfo_st)
#undef STRAVEL_RECORD
union CUlaunchAttributeValue_union;
using CUlaunchAttributeValue = CUlaunchAttributeValue_union;
using CUkernelNodeAttrValue = CUlaunchAttributeValue;
using CUstreamAttrValue = CUlaunchAttributeValue;
// Declared with the keyword union because a declaration and its later definition must agree on it;
// struct would not compile against a union definition.
union CUstreamBatchMemOpParams_union;
using CUstreamBatchMemOpParams = CUstreamBatchMemOpParams_union;

// ---- Callback types -------------------------------------------------------------------------

using CUhostFn = void (*)(void* userData);
using CUstreamCallback = void (*)(CUstream hStream, CUresult status, void* userData);
using CUoccupancyB2DSize = std::size_t (*)(int blockSize);
using CUasyncCallback = void (*)(CUasyncNotificationInfo* info, void* userData, CUasyncCallbackHandle callback);

// ---- The table --------------------------------------------------------------------------------

namespace loaded {

// Tied to names.def by the size assertion on Lib below: adding or removing an entry point stops
// the build until this number follows.
inline constexpr std::size_t kSlotCount = 437;

// One slot per entry point in byte-wise order of the names, then the opened file's handle.
struct Lib {
// Here each entry becomes a function-pointer member named after its entry point; slot, line and
// args are not used. The order of the list alone fixes the layout, entry n lying at byte n * 8.
// STRAVEL_CU gets another meaning further down with no #undef in this header, so names.def has to
// undefine it.
#define STRAVEL_CU(slot, line, name, params, args) CUresult(*name) params;
#include "stravel/driver/sys/names.def"
  // Comes after the slots so that their numbering starts at byte 0. The file has to stay open as
  // long as the table is used, since every slot points into it.
  void* library;

  // Binds every slot from the opened file `library` (taken over). A name the file lacks faults
  // with "Expected symbol in library" after closing the file; a null address without a loader
  // error text is stored as null.
  static Lib from_library(void* library);
};

// The process-wide table and its one-time state (0 not started, 1 faulted, 2 running, 3 complete,
// +4 while threads wait).
using LibCell = loader::Cell<Lib>;
// Go through culib() rather than reading this directly: until the cell's state is complete, the
// table may be empty or half filled.
extern LibCell LIB;

// Searches, opens and binds the driver library; returns once the table is complete, or faults.
[[gnu::cold]] void culib_init();

// The complete table, filling it first when needed.
inline const Lib& culib() { return loader::complete(LIB, culib_init); }

// A slot that holds null (the loader found the name at address 0) is never called: reaching it
// raises the missing-symbol fault of that slot instead.
[[noreturn, gnu::cold]] void fault_null_slot(std::size_t slot);

// The entry-point name of a slot (null past the last).
const char* slot_name(std::size_t slot) noexcept;

// Reads one slot for a direct call, after the table is complete: sys::slot(&Lib::cuMemAlloc_v2).
template <class F>
inline F slot(F Lib::*member) {
  // Must come first: it fills the table on first use and, if that fails, faults here before any
  // slot is read.
  const Lib& lib = culib();
  F f = lib.*member;
  if (f == nullptr) [[unlikely]] {
    // A pointer to member can't be turned into a number portably, so the slot index is recovered
    // from the distance in bytes: cuInit lies 1600 bytes into the table, and 1600 / 8 = 200.
    const auto* base = reinterpret_cast<const char*>(&lib);
    const auto* at = reinterpret_cast<const char*>(&(lib.*member));
    // Does not return, so the pointer handed back below is never null and callers can call it
    // without a check.
    fault_null_slot(static_cast<std::size_t>(at - base) / sizeof(void*));
  }
  return f;
}

// One binding function per entry point (all but slots 236 to 250): completes the table when
// needed, then calls the slot with the arguments unchanged and returns its status unchanged.
#define STRAVEL_CU(slot, line, name, params, args) CUresult name params;
// Expands to nothing, so these entries get no binding function. They still have a slot in Lib,
// cuMemAddressFree at 236 for one, and are called through slot().
#define STRAVEL_CU_NOBIND(slot, line, name, params, args)
#include "stravel/driver/sys/names.def"

}  // namespace loaded

using loaded::culib;
using loaded::Lib;
using loaded::slot;

// Proves that the table is 437 slots and the library handle with no padding between, 438 * 8 =
// 3504 bytes, which the index division in slot() relies on.
static_assert(sizeof(loaded::Lib) == (loaded::kSlotCount + 1) * sizeof(void*));
// The literal 8 ties the build to 64-bit pointers. These samples pin slot numbers across the
// table: an entry inserted before one of them moves it by 8 bytes and fails the build here,
// instead of letting a wrong function be called at run time.
static_assert(offsetof(loaded::Lib, cuCtxGetCurrent) == 23 * 8);
static_assert(offsetof(loaded::Lib, cuCtxGetDevResource) == 24 * 8);
static_assert(offsetof(loaded::Lib, cuCtxGetDevice) == 25 * 8);
static_assert(offsetof(loaded::Lib, cuCtxSetCurrent) == 37 * 8);
static_assert(offsetof(loaded::Lib, cuDevicePrimaryCtxRelease_v2) == 68 * 8);
static_assert(offsetof(loaded::Lib, cuEventCreate) == 78 * 8);
static_assert(offsetof(loaded::Lib, cuEventDestroy_v2) == 79 * 8);
static_assert(offsetof(loaded::Lib, cuEventRecord) == 82 * 8);
static_assert(offsetof(loaded::Lib, cuGetErrorName) == 99 * 8);
static_assert(offsetof(loaded::Lib, cuGetErrorString) == 100 * 8);
static_assert(offsetof(loaded::Lib, cuGraphAddNode) == 118 * 8);
// Byte-wise order puts a name directly before its longer versions, so the plain function and its
// _v2 are neighbours with separate slots. Choosing the wrong one compiles if the parameters fit.
static_assert(offsetof(loaded::Lib, cuGraphAddNode_v2) == 119 * 8);
static_assert(offsetof(loaded::Lib, cuInit) == 200 * 8);
static_assert(offsetof(loaded::Lib, cuLaunchKernel) == 219 * 8);
// The first of the fifteen slots without a binding function; cuMemFree_v2 at 250 is the last.
static_assert(offsetof(loaded::Lib, cuMemAddressFree) == 236 * 8);
static_assert(offsetof(loaded::Lib, cuMemAllocAsync) == 240 * 8);
static_assert(offsetof(loaded::Lib, cuMemAllocPitch_v2) == 244 * 8);
// Follows cuMemAllocPitch_v2 because the order compares bytes: 'P' (0x50) sorts before '_' (0x5F).
static_assert(offsetof(loaded::Lib, cuMemAlloc_v2) == 245 * 8);
static_assert(offsetof(loaded::Lib, cuMemFreeAsync) == 248 * 8);
static_assert(offsetof(loaded::Lib, cuMemFree_v2) == 250 * 8);
// Upper case sorts before lower case, which is why the cuMemcpy names come after cuMemFree_v2 and
// not before it.
static_assert(offsetof(loaded::Lib, cuMemcpyDtoHAsync_v2) == 300 * 8);
static_assert(offsetof(loaded::Lib, cuMemcpyHtoDAsync_v2) == 304 * 8);
static_assert(offsetof(loaded::Lib, cuMemsetD8Async) == 318 * 8);
static_assert(offsetof(loaded::Lib, cuModuleGetFunction) == 326 * 8);
static_assert(offsetof(loaded::Lib, cuModuleLoad) == 332 * 8);
static_assert(offsetof(loaded::Lib, cuModuleLoadData) == 333 * 8);
static_assert(offsetof(loaded::Lib, cuModuleUnload) == 336 * 8);
static_assert(offsetof(loaded::Lib, cuOccupancyAvailableDynamicSMemPerBlock) == 343 * 8);
static_assert(offsetof(loaded::Lib, cuOccupancyMaxPotentialClusterSize) == 349 * 8);
static_assert(offsetof(loaded::Lib, cuStreamCreate) == 368 * 8);
static_assert(offsetof(loaded::Lib, cuStreamDestroy_v2) == 370 * 8);
static_assert(offsetof(loaded::Lib, cuStreamSynchronize) == 384 * 8);
static_assert(offsetof(loaded::Lib, cuStreamWaitEvent) == 387 * 8);
// The last entry point, at kSlotCount - 1; the library handle follows directly.
static_assert(offsetof(loaded::Lib, cuWaitExternalSemaphoresAsync) == 436 * 8);
static_assert(offsetof(loaded::Lib, library) == 437 * 8);
// Statuses and attributes cross the driver boundary as 32-bit values, and the location as two of
// them, 4 + 4 = 8 bytes with no padding.
static_assert(sizeof(CUresult) == 4 && sizeof(CUdevice_attribute) == 4 && sizeof(CUmemLocation) == 8);
// Seven 4-byte fields take 28 bytes, 4 bytes of padding align hStream to 32, attrs is at 40,
// numAttrs at 48, and the end is padded from 52 to 56.
static_assert(sizeof(CUlaunchConfig) == 56);
// The type takes 4 bytes and 4 of padding, the union 16, size 8, flags 4 and reserved 64: 100
// bytes, rounded up to 104 for 8-byte alignment.
static_assert(sizeof(CUDA_EXTERNAL_MEMORY_HANDLE_DESC) == 104);
// 8 + 8 + 4 + 64 = 84 bytes, rounded up to 88.
static_assert(sizeof(CUDA_EXTERNAL_MEMORY_BUFFER_DESC) == 88);
// Pins the ends of the status list. The out-of-fuel status is not one of the driver's: 1000 lies
// just above CUDA_ERROR_UNKNOWN, so it can share the enum without clashing with a driver status.
static_assert(NEMBRA_ERROR_OUT_OF_FUEL == 1000 && CUDA_ERROR_UNKNOWN == 999 &&
              CUDA_ERROR_INVALID_RESOURCE_CONFIGURATION == 915);

}  // namespace stravel::driver::sys

#include "stravel/driver/sys_records.h"
