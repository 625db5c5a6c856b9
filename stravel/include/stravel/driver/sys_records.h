// The driver records that the vendor interface passes by address and that have a default value:
// their layout on 64-bit Linux, and `zeroed<T>()`, the default of every one of them (all bytes 0,
// padding included). Nothing in the system reads or writes their members.
#pragma once
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "stravel/driver/sys.h"

namespace stravel {

// The default of a plain record, written in place: every byte of `place` zero, padding included.
template <class T>
inline T& zero_fill(T& place) {
  // Filling an object with raw bytes is only defined for trivially copyable types, so a record
  // that gains a member with its own copy logic or destructor stops the build here.
  static_assert(std::is_trivially_copyable_v<T>);
  // `sizeof(T)` spans tail padding and the longest member of each union, which member-by-member
  // initialisation need not reach. The cast to `void*` tells the compiler that overwriting a class
  // object as bytes is intended.
  std::memset(static_cast<void*>(&place), 0, sizeof(T));
  return place;
}

// The default as a value: every member zero. (A copy of a record need not carry its padding bytes;
// where those must be zero too, use zero_fill on the destination.)
template <class T>
inline T zeroed() {
  // Left uninitialised because `zero_fill` overwrites every byte before anything reads it.
  // `zero_fill` returns a reference, so the return statement copies the record, and that copy is
  // where padding bytes may be lost.
  T value;
  return zero_fill(value);
}

}  // namespace stravel

