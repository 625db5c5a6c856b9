// The cuRAND result layer and CudaRng against the installed cuRAND. Without a GPU only host
// generators work; a device generator cannot be made, which shows CudaRng's failure path. Skips
// when no cuRAND file is installed.
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "../stravel_safe/harness.h"
#include "harness.h"
#include "stravel/curand/result.h"
#include "stravel/curand/safe.h"
#include "stravel/curand/sys.h"

namespace {

namespace cr = stravel::curand::result;
using cr::CurandError;
using cr::Generator;
using stravel::curand::safe::CudaRng;

// host_generator takes kinds below 200 as pseudo-random and seeds them.
constexpr std::uint32_t kPseudoDefault = 100;
// The 64-bit quasi-random kind, needed for uniform_u64: the pseudo-random default refuses 64-bit
// values with status 103.
constexpr std::uint32_t kQuasiSobol64 = 203;

// Each test here starts with this, before its first cuRAND call.
#define SKIP_WITHOUT_CURAND() SKIP_WITHOUT_LIBRARY("libcurand.so", curand_path)


// A host generator of `kind`, seeded when it is a pseudo-random one.
Generator host_generator(std::uint32_t kind, std::uint64_t seed) {
  // Created straight through the loaded table, while seeding and destruction go through the result
  // layer. For a quasi-random kind the seed argument is ignored. The caller must destroy the
  // generator.
  Generator g = nullptr;
  EXPECT_EQ(stravel::curand::sys::loaded::curandCreateGeneratorHost(&g, static_cast<curandRngType_t>(kind)),
            CURAND_STATUS_SUCCESS);
  if (kind < 200) EXPECT_TRUE(cr::set_seed(g, seed).ok());
  return g;
}

void destroy(Generator g) { EXPECT_TRUE(cr::destroy_generator(g).ok()); }

// Takes n values from the generator's sequence and moves it on, so two calls in a row give
// neighbouring stretches, not the same values.
template <class T>
std::vector<T> uniform(Generator g, std::size_t n) {
  std::vector<T> out(n);
  EXPECT_TRUE(cr::UniformFill<T>::fill(g, out.data(), n).ok());
  return out;
}

TEST(RealCurand, SeededSequencesRepeatAfterAReseed) {
  SKIP_WITHOUT_CURAND();
  Generator a = host_generator(kPseudoDefault, 1234);
  Generator b = host_generator(kPseudoDefault, 1234);
  // A seed that differs by one must already give another sequence; otherwise equal output from a
  // and b would say nothing about the seed.
  Generator c = host_generator(kPseudoDefault, 1235);
  std::vector<float> first = uniform<float>(a, 64);
  EXPECT_EQ(uniform<float>(b, 64), first);
  EXPECT_NE(uniform<float>(c, 64), first);
  // Uniform floats lie above 0 and go up to and including 1, hence the strict check below and the
  // inclusive one above.
  for (float v : first) {
    EXPECT_GT(v, 0.0f);
    EXPECT_LE(v, 1.0f);
  }
  std::vector<float> second = uniform<float>(a, 64);
  EXPECT_NE(second, first) << "a second fill goes on with the sequence";
  // A reseed keeps the generator's offset (128 values by now); with the offset back at 0 the
  // sequence starts again.
  ASSERT_TRUE(cr::set_seed(a, 1234).ok());
  ASSERT_TRUE(cr::set_offset(a, 0).ok());
  // Both stretches are compared, so the restart is shown for all 128 values and not just for the
  // first 64.
  EXPECT_EQ(uniform<float>(a, 64), first);
  EXPECT_EQ(uniform<float>(a, 64), second);
  destroy(a);
  destroy(b);
  destroy(c);
}

TEST(RealCurand, AnOffsetOfOneShiftsTheSequenceByOne) {
  SKIP_WITHOUT_CURAND();
  Generator a = host_generator(kPseudoDefault, 77);
  Generator b = host_generator(kPseudoDefault, 77);
  // One value more is drawn from the plain generator than from the shifted one: values 1 to 32 of
  // the first must equal values 0 to 31 of the second.
  ASSERT_TRUE(cr::set_offset(b, 1).ok());
  std::vector<std::uint32_t> plain = uniform<std::uint32_t>(a, 33);
  std::vector<std::uint32_t> shifted = uniform<std::uint32_t>(b, 32);
  EXPECT_EQ(shifted, std::vector<std::uint32_t>(plain.begin() + 1, plain.end()));
  destroy(a);
  destroy(b);
}

TEST(RealCurand, StatusesComeBackAsCurandErrors) {
  SKIP_WITHOUT_CURAND();
  Generator g = host_generator(kPseudoDefault, 5);
  float f[3];
  std::uint64_t u[2];
  EXPECT_TRUE(cr::generate::uniform_f32(g, f, 0).ok()) << "count 0 goes to cuRAND and succeeds";
  // Normal values come in pairs from this generator, so the odd count 3 is refused with status
  // 105.
  auto odd = cr::generate::normal_f32(g, f, 3, 0.0f, 1.0f);
  ASSERT_TRUE(odd.is_err());
  EXPECT_EQ(odd.error(), (CurandError{105}));
  EXPECT_EQ(std::string(odd.error().to_text().view()), "CurandError(CURAND_STATUS_LENGTH_NOT_MULTIPLE)");
  auto wide = cr::generate::uniform_u64(g, u, 2);
  ASSERT_TRUE(wide.is_err());
  EXPECT_EQ(wide.error(), (CurandError{103})) << "64-bit values need a 64-bit quasi-random generator";
  // A null generator comes back as status 101 from fill, seed and destroy alike: the layer passes
  // the handle on and returns what cuRAND answers.
  auto none = cr::generate::uniform_f32(nullptr, f, 2);
  ASSERT_TRUE(none.is_err());
  EXPECT_EQ(none.error(), (CurandError{101}));
  EXPECT_EQ(cr::set_seed(nullptr, 1).error(), (CurandError{101}));
  EXPECT_EQ(cr::destroy_generator(nullptr).error(), (CurandError{101}));
  destroy(g);
}

// Each fill through its interface gives exactly what its fill function gives from the same
// generator state; the Poisson fill has no interface and is checked for its values.
struct FillCase {
  const char* name;
  std::uint32_t kind;
  // Both fills return raw bytes, so cases of different value types fit in one table and are
  // compared bit for bit.
  std::function<std::vector<std::uint8_t>(Generator)> by_function;
  std::function<std::vector<std::uint8_t>(Generator)> by_interface;
};

template <class T, class F>
std::vector<std::uint8_t> run_fill(Generator g, F&& f) {
  // The count is even because the normal fills refuse an odd one.
  std::vector<T> out(16);
  auto r = f(g, out.data(), out.size());
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : std::string(r.error().to_text().view()));
  std::vector<std::uint8_t> bytes(out.size() * sizeof(T));
  std::memcpy(bytes.data(), out.data(), bytes.size());
  return bytes;
}

