// The bindings against the installed CUDA 13.0 libraries (each test in its own process). cuBLAS,
// cuBLASLt and cuRAND fill completely; the runtime and NVRTC lack names of their tables here, so
// every use faults at the first missing slot.
#include <gtest/gtest.h>

#include <cstring>

#include "harness.h"
#include "stravel/cublas/sys.h"
#include "stravel/cublaslt/sys.h"
#include "stravel/curand/sys.h"
#include "stravel/nvrtc/sys.h"
#include "stravel/rtsigfuel.h"
#include "stravel/runtime/sys.h"

namespace {

template <class Lib, std::size_t N>
void expect_every_slot_bound(const Lib& lib, const char* const (&names)[N]) {
  void* slots[N + 1];
  static_assert(sizeof slots == sizeof(Lib));
  std::memcpy(slots, &lib, sizeof slots);
  for (std::size_t i = 0; i < N; ++i) EXPECT_NE(slots[i], nullptr) << names[i];
  EXPECT_NE(slots[N], nullptr) << "library handle";
}

struct Counters {
  std::uint64_t fuel = __atomic_load_n(&__stravel_fuel_used, __ATOMIC_RELAXED);
  std::uint64_t sig = __atomic_load_n(&__stravel_runtime_signature, __ATOMIC_RELAXED);
};

TEST(RealLibraries, CublasFillsCompletelyAndItsCallsAreMetered) {
  SKIP_WITHOUT_LIBRARY("libcublas.so", path);
  namespace l = stravel::cublas::sys::loaded;
  Counters before;
  int major = 0;
  EXPECT_EQ(l::cublasGetProperty(MAJOR_VERSION, &major), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(major, 13);
  expect_every_slot_bound(l::culib(), l::kSlotNames);
  Counters after;
  EXPECT_EQ(after.fuel - before.fuel, 5u);
  EXPECT_EQ(after.sig ^ before.sig, l::kSignatures[244]);  // cublasGetProperty's constant
  // Without a GPU a handle cannot be made; the status comes back unchanged.
  cublasHandle_t h = nullptr;
  EXPECT_EQ(l::cublasCreate_v2(&h), CUBLAS_STATUS_NOT_INITIALIZED);
}

TEST(RealLibraries, CublasLtAndCurandFillCompletelyUnmetered) {
  SKIP_WITHOUT_LIBRARY("libcublasLt.so", lt_path);
  SKIP_WITHOUT_LIBRARY("libcurand.so", rand_path);
  Counters before;
  EXPECT_GE(stravel::cublaslt::sys::loaded::cublasLtGetVersion(), 130000u);
  expect_every_slot_bound(stravel::cublaslt::sys::loaded::culib(), stravel::cublaslt::sys::loaded::kSlotNames);
  cublasLtHandle_t lt = nullptr;
  EXPECT_EQ(stravel::cublaslt::sys::loaded::cublasLtCreate(&lt), CUBLAS_STATUS_NOT_INITIALIZED);

  int version = 0;
  EXPECT_EQ(stravel::curand::sys::loaded::curandGetVersion(&version), CURAND_STATUS_SUCCESS);
  EXPECT_GT(version, 0);
  expect_every_slot_bound(stravel::curand::sys::loaded::culib(), stravel::curand::sys::loaded::kSlotNames);
  // A host generator works without a GPU.
  curandGenerator_t gen = nullptr;
  ASSERT_EQ(stravel::curand::sys::loaded::curandCreateGeneratorHost(&gen, CURAND_RNG_PSEUDO_DEFAULT), 0);
  unsigned int out[4] = {};
  EXPECT_EQ(stravel::curand::sys::loaded::curandGenerate(gen, out, 4), 0);
  EXPECT_FALSE(out[0] == 0 && out[1] == 0 && out[2] == 0 && out[3] == 0);
  EXPECT_EQ(stravel::curand::sys::loaded::curandDestroyGenerator(gen), 0);
  Counters after;
  EXPECT_EQ(after.fuel, before.fuel);
  EXPECT_EQ(after.sig, before.sig);
}

// The metering step runs before the call, whatever cuBLAS answers (here: no handle, no GPU).
TEST(RealLibraries, CublasSgemmChargesFiveTimesItsProductAndEveryOtherCallFive) {
  SKIP_WITHOUT_LIBRARY("libcublas.so", path);
  namespace l = stravel::cublas::sys::loaded;
  struct Case {
    int m, n, k;
    std::uint64_t charge;
  };
  const Case cases[] = {
      {2, 3, 4, 120},
      {0, 3, 4, 0},
      {-1, 1, 1, 5},  // a negative product charges the flat 5 instead of lowering the counter
      {2, -3, 4, 5},
      {-1, -1, -1, 5},
      // A zero size charges 0 whatever the signs of the others.
      {0, -1, 1, 0},
      {-1, 0, 1, 0},
      {1, -1, 0, 0},
      {0, 0, INT32_MIN, 0},
      {-2, -3, 4, 120},  // two negative sizes: a positive product
      {65536, 65536, 65536, 1407374883553280ull},
      // The sign is the exact product's, not that of its low 64 bits: 2^63 is positive (5 * 2^63
      // wraps to 2^63), and -2^31 * (2^31 - 1)^2 is negative although its low 64 bits are not.
      {2097152, 2097152, 2097152, 1ull << 63},
      {INT32_MIN, INT32_MAX, INT32_MAX, 5},
  };
  float alpha = 1, beta = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.m << "x" << c.n << "x" << c.k);
    Counters before;
    cublasStatus_t first = l::cublasSgemm_v2(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, c.m, c.n, c.k, &alpha, nullptr, 1,
                                             nullptr, 1, &beta, nullptr, 1);
    EXPECT_NE(first, CUBLAS_STATUS_SUCCESS);
    Counters once;
    EXPECT_EQ(once.fuel - before.fuel, c.charge);
    EXPECT_EQ(once.sig ^ before.sig, l::kSignatures[l::kSgemmSlot]);
    EXPECT_NE(once.sig, before.sig);
    EXPECT_EQ(l::cublasSgemm_v2(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, c.m, c.n, c.k, &alpha, nullptr, 1, nullptr, 1,
                                &beta, nullptr, 1),
              first);
    Counters twice;
    EXPECT_EQ(twice.fuel - once.fuel, c.charge);
    EXPECT_EQ(twice.sig, before.sig);
  }
  double dalpha = 1, dbeta = 0;
  Counters before;
  l::cublasDgemm_v2(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, 1000, 1000, 1000, &dalpha, nullptr, 1, nullptr, 1, &dbeta,
                    nullptr, 1);
  EXPECT_EQ(__stravel_fuel_used - before.fuel, 5u);
  l::cublasSgemmStridedBatched(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, 1000, 1000, 1000, &alpha, nullptr, 1, 0, nullptr,
                               1, 0, &beta, nullptr, 1, 0, 8);
  EXPECT_EQ(__stravel_fuel_used - before.fuel, 10u);
  EXPECT_EQ(__stravel_runtime_signature ^ before.sig,
            l::kSignatures[150] ^ l::kSignatures[325]);  // cublasDgemm_v2, cublasSgemmStridedBatched
}

