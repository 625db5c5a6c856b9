// An executable with only the cuBLAS fake: cuBLAS calls reach the fake, cuRAND the installed file.
#include <gtest/gtest.h>

#include "fake_vendor.h"
#include "harness.h"
#include "stravel/cublas/sys.h"
#include "stravel/curand/sys.h"

namespace {

TEST(FakeSubset, OnlyTheChosenLibraryIsFaked) {
  EXPECT_EQ(stravel::cublas::sys::loaded::cublasGetCudartVersion(), 0u);  // the fake's default answer
  EXPECT_EQ(nembra_fake_cublas_calls("cublasGetCudartVersion"), 1u);
  SKIP_WITHOUT_LIBRARY("libcurand.so", path);
  int version = 0;
  EXPECT_EQ(stravel::curand::sys::loaded::curandGetVersion(&version), CURAND_STATUS_SUCCESS);
  EXPECT_GT(version, 0);  // the real library's answer
}

}  // namespace
