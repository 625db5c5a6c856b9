// Every binding of the five libraries against the generated fakes: each reaches the entry point of
// its own name, hands arguments and results on unchanged, and only the cuBLAS ones meter.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_vendor.h"
#include "stravel/cublas/sys.h"
#include "stravel/cublaslt/sys.h"
#include "stravel/curand/sys.h"
#include "stravel/nvrtc/sys.h"
#include "stravel/rtsigfuel.h"
#include "stravel/runtime/error.h"

namespace {

// Calls a binding with value-initialised arguments (the fakes read none).
template <class R, class... A>
void call_zeroed(R (&binding)(A...)) {
  binding(A{}...);
}

struct Counters {
  std::uint64_t fuel = __atomic_load_n(&__stravel_fuel_used, __ATOMIC_RELAXED);
  std::uint64_t sig = __atomic_load_n(&__stravel_runtime_signature, __ATOMIC_RELAXED);
};

// One call's metering: its own charge and its own entry point's constant, nothing else.
template <class F>
void expect_metered(std::size_t slot, const char* name, std::uint64_t charge, F&& call) {
  Counters before;
  call();
  Counters after;
  EXPECT_EQ(after.fuel - before.fuel, charge) << name;
  EXPECT_EQ(after.sig ^ before.sig, stravel::cublas::sys::loaded::kSignatures[slot]) << name;
}

TEST(Fakes, EveryCublasBindingReachesItsOwnEntryPointAndChargesFiveButSgemm) {
  namespace l = stravel::cublas::sys::loaded;
  Counters before;
  // cublasSgemm_v2 with m = n = k = 0 charges 0.
#define STRAVEL_ENTRY(slot, line, name) \
  expect_metered(slot, #name, slot == l::kSgemmSlot ? 0 : 5, [] { call_zeroed(l::name); });
#include "stravel/cublas/sys/names.def"
  Counters after;
  std::uint64_t folded = 0;
  for (std::size_t i = 0; i < l::kSlotCount; ++i) {
    EXPECT_EQ(nembra_fake_cublas_calls(l::kSlotNames[i]), 1u) << l::kSlotNames[i];
    folded ^= l::kSignatures[i];
  }
  EXPECT_EQ(after.fuel - before.fuel, 504u * 5);
  EXPECT_EQ(after.sig ^ before.sig, folded);
}

TEST(Fakes, OtherLibrariesBindingsReachTheirOwnEntryPointsUnmetered) {
  Counters before;
#define STRAVEL_ENTRY(slot, line, name) call_zeroed(stravel::runtime::sys::loaded::name);
#include "stravel/runtime/sys/names.def"
#define STRAVEL_ENTRY(slot, line, name) call_zeroed(stravel::cublaslt::sys::loaded::name);
#include "stravel/cublaslt/sys/names.def"
#define STRAVEL_ENTRY(slot, line, name) call_zeroed(stravel::curand::sys::loaded::name);
#include "stravel/curand/sys/names.def"
#define STRAVEL_ENTRY(slot, line, name) call_zeroed(stravel::nvrtc::sys::loaded::name);
#include "stravel/nvrtc/sys/names.def"
  Counters after;
  EXPECT_EQ(after.fuel, before.fuel);
  EXPECT_EQ(after.sig, before.sig);
  struct Lib {
    const char* const* names;
    std::size_t count;
    std::uint64_t (*calls)(const char*);
  };
  const Lib libs[] = {
      {stravel::runtime::sys::loaded::kSlotNames, 303, nembra_fake_runtime_calls},
      {stravel::cublaslt::sys::loaded::kSlotNames, 44, nembra_fake_cublaslt_calls},
      {stravel::curand::sys::loaded::kSlotNames, 27, nembra_fake_curand_calls},
      {stravel::nvrtc::sys::loaded::kSlotNames, 21, nembra_fake_nvrtc_calls},
  };
  for (const Lib& lib : libs)
    for (std::size_t i = 0; i < lib.count; ++i) EXPECT_EQ(lib.calls(lib.names[i]), 1u) << lib.names[i];
}

// What an override saw, to show the arguments arrive unchanged.
struct SgemmCall {
  cublasHandle_t handle;
  int transa, transb, m, n, k, lda, ldb, ldc;
  const float *alpha, *A, *B, *beta;
  float* C;
} g_sgemm;

cublasStatus_t record_sgemm(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                            int k, const float* alpha, const float* A, int lda, const float* B, int ldb,
                            const float* beta, float* C, int ldc) {
  g_sgemm = {handle, transa, transb, m, n, k, lda, ldb, ldc, alpha, A, B, beta, C};
  return CUBLAS_STATUS_EXECUTION_FAILED;
}

cudaChannelFormatDesc make_desc(int x, int y, int z, int w, cudaChannelFormatKind f) {
  return cudaChannelFormatDesc{x + 1, y + 1, z + 1, w + 1, f};
}

TEST(Fakes, ArgumentsRecordsAndResultsPassUnchangedAlsoOnTheFillingCall) {
  // The first runtime call of the process fills the table and still returns its record.
  ASSERT_EQ(nembra_fake_runtime_set_override("cudaCreateChannelDesc", reinterpret_cast<void*>(&make_desc)), 0);
  cudaChannelFormatDesc d = stravel::runtime::sys::loaded::cudaCreateChannelDesc(7, 8, 9, 10, cudaChannelFormatKindFloat);
  EXPECT_EQ(d.x, 8);
  EXPECT_EQ(d.y, 9);
  EXPECT_EQ(d.z, 10);
  EXPECT_EQ(d.w, 11);
  EXPECT_EQ(d.f, cudaChannelFormatKindFloat);

  ASSERT_EQ(nembra_fake_cublas_set_override("cublasSgemm_v2", reinterpret_cast<void*>(&record_sgemm)), 0);
  float a = 1, b = 2, c = 3, alpha = 0.5f, beta = 0.25f;
  auto handle = reinterpret_cast<cublasHandle_t>(0x1234);
  Counters before;
  EXPECT_EQ(stravel::cublas::sys::loaded::cublasSgemm_v2(handle, CUBLAS_OP_T, CUBLAS_OP_C, 2, 3, 4, &alpha, &a, 5, &b,
                                                          6, &beta, &c, 7),
            CUBLAS_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(__stravel_fuel_used - before.fuel, 120u);
  EXPECT_EQ(g_sgemm.handle, handle);
  EXPECT_EQ(g_sgemm.transa, CUBLAS_OP_T);
  EXPECT_EQ(g_sgemm.transb, CUBLAS_OP_C);
  EXPECT_EQ(g_sgemm.m * 100 + g_sgemm.n * 10 + g_sgemm.k, 234);
  EXPECT_EQ(g_sgemm.lda * 100 + g_sgemm.ldb * 10 + g_sgemm.ldc, 567);
  EXPECT_EQ(g_sgemm.alpha, &alpha);
  EXPECT_EQ(g_sgemm.A, &a);
  EXPECT_EQ(g_sgemm.B, &b);
  EXPECT_EQ(g_sgemm.beta, &beta);
  EXPECT_EQ(g_sgemm.C, &c);

  // A configured status comes back unchanged, whatever it is.
  ASSERT_EQ(nembra_fake_curand_set_status("curandGetVersion", 0xdeadbeef), 0);
  int v = 0;
  EXPECT_EQ(static_cast<std::uint32_t>(stravel::curand::sys::loaded::curandGetVersion(&v)), 0xdeadbeefu);
  EXPECT_EQ(nembra_fake_curand_set_status("curandNoSuchName", 1), -1);
}

TEST(Fakes, RuntimeErrorWithoutATextFromTheRuntimePrintsAnEmptyOne) {
  // The fake answers cudaGetErrorString and cudaGetErrorName with null.
  stravel::runtime::result::RuntimeError e{cudaErrorInvalidValue};
  support::Text t;
  e.display_fmt(t);
  EXPECT_EQ(t.view(), "RuntimeError(cudaErrorInvalidValue, \"\")");
  auto name = e.error_name();
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name.value().ptr, nullptr);
  EXPECT_EQ(name.value().view(), "");
  // One description call per print, never cached.
  e.display_fmt(t);
  EXPECT_EQ(nembra_fake_runtime_calls("cudaGetErrorString"), 2u);
  // Any 32-bit status is held as it came; those above 999 print as the API failure base.
  for (std::uint32_t status : {10000u, 0x80000000u, 0xffffffffu}) {
    support::Text big;
    stravel::runtime::result::RuntimeError{status}.display_fmt(big);
    EXPECT_EQ(big.view(), "RuntimeError(cudaErrorApiFailureBase, \"\")") << status;
  }
}

}  // namespace
