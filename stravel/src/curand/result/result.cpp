// The cuRAND result layer.
#include "stravel/curand/result.h"

#include "stravel/lib.h"

namespace stravel::curand::result {

namespace {

// TEMPORARY: calls through the table slots until the generated bindings land.
namespace bind {
using sys::loaded::culib;
template <class F>
F slot(std::size_t i) {
  return reinterpret_cast<F>(culib().slots[i]);
}
inline int curandCreateGenerator(Generator* g, int kind) { return slot<int (*)(Generator*, int)>(0)(g, kind); }
inline int curandDestroyGenerator(Generator g) { return slot<int (*)(Generator)>(4)(g); }
inline int curandGenerate(Generator g, unsigned* o, std::size_t n) { return slot<int (*)(Generator, unsigned*, std::size_t)>(5)(g, o, n); }
inline int curandGenerateLogNormal(Generator g, float* o, std::size_t n, float m, float s) { return slot<int (*)(Generator, float*, std::size_t, float, float)>(6)(g, o, n, m, s); }
inline int curandGenerateLogNormalDouble(Generator g, double* o, std::size_t n, double m, double s) { return slot<int (*)(Generator, double*, std::size_t, double, double)>(7)(g, o, n, m, s); }
inline int curandGenerateLongLong(Generator g, unsigned long long* o, std::size_t n) { return slot<int (*)(Generator, unsigned long long*, std::size_t)>(8)(g, o, n); }
inline int curandGenerateNormal(Generator g, float* o, std::size_t n, float m, float s) { return slot<int (*)(Generator, float*, std::size_t, float, float)>(9)(g, o, n, m, s); }
inline int curandGenerateNormalDouble(Generator g, double* o, std::size_t n, double m, double s) { return slot<int (*)(Generator, double*, std::size_t, double, double)>(10)(g, o, n, m, s); }
inline int curandGeneratePoisson(Generator g, unsigned* o, std::size_t n, double l) { return slot<int (*)(Generator, unsigned*, std::size_t, double)>(11)(g, o, n, l); }
inline int curandGenerateUniform(Generator g, float* o, std::size_t n) { return slot<int (*)(Generator, float*, std::size_t)>(14)(g, o, n); }
inline int curandGenerateUniformDouble(Generator g, double* o, std::size_t n) { return slot<int (*)(Generator, double*, std::size_t)>(15)(g, o, n); }
inline int curandSetGeneratorOffset(Generator g, unsigned long long v) { return slot<int (*)(Generator, unsigned long long)>(22)(g, v); }
inline int curandSetPseudoRandomGeneratorSeed(Generator g, unsigned long long v) { return slot<int (*)(Generator, unsigned long long)>(24)(g, v); }
inline int curandSetStream(Generator g, void* s) { return slot<int (*)(Generator, void*)>(26)(g, s); }
}  // namespace bind
using namespace bind;

Result<void> check(int status) {
  if (status == 0) return Result<void>();
  return CurandError{static_cast<std::uint32_t>(status)};
}

}  // namespace

Result<Generator> create_generator() { return create_generator_kind(kRngPseudoDefault); }

Result<Generator> create_generator_kind(std::uint32_t kind) {
  Generator g = nullptr;
  int s = curandCreateGenerator(&g, static_cast<int>(kind));
  if (s != 0) return CurandError{static_cast<std::uint32_t>(s)};
  return static_cast<Generator&&>(g);
}

Result<void> set_seed(Generator g, std::uint64_t seed) { return check(curandSetPseudoRandomGeneratorSeed(g, seed)); }
Result<void> set_offset(Generator g, std::uint64_t offset) { return check(curandSetGeneratorOffset(g, offset)); }
Result<void> set_stream(Generator g, driver::sys::CUstream stream) { return check(curandSetStream(g, stream)); }
Result<void> destroy_generator(Generator g) { return check(curandDestroyGenerator(g)); }

namespace generate {
Result<void> uniform_f32(Generator g, float* out, std::uint64_t n) { return check(curandGenerateUniform(g, out, n)); }
Result<void> uniform_f64(Generator g, double* out, std::uint64_t n) { return check(curandGenerateUniformDouble(g, out, n)); }
Result<void> uniform_u32(Generator g, std::uint32_t* out, std::uint64_t n) { return check(curandGenerate(g, out, n)); }
Result<void> uniform_u64(Generator g, std::uint64_t* out, std::uint64_t n) {
  return check(curandGenerateLongLong(g, reinterpret_cast<unsigned long long*>(out), n));
}
Result<void> normal_f32(Generator g, float* out, std::uint64_t n, float mean, float std_dev) {
  return check(curandGenerateNormal(g, out, n, mean, std_dev));
}
Result<void> normal_f64(Generator g, double* out, std::uint64_t n, double mean, double std_dev) {
  return check(curandGenerateNormalDouble(g, out, n, mean, std_dev));
}
Result<void> log_normal_f32(Generator g, float* out, std::uint64_t n, float mean, float std_dev) {
  return check(curandGenerateLogNormal(g, out, n, mean, std_dev));
}
Result<void> log_normal_f64(Generator g, double* out, std::uint64_t n, double mean, double std_dev) {
  return check(curandGenerateLogNormalDouble(g, out, n, mean, std_dev));
}
Result<void> poisson_u32(Generator g, std::uint32_t* out, std::uint64_t n, double lambda) {
  return check(curandGeneratePoisson(g, out, n, lambda));
}
}  // namespace generate

}  // namespace stravel::curand::result
