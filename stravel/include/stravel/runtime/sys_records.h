// The runtime records that have a default value (all bytes zero, see stravel::zeroed): their
// layout on 64-bit Linux. cudaDeviceProp is the boundary record the host builds.
#pragma once
#include <cstddef>

#include "nembra_abi/cuda_device_prop.h"
#include "stravel/driver/sys_records.h"

namespace stravel::runtime::sys {

using nembra_abi::cudaDeviceProp;
using nembra_abi::cudaUUID_t;

// The fixed underlying type makes each of these enums four bytes and lets it hold any int, zero
// included, although no enumerators are declared. They are types of this namespace, distinct from
// the vendor's global enums of the same names, so passing a value between the two needs a cast.
enum cudaAccessProperty : int {};
enum cudaChannelFormatKind : int {};
enum cudaGraphNodeType : int {};
enum cudaMemLocationType : int {};
enum cudaMemAccessFlags : int {};
enum cudaMemcpyKind : int {};
enum cudaTextureAddressMode : int {};
enum cudaTextureFilterMode : int {};
enum cudaTextureReadMode : int {};

// Left incomplete: the records below hold arrays by pointer and never need the size.
struct cudaArray;
using cudaArray_t = cudaArray*;

// The members take 8 + 8 + 4 + 4 + 4 = 28 bytes; pointer alignment pads the record to 32.
struct cudaAccessPolicyWindow {
  void* base_ptr;
  std::size_t num_bytes;
  float hitRatio;
  cudaAccessProperty hitProp;
  cudaAccessProperty missProp;
};

struct cudaChannelFormatDesc {
  int x, y, z, w;
  cudaChannelFormatKind f;
};

// The handle union of cudaExternalMemoryHandleDesc.
union cudaExternalMemoryHandleDesc_handle {
  int fd;
  // The two pointers set the union's size of 16; fd covers just the first four bytes.
  struct {
    void* handle;
    const void* name;
  } win32;
  const void* nvSciBufObject;
};

// The second member of the parameter block of cudaExternalSemaphoreSignalParams.
union cudaExternalSemaphoreSignalParams_nvSciSync {
  void* fence;
  unsigned long long reserved;
};

// The node-parameter union of cudaGraphNodeParams (its typed views are not declared here).
union cudaGraphNodeParams_params {
  // 29 * 8 = 232 bytes, which reserves the full room of the union whichever view is in use.
  long long reserved1[29];
};

struct cudaGraphNodeParams {
  cudaGraphNodeType type;
  // Fills bytes 4 to 15 so that params starts at 16; then 16 + 232 + 8 gives 256.
  int reserved0[3];
  cudaGraphNodeParams_params params;
  long long reserved2;
};

struct cudaIpcMemHandle_st {
  char reserved[64];
};

union cudaLaunchAttributeValue {
  // Fixes the size at 64, since the largest typed member, the window, needs only 32.
  char pad[64];
  cudaAccessPolicyWindow accessPolicyWindow;
  int cooperative;
  int priority;
};

struct cudaMemLocation {
  cudaMemLocationType type;
  int id;
};

struct cudaMemAccessDesc {
  cudaMemLocation location;
  cudaMemAccessFlags flags;
};

struct cudaPos {
  std::size_t x, y, z;
};
struct cudaExtent {
  std::size_t width, height, depth;
};
struct cudaPitchedPtr {
  void* ptr;
  std::size_t pitch;
  std::size_t xsize;
  std::size_t ysize;
};

// Each side takes 8 + 24 + 32 = 64 bytes; with the extent's 24 and the kind's 4 that is 156,
// padded to 160.
struct cudaMemcpy3DParms {
  cudaArray_t srcArray;
  cudaPos srcPos;
  cudaPitchedPtr srcPtr;
  cudaArray_t dstArray;
  cudaPos dstPos;
  cudaPitchedPtr dstPtr;
  cudaExtent extent;
  cudaMemcpyKind kind;
};

struct cudaMemcpy3DPeerParms {
  cudaArray_t srcArray;
  cudaPos srcPos;
  cudaPitchedPtr srcPtr;
  // Four bytes of padding follow each device number, so a side takes 72 bytes and the total is 2 *
  // 72 + 24 = 168.
  int srcDevice;
  cudaArray_t dstArray;
  cudaPos dstPos;
  cudaPitchedPtr dstPtr;
  int dstDevice;
  cudaExtent extent;
};

struct cudaMemcpyNodeParams {
  int flags;
  // Brings copyParams to offset 16, giving 16 + 160 = 176.
  int reserved[3];
  cudaMemcpy3DParms copyParams;
};

struct cudaTextureDesc {
  cudaTextureAddressMode addressMode[3];
  cudaTextureFilterMode filterMode;
  cudaTextureReadMode readMode;
  int sRGB;
  float borderColor[4];
  int normalizedCoords;
  unsigned int maxAnisotropy;
  cudaTextureFilterMode mipmapFilterMode;
  float mipmapLevelBias;
  float minMipmapLevelClamp;
  float maxMipmapLevelClamp;
  int disableTrilinearOptimization;
  int seamlessCubemap;
};

// These checks compare total sizes only: swapping two members of equal size would still pass, so
// member order has to be kept by hand. The sizes assume 8-byte pointers.
static_assert(sizeof(cudaAccessPolicyWindow) == 32);
static_assert(sizeof(cudaChannelFormatDesc) == 20);
static_assert(sizeof(cudaDeviceProp) == 1032);
static_assert(sizeof(cudaExternalMemoryHandleDesc_handle) == 16);
static_assert(sizeof(cudaExternalSemaphoreSignalParams_nvSciSync) == 8);
static_assert(sizeof(cudaGraphNodeParams) == 256);
static_assert(sizeof(cudaGraphNodeParams_params) == 232);
static_assert(sizeof(cudaIpcMemHandle_st) == 64);
static_assert(sizeof(cudaLaunchAttributeValue) == 64);
static_assert(sizeof(cudaMemAccessDesc) == 12);
static_assert(sizeof(cudaMemcpy3DParms) == 160);
static_assert(sizeof(cudaMemcpy3DPeerParms) == 168);
static_assert(sizeof(cudaMemcpyNodeParams) == 176);
static_assert(sizeof(cudaTextureDesc) == 72);

}  // namespace stravel::runtime::sys
