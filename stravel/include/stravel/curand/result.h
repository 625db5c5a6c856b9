// The cuRAND result layer: one operation per cuRAND call, each turning a non-zero status into a
// CurandError. No operation binds a context, reads a sticky error or checks its count or output
// address: they go to cuRAND unchanged.
#pragma once
#include <cstdint>

#include "stravel/curand/error.h"
#include "stravel/driver/sys.h"
#include "stravel/vendor/result.h"

struct curandGenerator_st;

namespace stravel::curand::result {

// cuRAND's opaque generator; null means none.
using Generator = ::curandGenerator_st*;

template <class T>
using Result = ::support::Result<T, CurandError>;

// cuRAND's default pseudo-random generator kind.
inline constexpr std::uint32_t kRngPseudoDefault = 100;

Result<Generator> create_generator();
Result<Generator> create_generator_kind(std::uint32_t kind);
Result<void> set_seed(Generator g, std::uint64_t seed);
Result<void> set_offset(Generator g, std::uint64_t offset);
// Null is the device's default stream.
Result<void> set_stream(Generator g, driver::sys::CUstream stream);
Result<void> destroy_generator(Generator g);

// Fills of `n` elements at `out` (device memory for a device generator).
namespace generate {
Result<void> uniform_f32(Generator g, float* out, std::uint64_t n);
Result<void> uniform_f64(Generator g, double* out, std::uint64_t n);
Result<void> uniform_u32(Generator g, std::uint32_t* out, std::uint64_t n);
Result<void> uniform_u64(Generator g, std::uint64_t* out, std::uint64_t n);
Result<void> normal_f32(Generator g, float* out, std::uint64_t n, float mean, float std_dev);
Result<void> normal_f64(Generator g, double* out, std::uint64_t n, double mean, double std_dev);
Result<void> log_normal_f32(Generator g, float* out, std::uint64_t n, float mean, float std_dev);
Result<void> log_normal_f64(Generator g, double* out, std::uint64_t n, double mean, double std_dev);
Result<void> poisson_u32(Generator g, std::uint32_t* out, std::uint64_t n, double lambda);
}  // namespace generate

// The fill interfaces, one per distribution and element type: UniformFill<T>::fill(g, out, n)
// for float, double, uint32_t and uint64_t; NormalFill<T> and LogNormalFill<T>::fill(g, out, n,
// mean, std_dev) for float and double. Each does exactly what its fill function does.
template <class T>
struct UniformFill;
template <class T>
struct NormalFill;
template <class T>
struct LogNormalFill;

#define STRAVEL_CURAND_UNIFORM_FILL(T, fn) \
  template <>                              \
  struct UniformFill<T> {                  \
    static Result<void> fill(Generator g, T* out, std::uint64_t n) { return generate::fn(g, out, n); } \
  };
STRAVEL_CURAND_UNIFORM_FILL(float, uniform_f32)
STRAVEL_CURAND_UNIFORM_FILL(double, uniform_f64)
STRAVEL_CURAND_UNIFORM_FILL(std::uint32_t, uniform_u32)
STRAVEL_CURAND_UNIFORM_FILL(std::uint64_t, uniform_u64)
#undef STRAVEL_CURAND_UNIFORM_FILL

#define STRAVEL_CURAND_SHAPED_FILL(Iface, T, fn)                                          \
  template <>                                                                           \
  struct Iface<T> {                                                                     \
    static Result<void> fill(Generator g, T* out, std::uint64_t n, T mean, T std_dev) { \
      return generate::fn(g, out, n, mean, std_dev);                                    \
    }                                                                                   \
  };
STRAVEL_CURAND_SHAPED_FILL(NormalFill, float, normal_f32)
STRAVEL_CURAND_SHAPED_FILL(NormalFill, double, normal_f64)
STRAVEL_CURAND_SHAPED_FILL(LogNormalFill, float, log_normal_f32)
STRAVEL_CURAND_SHAPED_FILL(LogNormalFill, double, log_normal_f64)
#undef STRAVEL_CURAND_SHAPED_FILL

}  // namespace stravel::curand::result
