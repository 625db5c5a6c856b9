// Defaults of the binding records: every byte zero, padding included, over the record's full size.
#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "stravel/cublaslt/sys_records.h"
#include "stravel/driver/sys.h"
#include "stravel/runtime/sys_records.h"

namespace d = stravel::driver::sys;
namespace r = stravel::runtime::sys;

namespace {

template <class T>
void expect_zero_default(const char* name, std::size_t size) {
  SCOPED_TRACE(name);
  ASSERT_EQ(sizeof(T), size);
  alignas(64) unsigned char storage[2048];
  std::memset(storage, 0xff, sizeof storage);  // whatever was there before
  T* in_place = reinterpret_cast<T*>(storage);
  stravel::zero_fill(*in_place);
  unsigned char zeros[2048] = {};
  EXPECT_EQ(std::memcmp(storage, zeros, size), 0);
  EXPECT_EQ(storage[size], 0xff);  // nothing beyond the record
  // The value form: every member zero.
  std::memset(storage, 0, sizeof storage);
  *in_place = stravel::zeroed<T>();
  EXPECT_EQ(std::memcmp(storage, zeros, size), 0);
}

TEST(RecordDefaults, EveryRecordDefaultsToAllZeroBytes) {
  expect_zero_default<d::CUDA_ARRAY_DESCRIPTOR_st>("CUDA_ARRAY_DESCRIPTOR_st", 24);
  expect_zero_default<d::CUDA_EXTERNAL_MEMORY_HANDLE_DESC_st>("CUDA_EXTERNAL_MEMORY_HANDLE_DESC_st", 104);
  expect_zero_default<d::CUDA_EXTERNAL_MEMORY_BUFFER_DESC_st>("CUDA_EXTERNAL_MEMORY_BUFFER_DESC_st", 88);
  expect_zero_default<d::CUDA_EXTERNAL_MEMORY_MIPMAPPED_ARRAY_DESC_st>("MIPMAPPED_ARRAY_DESC", 120);
  expect_zero_default<d::CUDA_EXTERNAL_SEMAPHORE_HANDLE_DESC_st>("SEMAPHORE_HANDLE_DESC", 96);
  expect_zero_default<d::CUDA_EXTERNAL_SEMAPHORE_SIGNAL_PARAMS_st>("SEMAPHORE_SIGNAL_PARAMS", 144);
  expect_zero_default<d::CUDA_EXTERNAL_SEMAPHORE_WAIT_PARAMS_st::Params>("SEMAPHORE_WAIT_PARAMS params", 72);
  expect_zero_default<d::CUDA_HOST_NODE_PARAMS_st>("CUDA_HOST_NODE_PARAMS_st", 16);
  expect_zero_default<d::CUDA_MEMCPY3D_st>("CUDA_MEMCPY3D_st", 200);
  expect_zero_default<d::CUDA_MEMCPY_NODE_PARAMS_st>("CUDA_MEMCPY_NODE_PARAMS_st", 216);
  expect_zero_default<d::CUDA_RESOURCE_DESC_st::Res>("CUDA_RESOURCE_DESC_st res", 128);
  expect_zero_default<d::CUDA_RESOURCE_VIEW_DESC_st>("CUDA_RESOURCE_VIEW_DESC_st", 112);
  expect_zero_default<d::CUDA_TEXTURE_DESC_st>("CUDA_TEXTURE_DESC_st", 104);
  expect_zero_default<d::CUctxCigParam_st>("CUctxCigParam_st", 16);
  expect_zero_default<d::CUdevResource_st>("CUdevResource_st", 144);
  expect_zero_default<d::CUdevResource_st::Resource>("CUdevResource_st union", 48);
  expect_zero_default<d::CUexecAffinityParam_st::Param>("CUexecAffinityParam_st param", 4);
  expect_zero_default<d::CUlaunchConfig_st>("CUlaunchConfig_st", 56);
  expect_zero_default<d::CUmemPoolProps_st>("CUmemPoolProps_st", 88);
  expect_zero_default<d::CUstreamBatchMemOpParams_union>("CUstreamBatchMemOpParams_union", 48);
  expect_zero_default<d::CUstreamBatchMemOpParams_union_CUstreamMemOpMemoryBarrierParams_st>("MemoryBarrier", 8);
  expect_zero_default<d::CUstreamBatchMemOpParams_union_CUstreamMemOpWriteValueParams_st>("WriteValue", 40);
  expect_zero_default<d::CUtensorMap_st>("CUtensorMap_st", 128);
  expect_zero_default<r::cudaAccessPolicyWindow>("cudaAccessPolicyWindow", 32);
  expect_zero_default<r::cudaChannelFormatDesc>("cudaChannelFormatDesc", 20);
  expect_zero_default<r::cudaDeviceProp>("cudaDeviceProp", 1032);
  expect_zero_default<r::cudaExternalMemoryHandleDesc_handle>("cudaExternalMemoryHandleDesc handle", 16);
  expect_zero_default<r::cudaExternalSemaphoreSignalParams_nvSciSync>("SignalParams nvSciSync", 8);
  expect_zero_default<r::cudaGraphNodeParams>("cudaGraphNodeParams", 256);
  expect_zero_default<r::cudaGraphNodeParams_params>("cudaGraphNodeParams union", 232);
  expect_zero_default<r::cudaIpcMemHandle_st>("cudaIpcMemHandle_st", 64);
  expect_zero_default<r::cudaLaunchAttributeValue>("cudaLaunchAttributeValue", 64);
  expect_zero_default<r::cudaMemAccessDesc>("cudaMemAccessDesc", 12);
  expect_zero_default<r::cudaMemcpy3DParms>("cudaMemcpy3DParms", 160);
  expect_zero_default<r::cudaMemcpy3DPeerParms>("cudaMemcpy3DPeerParms", 168);
  expect_zero_default<r::cudaMemcpyNodeParams>("cudaMemcpyNodeParams", 176);
  expect_zero_default<r::cudaTextureDesc>("cudaTextureDesc", 72);
  expect_zero_default<stravel::cublaslt::sys::__sbuf>("__sbuf", 16);
}

TEST(RecordDefaults, DevicePropertiesKeepMaxThreadsPerBlockAtByte320) {
  r::cudaDeviceProp p = stravel::zeroed<r::cudaDeviceProp>();
  EXPECT_EQ(p.maxThreadsPerBlock, 0);
  p.maxThreadsPerBlock = 0x12345678;
  unsigned char bytes[1032];
  std::memcpy(bytes, &p, sizeof p);
  std::int32_t at320;
  std::memcpy(&at320, bytes + 320, 4);
  EXPECT_EQ(at320, 0x12345678);
}

}  // namespace