namespace stravel::driver::sys {

struct CUDA_ARRAY_DESCRIPTOR_st {
  size_t Width;
  size_t Height;
  CUarray_format Format;
  unsigned int NumChannels;
};

// Three 8-byte sizes and three 4-byte fields make 36 bytes, rounded up to 40 by the 8-byte
// alignment.
struct CUDA_ARRAY3D_DESCRIPTOR_st {
  size_t Width;
  size_t Height;
  size_t Depth;
  CUarray_format Format;
  unsigned int NumChannels;
  unsigned int Flags;
};

// The embedded array descriptor counts with its tail padding: 8 + 40 + 4 + 64 = 116, rounded up to
// 120.
struct CUDA_EXTERNAL_MEMORY_MIPMAPPED_ARRAY_DESC_st {
  unsigned long long offset;
  CUDA_ARRAY3D_DESCRIPTOR arrayDesc;
  unsigned int numLevels;
  unsigned int reserved[16];
};

struct CUDA_EXTERNAL_SEMAPHORE_HANDLE_DESC_st {
  CUexternalSemaphoreHandleType type;
  // The two pointers of `win32` set the size to 16 bytes, so `fd` covers only the first 4. With 4
  // bytes of padding after `type`, the record is 8 + 16 + 4 + 64 = 92, rounded up to 96.
  union {
    int fd;
    struct {
      void* handle;
      const void* name;
    } win32;
    const void* nvSciSyncObj;
  } handle;
  unsigned int flags;
  unsigned int reserved[16];
};

struct CUDA_EXTERNAL_SEMAPHORE_SIGNAL_PARAMS_st {
  struct {
    struct {
      unsigned long long value;
    } fence;
    union {
      void* fence;
      unsigned long long reserved;
    } nvSciSync;
    struct {
      unsigned long long key;
    } keyedMutex;
    // Twelve words bring `params` to 8 + 8 + 8 + 48 = 72 bytes, the same size as in the wait
    // record.
    unsigned int reserved[12];
  } params;
  unsigned int flags;
  unsigned int reserved[16];
};

struct CUDA_EXTERNAL_SEMAPHORE_WAIT_PARAMS_st {
  // The type has a name, unlike its counterpart in the signal record, so the size check below can
  // refer to it.
  struct Params {
    struct {
      unsigned long long value;
    } fence;
    union {
      void* fence;
      unsigned long long reserved;
    } nvSciSync;
    struct {
      unsigned long long key;
      unsigned int timeoutMs;
    } keyedMutex;
    // Two words fewer than in the signal record, because `timeoutMs` and its padding grow
    // `keyedMutex` from 8 to 16 bytes: 8 + 8 + 16 + 40 = 72.
    unsigned int reserved[10];
  } params;
  unsigned int flags;
  unsigned int reserved[16];
};

struct CUDA_HOST_NODE_PARAMS_st {
  CUhostFn fn;
  void* userData;
};

// Source and destination halves have the same layout of 88 bytes each, including 4 bytes of
// padding after the memory type. The three extents add 24, giving 200.
struct CUDA_MEMCPY3D_st {
  size_t srcXInBytes;
  size_t srcY;
  size_t srcZ;
  size_t srcLOD;
  CUmemorytype srcMemoryType;
  const void* srcHost;
  CUdeviceptr srcDevice;
  CUarray srcArray;
  void* reserved0;
  size_t srcPitch;
  size_t srcHeight;
  size_t dstXInBytes;
  size_t dstY;
  size_t dstZ;
  size_t dstLOD;
  CUmemorytype dstMemoryType;
  void* dstHost;
  CUdeviceptr dstDevice;
  CUarray dstArray;
  void* reserved1;
  size_t dstPitch;
  size_t dstHeight;
  size_t WidthInBytes;
  size_t Height;
  size_t Depth;
};

struct CUDA_MEMCPY_NODE_PARAMS_st {
  int flags;
  int reserved;
  CUcontext copyCtx;
  CUDA_MEMCPY3D copyParams;
};

struct CUDA_RESOURCE_DESC_st {
  CUresourcetype resType;
  union Res {
    struct {
      CUarray hArray;
    } array;
    struct {
      CUmipmappedArray hMipmappedArray;
    } mipmap;
    struct {
      CUdeviceptr devPtr;
      CUarray_format format;
      unsigned int numChannels;
      size_t sizeInBytes;
    } linear;
    struct {
      CUdeviceptr devPtr;
      CUarray_format format;
      unsigned int numChannels;
      size_t width;
      size_t height;
      size_t pitchInBytes;
    } pitch2D;
    struct {
      // This member sets the union's size: 32 ints are 128 bytes, while the largest real variant,
      // `pitch2D`, needs 40.
      int reserved[32];
    } reserved;
  } res;
  unsigned int flags;
};

struct CUDA_RESOURCE_VIEW_DESC_st {
  CUresourceViewFormat format;
  size_t width;
  size_t height;
  size_t depth;
  unsigned int firstMipmapLevel;
  unsigned int lastMipmapLevel;
  unsigned int firstLayer;
  unsigned int lastLayer;
  unsigned int reserved[16];
};

struct CUDA_TEXTURE_DESC_st {
  CUaddress_mode addressMode[3];
  CUfilter_mode filterMode;
  unsigned int flags;
  unsigned int maxAnisotropy;
  CUfilter_mode mipmapFilterMode;
  float mipmapLevelBias;
  float minMipmapLevelClamp;
  float maxMipmapLevelClamp;
  float borderColor[4];
  int reserved[12];
};

struct CUctxCigParam_st {
  CUcigDataType sharedDataType;
  void* sharedData;
};

struct CUdevSmResource_st {
  unsigned int smCount;
};
using CUdevSmResource = CUdevSmResource_st;

struct CUdevResource_st {
  CUdevResourceType type;
  // Together with the 4-byte `type` this places `resource` at offset 96, so the array must shrink
  // if a field is ever added before it.
  unsigned char _internal_padding[92];
  union Resource {
    CUdevSmResource sm;
    // Keeps the union at 48 bytes although `sm` uses only 4.
    unsigned char _oversize[48];
  } resource;
};

struct CUexecAffinitySmCount_st {
  unsigned int val;
};
using CUexecAffinitySmCount = CUexecAffinitySmCount_st;

struct CUexecAffinityParam_st {
  CUexecAffinityType type;
  union Param {
    CUexecAffinitySmCount smCount;
  } param;
};

struct CUmemPoolProps_st {
  CUmemAllocationType allocType;
  CUmemAllocationHandleType handleTypes;
  CUmemLocation location;
  void* win32SecurityAttributes;
  size_t maxSize;
  unsigned short usage;
  // With the 2-byte `usage` this fills 56 bytes, so the record ends on an 8-byte boundary without
  // hidden padding.
  unsigned char reserved[54];
};

struct CUstreamMemOpWaitValueParams_st {
  CUstreamBatchMemOpType operation;
  CUdeviceptr address;
  // The union is anonymous, so `value` and `value64` are named directly on the record and share
  // the same 8 bytes.
  union {
    cuuint32_t value;
    cuuint64_t value64;
  };
  unsigned int flags;
  CUdeviceptr alias;
};
struct CUstreamBatchMemOpParams_union_CUstreamMemOpWriteValueParams_st {
  CUstreamBatchMemOpType operation;
  CUdeviceptr address;
  union {
    cuuint32_t value;
    cuuint64_t value64;
  };
  unsigned int flags;
  CUdeviceptr alias;
};
struct CUstreamBatchMemOpParams_union_CUstreamMemOpFlushRemoteWritesParams_st {
  CUstreamBatchMemOpType operation;
  unsigned int flags;
};
struct CUstreamBatchMemOpParams_union_CUstreamMemOpMemoryBarrierParams_st {
  CUstreamBatchMemOpType operation;
  unsigned int flags;
};

// Each variant starts with `operation` at offset 0, so the tag sits in the same place whichever
// variant is filled in.
union CUstreamBatchMemOpParams_union {
  CUstreamBatchMemOpType operation;
  CUstreamMemOpWaitValueParams_st waitValue;
  CUstreamBatchMemOpParams_union_CUstreamMemOpWriteValueParams_st writeValue;
  CUstreamBatchMemOpParams_union_CUstreamMemOpFlushRemoteWritesParams_st flushRemoteWrites;
  CUstreamBatchMemOpParams_union_CUstreamMemOpMemoryBarrierParams_st memoryBarrier;
  // Fixes the size at 48 bytes, above the 40 of the largest variants, and so also the stride of an
  // array of these operations.
  cuuint64_t pad[6];
};

// The alignment binds whoever supplies the storage: a buffer passed to `zero_fill` as this type
// must start on a 64-byte boundary.
struct alignas(64) CUtensorMap_st {
  cuuint64_t opaque[16];
};

// These checks stop the build when a size drifts. They do not see two equally sized members
// swapped, so declaration order has to be kept by hand.
static_assert(sizeof(CUDA_ARRAY_DESCRIPTOR_st) == 24);
static_assert(sizeof(CUDA_EXTERNAL_MEMORY_HANDLE_DESC_st) == 104);
static_assert(sizeof(CUDA_EXTERNAL_MEMORY_MIPMAPPED_ARRAY_DESC_st) == 120);
static_assert(sizeof(CUDA_EXTERNAL_SEMAPHORE_HANDLE_DESC_st) == 96);
static_assert(sizeof(CUDA_EXTERNAL_SEMAPHORE_SIGNAL_PARAMS_st) == 144);
// Only the nested part is checked here; the whole record follows as 72 + 4 + 64 = 140, rounded up
// to 144.
static_assert(sizeof(CUDA_EXTERNAL_SEMAPHORE_WAIT_PARAMS_st::Params) == 72);
static_assert(sizeof(CUDA_HOST_NODE_PARAMS_st) == 16);
static_assert(sizeof(CUDA_MEMCPY3D_st) == 200);
static_assert(sizeof(CUDA_MEMCPY_NODE_PARAMS_st) == 216);
static_assert(sizeof(CUDA_RESOURCE_DESC_st::Res) == 128);
static_assert(sizeof(CUDA_RESOURCE_VIEW_DESC_st) == 112);
static_assert(sizeof(CUDA_TEXTURE_DESC_st) == 104);
static_assert(sizeof(CUctxCigParam_st) == 16);
static_assert(sizeof(CUdevResource_st) == 144);
static_assert(sizeof(CUdevResource_st::Resource) == 48);
static_assert(sizeof(CUexecAffinityParam_st::Param) == 4);
static_assert(sizeof(CUlaunchConfig_st) == 56);
static_assert(sizeof(CUmemPoolProps_st) == 88);
static_assert(sizeof(CUstreamBatchMemOpParams_union) == 48);
static_assert(sizeof(CUstreamBatchMemOpParams_union_CUstreamMemOpMemoryBarrierParams_st) == 8);
static_assert(sizeof(CUstreamBatchMemOpParams_union_CUstreamMemOpWriteValueParams_st) == 40);
static_assert(sizeof(CUtensorMap_st) == 128);

}  // namespace stravel::driver::sys