// The runtime lacks cudaGetDeviceProperties_v2 (slot 65) and NVRTC nvrtcGetNVVM (slot 10): each
// call faults there, closes the file and searches again the next time.
TEST(RealLibraries, RuntimeAndNvrtcFaultAtTheirFirstMissingSlot) {
  struct Case {
    const char* file;
    const char* at;
    const char* missing;
    void (*call)();
  };
  const Case cases[] = {
      {"libcudart.so", "stravel/src/runtime/sys/mod:14991:18", "cudaGetDeviceProperties_v2",
       [] {
         int v = 0;
         stravel::runtime::sys::loaded::cudaRuntimeGetVersion(&v);
       }},
      {"libnvrtc.so", "stravel/src/nvrtc/sys/mod:580:18", "nvrtcGetNVVM",
       [] {
         int major = 0, minor = 0;
         stravel::nvrtc::sys::loaded::nvrtcVersion(&major, &minor);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = vendor_test::loaded_path(c.file);
    if (path.empty()) GTEST_SKIP() << "needs the installed CUDA library " << c.file << " (not found)" NEMBRA_TEST_CUDA_NOTE;
    const std::string want =
        vendor_test::missing_symbol_report(c.at, path + ": undefined symbol: " + std::string(c.missing));
    for (int attempt = 0; attempt < 2; ++attempt) {
      vendor_test::VendorAllocationsUnchecked unchecked;
      vendor_test::Outcome o = vendor_test::run_catching(c.call);
      EXPECT_TRUE(o.faulted);
      EXPECT_EQ(o.report, want);
      EXPECT_FALSE(vendor_test::is_loaded(c.file)) << "the file stays open after the fault";
    }
  }
  EXPECT_NE(stravel::runtime::sys::loaded::LIB.state.load(), stravel::loader::kComplete);
  EXPECT_NE(stravel::nvrtc::sys::loaded::LIB.state.load(), stravel::loader::kComplete);
}

}  // namespace
