// The installed cuBLAS and cuBLASLt, which answer without a GPU: descriptors written by the owning
// layer and read back with the library's own getters, and the two handles, whose creation fails
// here, over the CPU stand-in driver.
#include <dlfcn.h>

#include <optional>

#include "../stravel_safe/harness.h"
#include "stravel/cublas/safe.h"
#include "stravel/cublaslt/safe.h"

namespace stravel_safe_test {
namespace {

namespace lt = stravel::cublaslt::safe;
namespace lt_loaded = stravel::cublaslt::sys::loaded;

// The installed vendor file, when the loader finds one under the first candidate name.
bool installed(const char* file) {
  void* h = dlopen(file, RTLD_LAZY | RTLD_LOCAL);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

#define REQUIRE_INSTALLED(file) \
  if (!installed(file)) GTEST_SKIP() << file << " is not installed: this test needs the real library" NEMBRA_TEST_CUDA_NOTE

// T has to be exactly as wide as the library's attribute, since the number of bytes the getter
// reports is compared with sizeof v. The checks are EXPECT and not ASSERT because ASSERT needs a
// function that returns void; after a failed getter the caller still gets a value, zero if nothing
// was written.
template <class T, class H, class Get>
T read_attr(H handle, std::uint32_t attr, Get get) {
  T v{};
  std::size_t written = 0;
  auto s = get(handle, attr, &v, sizeof v, &written);
  EXPECT_EQ(static_cast<int>(s), 0) << "attribute " << attr;
  EXPECT_EQ(written, sizeof v) << "attribute " << attr;
  return v;
}

// T comes first and is named by the caller, as nothing in the arguments tells the width of an
// attribute: rows are read as 64-bit unsigned, the batch count as 32-bit signed. The lambda adapts
// the typed getter to the plain number that read_attr passes.
template <class T>
T layout_attr(const lt::MatrixLayout& l, std::uint32_t attr) {
  return read_attr<T>(l.handle, attr, [](auto h, std::uint32_t a, void* b, std::size_t n, std::size_t* w) {
    return lt_loaded::cublasLtMatrixLayoutGetAttribute(h, static_cast<::cublasLtMatrixLayoutAttribute_t>(a), b,
                                                       n, w);
  });
}
template <class T>
T desc_attr(const lt::MatmulDesc& d, std::uint32_t attr) {
  return read_attr<T>(d.handle, attr, [](auto h, std::uint32_t a, void* b, std::size_t n, std::size_t* w) {
    return lt_loaded::cublasLtMatmulDescGetAttribute(h, static_cast<::cublasLtMatmulDescAttributes_t>(a), b,
                                                     n, w);
  });
}
template <class T>
T pref_attr(const lt::MatmulPref& p, std::uint32_t attr) {
  return read_attr<T>(p.handle, attr, [](auto h, std::uint32_t a, void* b, std::size_t n, std::size_t* w) {
    return lt_loaded::cublasLtMatmulPreferenceGetAttribute(
        h, static_cast<::cublasLtMatmulPreferenceAttributes_t>(a), b, n, w);
  });
}

constexpr std::uint32_t kR32F = 0;           // CUDA_R_32F
constexpr std::uint32_t kCompute32F = 68;    // CUBLAS_COMPUTE_32F

// What the owners were made with, read back: the data type, rows, columns and leading dimension of
// a layout, the compute and scale types of a matmul descriptor.
TEST(RealCublasLt, CreationArgumentsAreReadBack) {
  REQUIRE_INSTALLED("libcublasLt.so");
  constexpr std::uint32_t kR64F = 1;  // CUDA_R_64F
  // The three sizes differ, so a swap of rows, columns and leading dimension would show in the
  // values read back. The leading dimension 6 is larger than the 4 rows, and the type is 1, not 0,
  // so a field left at zero cannot pass for it.
  auto l = lt::MatrixLayout::create(kR64F, 4, 5, 6);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(layout_attr<std::uint32_t>(l.value(), 0), kR64F);
  EXPECT_EQ(layout_attr<std::uint64_t>(l.value(), 2), 4u);
  EXPECT_EQ(layout_attr<std::uint64_t>(l.value(), 3), 5u);
  EXPECT_EQ(layout_attr<std::int64_t>(l.value(), 4), 6);
  auto d = lt::MatmulDesc::create(kCompute32F, kR32F);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(desc_attr<std::uint32_t>(d.value(), 0), kCompute32F);
  EXPECT_EQ(desc_attr<std::uint32_t>(d.value(), 1), kR32F);
}

TEST(RealCublasLt, BatchIsReadBack) {
  REQUIRE_INSTALLED("libcublasLt.so");
  struct Case {
    std::int32_t count;
    std::int64_t stride;
  };
  // The stride 20 is one packed 4 by 5 matrix, counted in elements. The last case needs the full
  // 64 bits: a stride of 2 to the power 40 cut to 32 bits would read back as 0.
  for (Case c : {Case{3, 20}, Case{1, 0}, Case{65536, std::int64_t{1} << 40}}) {
    auto l = lt::MatrixLayout::create(kR32F, 4, 5, 4);
    ASSERT_TRUE(l.ok());
    ASSERT_TRUE(l.value().set_batch(c.count, c.stride).ok());
    EXPECT_EQ(layout_attr<std::int32_t>(l.value(), 5), c.count);
    EXPECT_EQ(layout_attr<std::int64_t>(l.value(), 6), c.stride);
  }
}

TEST(RealCublasLt, TransposeWritesOnlyItsOperand) {
  REQUIRE_INSTALLED("libcublasLt.so");
  struct Case {
    lt::Operand operand;
    std::uint32_t a, b;
  };
  // Attribute 3 holds the transpose of A and attribute 4 that of B. Transposing A must give 1 and
  // 0, transposing B 0 and 1, so a setter that wrote both or the wrong one fails in either case.
  for (Case c : {Case{lt::Operand::A, 1, 0}, Case{lt::Operand::B, 0, 1}}) {
    auto d = lt::MatmulDesc::create(kCompute32F, kR32F);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(d.value().set_transpose(1, c.operand).ok());
    EXPECT_EQ(desc_attr<std::uint32_t>(d.value(), 3), c.a);
    EXPECT_EQ(desc_attr<std::uint32_t>(d.value(), 4), c.b);
  }
  // A later call overwrites.
  auto d = lt::MatmulDesc::create(kCompute32F, kR32F);
  ASSERT_TRUE(d.value().set_transpose(1, lt::Operand::A).ok());
  ASSERT_TRUE(d.value().set_transpose(0, lt::Operand::A).ok());
  EXPECT_EQ(desc_attr<std::uint32_t>(d.value(), 3), 0u);
}

TEST(RealCublasLt, EveryEpilogueCombination) {
  REQUIRE_INSTALLED("libcublasLt.so");
  using A = std::optional<lt::Activation>;
  // The address lies above 32 bits, so a pointer cut short on the way to the attribute would be
  // noticed. It is stored and read back as a number.
  const std::uint64_t bias = 0x7f0000001000;
  struct Case {
    A activation;
    bool with_bias;
    bool with_stride;
    std::uint32_t code;
  };
  // The code is a sum of bits: Relu is 2, Gelu is 32 and a bias adds 4, so Relu with bias gives 6
  // and Gelu with bias 36. With neither an activation nor a bias the code is 1. A stride does not
  // change it, which is why the last three rows repeat the codes of the first three.
  const std::vector<Case> cases = {
      {std::nullopt, false, false, 1},       {lt::Activation::Relu, false, false, 2},
      {lt::Activation::Gelu, false, false, 32}, {std::nullopt, true, false, 4},
      {lt::Activation::Relu, true, false, 6},   {lt::Activation::Gelu, true, false, 36},
      {std::nullopt, true, true, 4},         {lt::Activation::Relu, true, true, 6},
      {lt::Activation::Gelu, true, true, 36},   {std::nullopt, false, true, 1},
      {lt::Activation::Relu, false, true, 2},   {lt::Activation::Gelu, false, true, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + (c.with_bias ? " bias" : "") + (c.with_stride ? " stride" : ""));
    auto d = lt::MatmulDesc::create(kCompute32F, kR32F);
    ASSERT_TRUE(d.ok());
    std::optional<std::int64_t> stride;
    if (c.with_stride) stride = 96;
    // The bias is handed over as a pointer to the variable that holds the device address, and a
    // null pointer means no bias; attribute 8 must then read back as 0.
    ASSERT_TRUE(d.value().set_epilogue(c.activation, c.with_bias ? &bias : nullptr, stride).ok());
    EXPECT_EQ(desc_attr<std::uint32_t>(d.value(), 7), c.code);
    EXPECT_EQ(desc_attr<std::uint64_t>(d.value(), 8), c.with_bias ? bias : 0u);
    // The stride is only written with a bias.
    EXPECT_EQ(desc_attr<std::int64_t>(d.value(), 10), c.with_bias && c.with_stride ? 96 : 0);
  }
}

TEST(RealCublasLt, WorkspaceSizeIsReadBack) {
  REQUIRE_INSTALLED("libcublasLt.so");
  auto p = lt::MatmulPref::create();
  ASSERT_TRUE(p.ok());
  // The list ends with 0 after a large value, then all 64 bits set, on the same object: a later
  // size has to replace the earlier one, and no bit of the range may be lost or taken as a sign.
  for (std::uint64_t n : {std::uint64_t{33554432}, std::uint64_t{0}, ~std::uint64_t{0}}) {
    ASSERT_TRUE(p.value().set_workspace_size(n).ok());
    EXPECT_EQ(pref_attr<std::uint64_t>(p.value(), 1), n);
  }
}

// Without a GPU both libraries refuse to make a handle; the stream reference passed in is given
// back, and only cuBLAS is metered.
TEST_F(DriverTest, RealHandlesAreNotInitializedWithoutAGpu) {
  REQUIRE_INSTALLED("libcublas.so");
  REQUIRE_INSTALLED("libcublasLt.so");
  // The test keeps this one reference itself, so a count of 1 after a refused creation means the
  // clone handed to create has been dropped.
  StreamRef s = ctx->default_stream();
  {
    const std::uint64_t fuel0 = __stravel_fuel_used;
    auto b = stravel::cublas::safe::CudaBlas::create(s.clone());
    ASSERT_TRUE(b.is_err());
    EXPECT_EQ(static_cast<int>(b.error().status), 1);
    EXPECT_EQ(b.error().to_text().view(), "CublasError(CUBLAS_STATUS_NOT_INITIALIZED)");
    EXPECT_EQ(__stravel_fuel_used - fuel0, 5u);  // cublasCreate_v2 only
    // The count is read while the failed result is still in scope, so it also shows that the error
    // does not carry the stream reference along.
    EXPECT_EQ(s->strong.load(), 1u);
  }
  {
    const std::uint64_t fuel0 = __stravel_fuel_used;
    auto l = lt::CudaBlasLT::create(s.clone());
    ASSERT_TRUE(l.is_err());
    EXPECT_EQ(l.error().to_text().view(), "CublasError(CUBLAS_STATUS_NOT_INITIALIZED)");
    EXPECT_EQ(__stravel_fuel_used, fuel0);
    EXPECT_EQ(s->strong.load(), 1u);
    EXPECT_EQ(counts().allocations, 0u);  // no workspace
  }
}

}  // namespace
}  // namespace stravel_safe_test
