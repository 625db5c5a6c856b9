// The generated fake vendor libraries: test files named like the real ones (libcudart.so,
// libcublas.so, libcublasLt.so, libcurand.so, libnvrtc.so) that export every name of the library's
// name list. Each entry point counts its calls and answers with the status configured for its name
// (0 at start), or hands the call, arguments unchanged, to an override installed for that name.
// Entry points that return a text answer null, cudaCreateChannelDesc an all-zero record,
// cublasXerbla nothing.
//
// A test executable made with stravel_vendor_test(... ENV fake) is linked against the fakes, so these
// functions are at hand and the fakes stay loaded for the whole process; the loader opens the same
// files by name through LD_LIBRARY_PATH.
//
//   nembra_fake_cublas_set_status("cublasCreate_v2", 1);        // later calls return 1
//   nembra_fake_runtime_set_override("cudaMemGetInfo", (void*)&my_mem_get_info);   // same prototype
//   EXPECT_EQ(nembra_fake_cublas_calls("cublasSgemm_v2"), 2u);
//   nembra_fake_cublas_reset();                                   // statuses, counts, overrides
//
// <lib> is one of runtime, cublas, cublaslt, curand, nvrtc. A name outside the library's list makes
// set_status/set_override return -1 and calls return UINT64_MAX.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NEMBRA_FAKE_API(lib)                                                       \
  int nembra_fake_##lib##_set_status(const char* name, uint32_t status);          \
  int nembra_fake_##lib##_set_override(const char* name, void* fn);               \
  uint64_t nembra_fake_##lib##_calls(const char* name);                           \
  uint64_t nembra_fake_##lib##_total_calls(void);                                 \
  void nembra_fake_##lib##_reset(void);
NEMBRA_FAKE_API(runtime)
NEMBRA_FAKE_API(cublas)
NEMBRA_FAKE_API(cublaslt)
NEMBRA_FAKE_API(curand)
NEMBRA_FAKE_API(nvrtc)
#undef NEMBRA_FAKE_API

#ifdef __cplusplus
}
#endif
