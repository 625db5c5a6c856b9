// The cuBLAS binding layer: the table of cuBLAS's 505 entry points (filled once, on first use,
// from the cuBLAS file found at run time), its accessor, and one metered binding per entry point,
// `stravel::cublas::sys::loaded::<entry point>`. Prototypes come from the installed cuBLAS header
// (decltype of the vendor declaration).
//
// Every binding meters before anything else: it adds its charge to __stravel_fuel_used and XORs its
// entry point's signature constant into __stravel_runtime_signature (both relaxed), then completes
// the table when needed and calls the slot. The charge is 5, except for cublasSgemm_v2 (below).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>

#include "stravel/runtime/sys/proto.h"

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <cublas_v2.h>  // after the runtime types: stravel/runtime/sys/proto.h

#include "stravel/rtsigfuel.h"
#include "stravel/vendor/binding.h"

namespace stravel::cublas::sys {

// The cuBLAS status (0 = CUBLAS_STATUS_SUCCESS); its names are in stravel/cublas/error.h.
using cublasStatus_t = ::cublasStatus_t;

// The header adds C++ overloads (taking the compute type as a data type) beside these three, so
// their exported prototypes are spelt out here and checked against the header's declaration.
namespace proto {
using cublasGemmEx = ::cublasStatus_t(::cublasHandle_t handle, ::cublasOperation_t transa, ::cublasOperation_t transb,
                                      int m, int n, int k, const void* alpha, const void* A, ::cudaDataType Atype,
                                      int lda, const void* B, ::cudaDataType Btype, int ldb, const void* beta, void* C,
                                      ::cudaDataType Ctype, int ldc, ::cublasComputeType_t computeType,
                                      ::cublasGemmAlgo_t algo);
using cublasGemmBatchedEx = ::cublasStatus_t(::cublasHandle_t handle, ::cublasOperation_t transa,
                                             ::cublasOperation_t transb, int m, int n, int k, const void* alpha,
                                             const void* const Aarray[], ::cudaDataType Atype, int lda,
                                             const void* const Barray[], ::cudaDataType Btype, int ldb,
                                             const void* beta, void* const Carray[], ::cudaDataType Ctype, int ldc,
                                             int batchCount, ::cublasComputeType_t computeType,
                                             ::cublasGemmAlgo_t algo);
using cublasGemmStridedBatchedEx = ::cublasStatus_t(
    ::cublasHandle_t handle, ::cublasOperation_t transa, ::cublasOperation_t transb, int m, int n, int k,
    const void* alpha, const void* A, ::cudaDataType Atype, int lda, long long int strideA, const void* B,
    ::cudaDataType Btype, int ldb, long long int strideB, const void* beta, void* C, ::cudaDataType Ctype, int ldc,
    long long int strideC, int batchCount, ::cublasComputeType_t computeType, ::cublasGemmAlgo_t algo);
// Each names one of the header's declarations exactly (a mismatch fails to compile).
inline constexpr proto::cublasGemmEx* kCheckGemmEx = &::cublasGemmEx;
inline constexpr proto::cublasGemmBatchedEx* kCheckGemmBatchedEx = &::cublasGemmBatchedEx;
inline constexpr proto::cublasGemmStridedBatchedEx* kCheckGemmStridedBatchedEx = &::cublasGemmStridedBatchedEx;
}  // namespace proto

#define STRAVEL_NAMES "stravel/cublas/sys/names.def"
#include "stravel/vendor/sys_decl.inc"
#undef STRAVEL_NAMES

namespace loaded {

inline constexpr std::uint64_t kFlatCharge = 5;
inline constexpr std::size_t kSgemmSlot = 327;

// cublasSgemm_v2's charge: 5·m·n·k in wrapping 64-bit arithmetic (m·n exact, then ·k keeping the
// low 64 bits, then ·5). A negative product charges the flat 5 instead: a call never lowers the
// fuel counter. The sign is that of the exact product (an odd count of negative sizes, none 0),
// not of its low 64 bits, which may read either way once |m·n·k| passes 2^63.
constexpr std::uint64_t sgemm_charge(std::int32_t m, std::int32_t n, std::int32_t k) {
  if (m != 0 && n != 0 && k != 0 && ((m < 0) != (n < 0)) != (k < 0)) return kFlatCharge;
  std::int64_t p = static_cast<std::int64_t>(m) * n;
  std::uint64_t q = static_cast<std::uint64_t>(p) * static_cast<std::uint64_t>(static_cast<std::int64_t>(k));
  return q * 5;
}

// The signature constant of an entry point: a 64-bit hash of its name, fixed at build time.
constexpr std::uint64_t signature_of(const char* name) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (; *name; ++name) h = (h ^ static_cast<unsigned char>(*name)) * 0x100000001b3ull;
  h ^= h >> 31;
  h *= 0x9e3779b97f4a7c15ull;
  return h ^ (h >> 29);
}
inline constexpr std::array<std::uint64_t, kSlotCount> kSignatures = [] {
  std::array<std::uint64_t, kSlotCount> out{};
  for (std::size_t i = 0; i < kSlotCount; ++i) out[i] = signature_of(kSlotNames[i]);
  return out;
}();

consteval bool is_sgemm_slot(const char* name) {
  const char* want = "cublasSgemm_v2";
  for (; *name == *want; ++name, ++want)
    if (*name == 0) return true;
  return false;
}
static_assert(is_sgemm_slot(kSlotNames[kSgemmSlot]));

// The metering step of the entry point in `Slot`, with the call's arguments (only cublasSgemm_v2
// reads any: m, n and k, its fourth to sixth).
template <std::size_t Slot, class... A>
inline void meter(const A&... a) {
  std::uint64_t charge = kFlatCharge;
  if constexpr (Slot == kSgemmSlot) {
    auto args = std::forward_as_tuple(a...);
    charge = sgemm_charge(std::get<3>(args), std::get<4>(args), std::get<5>(args));
  }
  __atomic_fetch_add(&__stravel_fuel_used, charge, __ATOMIC_RELAXED);
  __atomic_fetch_xor(&__stravel_runtime_signature, kSignatures[Slot], __ATOMIC_RELAXED);
}

struct Table {
  static LibCell& cell() { return LIB; }
  static void init() { culib_init(); }
  [[noreturn]] static void null_slot(std::size_t slot) { fault_null_slot(slot); }
  template <std::size_t Slot, class... A>
  static void meter(const A&... a) {
    loaded::meter<Slot>(a...);
  }
};

}  // namespace loaded

#define STRAVEL_METERED_TABLE 1
#define STRAVEL_NAMES "stravel/cublas/sys/names.def"
#include "stravel/vendor/sys_bindings.inc"
#undef STRAVEL_NAMES
#undef STRAVEL_METERED_TABLE

}  // namespace stravel::cublas::sys

#pragma clang diagnostic pop
