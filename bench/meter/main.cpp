// Times the same workload built with and without the meter pass, in one run, and prints the ratio.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/metering.h"
#include "workload.h"

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::uint64_t rng = 0x243f6a8885a308d3ull;
// A xorshift step. The state must never be zero, since zero would map to itself; the fixed start
// gives the same input on each run.
std::uint64_t next() {
  rng ^= rng << 13;
  rng ^= rng >> 7;
  rng ^= rng << 17;
  return rng;
}

constexpr std::size_t kInts = 1000000;
constexpr std::size_t kText = 1 << 20;

// One build of the workload. Both builds share these signatures, so the timing loop treats them
// alike.
struct Variant {
  const char* name;
  std::uint64_t (*sort)(std::int32_t*, std::size_t);
  std::uint64_t (*parse)(const char*, std::size_t);
};

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::atoi(argv[1]) : 15;
  // Starts the fuel at its largest value; the use is read off at the end as the difference from
  // it.
  __fuel_remaining = INT64_MAX;

  auto* input = static_cast<std::int32_t*>(std::malloc(kInts * sizeof(std::int32_t)));
  auto* work = static_cast<std::int32_t*>(std::malloc(kInts * sizeof(std::int32_t)));
  for (std::size_t i = 0; i < kInts; ++i) input[i] = static_cast<std::int32_t>(next());

  static const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
  char* text = static_cast<char*>(std::malloc(kText));
  std::size_t len = 0;
  // Leaves room for the 32 bytes snprintf may write. The longest token is 8 characters, so none is
  // cut and n is the length written.
  while (len + 32 < kText) {
    std::uint64_t r = next();
    int n;
    if (r % 3 == 0) {
      n = std::snprintf(text + len, 32, "%s", kWords[(r >> 8) % 8]);
    } else {
      // The top 24 bits shifted down by 2^23 give -8388608 to 8388607.
      n = std::snprintf(text + len, 32, "%lld", static_cast<long long>(r >> 40) - (1ll << 23));
    }
    len += static_cast<std::size_t>(n);
    // The separator overwrites the terminating zero, so the text is bounded by len alone.
    text[len++] = (r >> 20) % 10 == 0 ? '\n' : ' ';
  }

  const Variant variants[2] = {
      {"plain", meter_bench_plain::sort_ints, meter_bench_plain::parse_text},
      {"metered", meter_bench_metered::sort_ints, meter_bench_metered::parse_text},
  };
  double best[2][2] = {{1e30, 1e30}, {1e30, 1e30}};  // [variant][sort, parse]
  std::uint64_t check[2][2] = {};
  for (int r = 0; r < reps; ++r) {
    // The builds take turns within each repetition, so a change in machine load tends to reach
    // both.
    for (int v = 0; v < 2; ++v) {
      // The sort gets a writable array, so it is given a fresh copy of the input each time, made
      // before the clock starts.
      std::memcpy(work, input, kInts * sizeof(std::int32_t));
      double t0 = now();
      check[v][0] = variants[v].sort(work, kInts);
      double t1 = now();
      for (int k = 0; k < 8; ++k) check[v][1] += variants[v].parse(text, len);
      double t2 = now();
      if (t1 - t0 < best[v][0]) best[v][0] = t1 - t0;
      if (t2 - t1 < best[v][1]) best[v][1] = t2 - t1;
    }
  }
  // Timings are printed only if both builds returned the same sort checksum.
  if (check[0][0] != check[1][0]) {
    std::printf("checksum mismatch\n");
    return 1;
  }
  // Covers all repetitions, not just the best one.
  std::int64_t fuel = INT64_MAX - __fuel_remaining;
  std::printf("meter pass overhead (best of %d runs)\n", reps);
  std::printf("  sort 10^6 ints:        plain %8.3f ms  metered %8.3f ms  ratio %.3f\n", best[0][0] * 1e3,
              best[1][0] * 1e3, best[1][0] / best[0][0]);
  std::printf("  parse 8 x 1 MB text:   plain %8.3f ms  metered %8.3f ms  ratio %.3f\n", best[0][1] * 1e3,
              best[1][1] * 1e3, best[1][1] / best[0][1]);
  // Sums of separate minimums: the best sort and the best parse may come from different
  // repetitions.
  double p = best[0][0] + best[0][1], m = best[1][0] + best[1][1];
  std::printf("  total:                 plain %8.3f ms  metered %8.3f ms  ratio %.3f\n", p * 1e3, m * 1e3, m / p);
  std::printf("  fuel used by the metered runs: %lld\n", static_cast<long long>(fuel));
  std::free(text);
  std::free(work);
  std::free(input);
  return 0;
}
