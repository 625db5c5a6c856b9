// The cost the result layers add to a vendor call: a cuBLAS result operation (metered, as its
// binding is) and a cuBLASLt result operation, each against its binding and a direct call of the same entry point through dlsym, on
// the installed libraries (calls that return at once: a set-stream on a null handle, an attribute
// write on a live layout). Rounds of A and B alternate; the medians of the rounds are compared.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "stravel/cublas/result.h"
#include "stravel/cublaslt/result.h"

namespace {

template <class F>
double ns_per_call(F&& f, int calls) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The result operation, the binding it calls and a direct call of the entry point, interleaved.
template <class A, class B, class C>
void compare(const char* name, A&& layer, B&& binding, C&& direct) {
  constexpr int kRounds = 21, kCalls = 200000;
  std::vector<double> a, b, c;
  for (int r = 0; r < kRounds; ++r) {
    a.push_back(ns_per_call(layer, kCalls));
    b.push_back(ns_per_call(binding, kCalls));
    c.push_back(ns_per_call(direct, kCalls));
  }
  const double ma = median(a), mb = median(b), mc = median(c);
  std::printf("%-46s layer %6.2f ns  binding %6.2f ns  direct %6.2f ns  layer/binding %.2f  layer/direct %.2f\n",
              name, ma, mb, mc, ma / mb, ma / mc);
}

}  // namespace

int main() {
  void* blas = dlopen("libcublas.so", RTLD_LAZY);
  void* lt = dlopen("libcublasLt.so", RTLD_LAZY);
  if (blas == nullptr || lt == nullptr) {
    std::printf("blas result bench: the installed cuBLAS/cuBLASLt are missing, nothing measured\n");
    return 0;
  }
  auto set_stream = reinterpret_cast<cublasStatus_t (*)(cublasHandle_t, cudaStream_t)>(dlsym(blas, "cublasSetStream_v2"));
  compare(
      "cublas::result::set_stream (metered)",
      [] { (void)stravel::cublas::result::set_stream(nullptr, nullptr); },
      [] { (void)stravel::cublas::sys::loaded::cublasSetStream_v2(nullptr, nullptr); },
      [&] { asm volatile("" ::: "memory"); (void)set_stream(nullptr, nullptr); });

  auto layout = stravel::cublaslt::result::create_matrix_layout(0, 4, 4, 4);
  if (!layout.ok()) {
    std::printf("blas result bench: no matrix layout, cuBLASLt part skipped\n");
    return 0;
  }
  auto set_attr = reinterpret_cast<cublasStatus_t (*)(cublasLtMatrixLayout_t, cublasLtMatrixLayoutAttribute_t,
                                                      const void*, size_t)>(dlsym(lt, "cublasLtMatrixLayoutSetAttribute"));
  const std::int32_t count = 3;
  cublasLtMatrixLayout_t l = layout.value();
  compare(
      "cublaslt::result::set_matrix_layout_attribute",
      [&] { (void)stravel::cublaslt::result::set_matrix_layout_attribute(l, 5, &count, sizeof count); },
      [&] {
        (void)stravel::cublaslt::sys::loaded::cublasLtMatrixLayoutSetAttribute(l, CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT,
                                                                              &count, sizeof count);
      },
      [&] { asm volatile("" ::: "memory"); (void)set_attr(l, CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT, &count, sizeof count); });
  (void)stravel::cublaslt::result::destroy_matrix_layout(l);
  return 0;
}