// The trailing arguments are the mean and the standard deviation. For the uniform fills there are
// none, and __VA_OPT__ then drops the comma before them. The lambdas capture nothing, so the shape
// values are written into each call.
#define FILL_CASE(name, kind, T, fn, iface, ...)                                                               \
  FillCase {                                                                                                 \
    name, kind, [](Generator g) { return run_fill<T>(g, [](Generator g, T* o, std::size_t n) { return cr::generate::fn(g, o, n __VA_OPT__(,) __VA_ARGS__); }); }, \
        [](Generator g) { return run_fill<T>(g, [](Generator g, T* o, std::size_t n) { return cr::iface<T>::fill(g, o, n __VA_OPT__(,) __VA_ARGS__); }); } \
  }

TEST(RealCurand, EachFillInterfaceMatchesItsFunction) {
  SKIP_WITHOUT_CURAND();
  const FillCase cases[] = {
      FILL_CASE("uniform_f32", kPseudoDefault, float, uniform_f32, UniformFill),
      FILL_CASE("uniform_f64", kPseudoDefault, double, uniform_f64, UniformFill),
      FILL_CASE("uniform_u32", kPseudoDefault, std::uint32_t, uniform_u32, UniformFill),
      FILL_CASE("uniform_u64", kQuasiSobol64, std::uint64_t, uniform_u64, UniformFill),
      FILL_CASE("normal_f32", kPseudoDefault, float, normal_f32, NormalFill, 3.0f, 0.5f),
      FILL_CASE("normal_f64", kPseudoDefault, double, normal_f64, NormalFill, 3.0, 0.5),
      FILL_CASE("log_normal_f32", kPseudoDefault, float, log_normal_f32, LogNormalFill, 0.5f, 0.25f),
      FILL_CASE("log_normal_f64", kPseudoDefault, double, log_normal_f64, LogNormalFill, 0.5, 0.25),
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Two generators with equal kind and seed stand in the same state, so the function and the
    // interface can each draw from the start of the sequence.
    Generator a = host_generator(c.kind, 99);
    Generator b = host_generator(c.kind, 99);
    std::vector<std::uint8_t> want = c.by_function(a);
    EXPECT_EQ(c.by_interface(b), want);
    // A second draw from b must differ, which rules out that the two fills matched only because
    // they write the same values every time.
    EXPECT_NE(c.by_function(b), want) << "the generator moved on";
    destroy(a);
    destroy(b);
  }
  Generator p = host_generator(kPseudoDefault, 11);
  std::vector<std::uint32_t> counts(4096);
  ASSERT_TRUE(cr::generate::poisson_u32(p, counts.data(), counts.size(), 4.0).ok());
  double mean = 0;
  for (std::uint32_t v : counts) mean += v;
  mean /= static_cast<double>(counts.size());
  // The variance of a Poisson value equals its lambda, so the mean of 4096 draws has a standard
  // error of sqrt(4 / 4096), about 0.031. The tolerance of 0.2 is more than six times that, yet a
  // wrong lambda such as 3 or 5 falls outside it.
  EXPECT_NEAR(mean, 4.0, 0.2) << "the lambda reaches cuRAND";
  destroy(p);
}

