// The cuRAND result layer.
#include "stravel/curand/result.h"

#include <type_traits>

#include "stravel/curand/sys.h"

namespace stravel::curand::result {

namespace {

using namespace sys::loaded;

// Puts cuRAND calls behind a Result: a nonzero status becomes a CurandError holding the number,
// zero becomes success or the new generator. The generator is a raw handle that the caller
// creates, configures and finally destroys. This assertion keeps the layer's Generator the same
// type as the vendor's, so handles pass through without a cast.
static_assert(std::is_same_v<Generator, ::curandGenerator_t>);

// The driver's stream handle as the vendor header types it (the same object).
::cudaStream_t vs(driver::sys::CUstream s) { return reinterpret_cast<::cudaStream_t>(s); }

Result<void> check(::curandStatus_t status) {
  if (status == 0) return Result<void>();
  return CurandError{static_cast<std::uint32_t>(status)};
}

}  // namespace

Result<Generator> create_generator() { return create_generator_kind(kRngPseudoDefault); }

Result<Generator> create_generator_kind(std::uint32_t kind) {
  Generator g = nullptr;
  ::curandStatus_t s = curandCreateGenerator(&g, static_cast<::curandRngType_t>(kind));
  // The handle leaves this function only after a zero status.
  if (s != 0) return CurandError{static_cast<std::uint32_t>(s)};
  return g;
}

// This is the seed call for pseudo-random generators, the kind that create_generator picks.
Result<void> set_seed(Generator g, std::uint64_t seed) { return check(curandSetPseudoRandomGeneratorSeed(g, seed)); }
Result<void> set_offset(Generator g, std::uint64_t offset) { return check(curandSetGeneratorOffset(g, offset)); }
Result<void> set_stream(Generator g, driver::sys::CUstream stream) { return check(curandSetStream(g, vs(stream))); }
// The handle is passed by value, so the caller's copy keeps its old value and must not be used
// again.
Result<void> destroy_generator(Generator g) { return check(curandDestroyGenerator(g)); }

namespace generate {
// Here and below, n counts values, not bytes, and out needs room for n of them.
Result<void> uniform_f32(Generator g, float* out, std::uint64_t n) { return check(curandGenerateUniform(g, out, n)); }
Result<void> uniform_f64(Generator g, double* out, std::uint64_t n) { return check(curandGenerateUniformDouble(g, out, n)); }
Result<void> uniform_u32(Generator g, std::uint32_t* out, std::uint64_t n) { return check(curandGenerate(g, out, n)); }
Result<void> uniform_u64(Generator g, std::uint64_t* out, std::uint64_t n) {
  // std::uint64_t may be unsigned long, while the vendor asks for unsigned long long; both are 64
  // bits wide, so only the pointer type changes.
  return check(curandGenerateLongLong(g, reinterpret_cast<unsigned long long*>(out), n));
}
Result<void> normal_f32(Generator g, float* out, std::uint64_t n, float mean, float std_dev) {
  return check(curandGenerateNormal(g, out, n, mean, std_dev));
}
Result<void> normal_f64(Generator g, double* out, std::uint64_t n, double mean, double std_dev) {
  return check(curandGenerateNormalDouble(g, out, n, mean, std_dev));
}
// mean and std_dev describe the underlying normal distribution, not the log-normal output.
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
