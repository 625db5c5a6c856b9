// The binding functions and the slot reader against the stand-in driver (LD_LIBRARY_PATH points at
// it): arguments reach the entry point unchanged and its status comes back unchanged.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cpu_driver/control.h"
#include "stravel/driver/sys.h"

namespace sys = stravel::driver::sys;
namespace loaded = stravel::driver::sys::loaded;

namespace {

template <class F>
F control(const char* name) {
  void* p = dlsym(sys::culib().library, name);
  EXPECT_NE(p, nullptr) << name;
  return reinterpret_cast<F>(p);
}

TEST(DriverTable, EverySlotHoldsTheAddressOfItsOwnName) {
  const sys::Lib& lib = sys::culib();
  ASSERT_NE(lib.library, nullptr);
  void* const* slots = reinterpret_cast<void* const*>(&lib);
  for (std::size_t i = 0; i < loaded::kSlotCount; ++i) {
    EXPECT_EQ(slots[i], dlsym(lib.library, loaded::slot_name(i))) << i << " " << loaded::slot_name(i);
  }
  EXPECT_STREQ(loaded::slot_name(219), "cuLaunchKernel");
  EXPECT_EQ(reinterpret_cast<void*>(sys::slot(&sys::Lib::cuMemAlloc_v2)), dlsym(lib.library, "cuMemAlloc_v2"));
}

TEST(DriverBindings, ArgumentsAndStatusPassThroughUnchanged) {
  control<void (*)()>("nembra_cpu_driver_reset")();
  ASSERT_EQ(loaded::cuInit(0), sys::CUDA_SUCCESS);
  sys::CUcontext ctx = nullptr;
  ASSERT_EQ(loaded::cuDevicePrimaryCtxRetain(&ctx, 0), sys::CUDA_SUCCESS);
  ASSERT_EQ(loaded::cuCtxSetCurrent(ctx), sys::CUDA_SUCCESS);
  std::string image = std::string("nembra-kernel-module\nlibrary=") + TEST_KERNELS + "\n";
  sys::CUmodule mod = nullptr;
  ASSERT_EQ(loaded::cuModuleLoadData(&mod, image.c_str()), sys::CUDA_SUCCESS);
  sys::CUfunction echo = nullptr;
  ASSERT_EQ(loaded::cuModuleGetFunction(&echo, mod, "arg_echo"), sys::CUDA_SUCCESS);
  sys::CUstream stream = nullptr;
  ASSERT_EQ(loaded::cuStreamCreate(&stream, sys::CU_STREAM_NON_BLOCKING), sys::CUDA_SUCCESS);
  sys::CUdeviceptr out = 0;
  ASSERT_EQ(sys::slot(&sys::Lib::cuMemAlloc_v2)(&out, 13 * 8), sys::CUDA_SUCCESS);

  std::uint32_t a = 7;
  float b = 0.5f;
  std::uint64_t c = 9;
  double d = -3.0;
  sys::CUdeviceptr probe = out + 8;
  void* params[] = {&out, &a, &b, &c, &d, &probe};
  control<void (*)(int)>("nembra_cpu_driver_log_enable")(1);
  // Eleven distinct values, so a swap of any two is seen; several of them travel on the stack.
  ASSERT_EQ(loaded::cuLaunchKernel(echo, 3, 5, 7, 4, 3, 2, 96, stream, params, nullptr), sys::CUDA_SUCCESS);
  std::uint64_t got[13] = {};
  ASSERT_EQ(loaded::cuMemcpyDtoHAsync_v2(got, out, sizeof got, stream), sys::CUDA_SUCCESS);
  EXPECT_EQ(got[0], 7u);
  EXPECT_EQ(got[2], 9u);
  EXPECT_EQ(got[4], probe);
  const std::uint64_t shape[] = {3, 5, 7, 4, 3, 2, 96};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(got[6 + i], shape[i]) << i;

  // The entry point saw exactly the eleven values the caller passed, the null extra list included.
  char want[512];
  std::snprintf(want, sizeof want, "cuLaunchKernel(%p, 3, 5, 7, 4, 3, 2, 96, %p, %p, 0x0) -> 0\n",
                static_cast<void*>(echo), static_cast<void*>(stream), static_cast<void*>(params));
  std::string log = control<const char* (*)()>("nembra_cpu_driver_log_text")();
  EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;

  // A non-null extra list reaches the entry point as well (which refuses it).
  void* extra[] = {nullptr};
  control<void (*)()>("nembra_cpu_driver_log_clear")();
  EXPECT_EQ(loaded::cuLaunchKernel(echo, 1, 1, 1, 1, 1, 1, 0, stream, params, extra), sys::CUDA_ERROR_INVALID_VALUE);
  std::snprintf(want, sizeof want, "cuLaunchKernel(%p, 1, 1, 1, 1, 1, 1, 0, %p, %p, %p) -> 1\n",
                static_cast<void*>(echo), static_cast<void*>(stream), static_cast<void*>(params),
                static_cast<void*>(extra));
  log = control<const char* (*)()>("nembra_cpu_driver_log_text")();
  EXPECT_EQ(log, want);

  // A status without a name comes back as it is.
  control<void (*)(const char*, std::uint64_t, std::uint32_t)>("nembra_cpu_driver_inject")("cuStreamSynchronize", 1, 4242);
  EXPECT_EQ(static_cast<std::uint32_t>(loaded::cuStreamSynchronize(stream)), 4242u);
  EXPECT_EQ(loaded::cuStreamSynchronize(stream), sys::CUDA_SUCCESS);
  control<void (*)()>("nembra_cpu_driver_reset")();
}

}  // namespace