// From one generator state, normal(m, s) is m + s * normal(0, 1) and log-normal(m, s) is
// exp(normal(m, s)): each shaped fill reaches its own entry point with the mean and the
// standard deviation in their places.
template <class T, class NormalFn, class LogNormalFn>
void expect_shaped_fills(NormalFn normal, LogNormalFn log_normal, T rel_tol) {
  constexpr std::size_t kN = 32;
  // The two values differ so that swapped arguments show: for a unit value of 1.2 the right order
  // gives 3 + 0.5 * 1.2 = 3.6, the wrong one 0.5 + 3 * 1.2 = 4.1.
  const T mean = 3, sd = T(0.5);
  // Each fill needs its own generator at the start of the sequence; drawn from one generator, the
  // three fills would use different random values and could not be compared element by element.
  auto fresh = [] { return host_generator(kPseudoDefault, 3); };
  Generator a = fresh(), b = fresh(), c = fresh();
  std::vector<T> unit(kN), shaped(kN), logged(kN);
  ASSERT_TRUE(normal(a, unit.data(), kN, T(0), T(1)).ok());
  ASSERT_TRUE(normal(b, shaped.data(), kN, mean, sd).ok());
  ASSERT_TRUE(log_normal(c, logged.data(), kN, mean, sd).ok());
  for (std::size_t i = 0; i < kN; ++i) {
    SCOPED_TRACE(i);
    const T want = mean + sd * unit[i];
    // The tolerance grows with the expected value, so it allows for rounding in the same
    // proportion in the normal and the much larger log-normal results.
    EXPECT_NEAR(shaped[i], want, rel_tol * std::abs(want));
    EXPECT_NEAR(logged[i], std::exp(shaped[i]), rel_tol * std::exp(shaped[i]));
  }
  destroy(a);
  destroy(b);
  destroy(c);
}

TEST(RealCurand, ShapedFillsTakeTheirMeanAndDeviation) {
  SKIP_WITHOUT_CURAND();
  {
    SCOPED_TRACE("f32");
    // The tolerance follows the precision of the type: 1e-5 for float, 1e-12 for double.
    expect_shaped_fills<float>(cr::generate::normal_f32, cr::generate::log_normal_f32, 1e-5f);
  }
  {
    SCOPED_TRACE("f64");
    expect_shaped_fills<double>(cr::generate::normal_f64, cr::generate::log_normal_f64, 1e-12);
  }
}

// With no GPU, cuRAND cannot make a device generator: CudaRng::create returns its status and has
// given up the stream reference it was handed.
class RealCurandOverCpuDriver : public stravel_safe_test::DriverTest {};

TEST_F(RealCurandOverCpuDriver, CreateFailsAndGivesTheStreamBack) {
  SKIP_WITHOUT_CURAND();
  auto s = ctx->new_stream();
  ASSERT_TRUE(s.ok());
  stravel::driver::safe::StreamRef stream = s.take();
  // Read before the clone is made. The clone adds one reference, and the count is back at this
  // value only if the failed create has dropped it.
  const std::uint64_t before = stream->strong.load();
  auto rng = CudaRng::create(42, stream.clone());
  ASSERT_TRUE(rng.is_err());
  EXPECT_EQ(std::string(rng.error().to_text().view()), "CurandError(CURAND_STATUS_INITIALIZATION_FAILED)");
  EXPECT_EQ(stream->strong.load(), before);
}

}  // namespace
