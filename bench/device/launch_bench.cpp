// Cost of one launch on a fuel-checked stream (the kernel, the "finalize_kernel" lookup, three
// one-entry cells, the metering launch, the read-back and the releases) against one launch of the
// same empty kernel on a stream without the fuel check. Both are measured in the same run,
// interleaved in rounds, and the median round is reported.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "stravel/driver/safe/core.h"
#include "stravel/driver/safe/launch.h"

using namespace stravel::driver::safe;  // NOLINT

namespace {

double time_launches(CudaStream& s, const CudaFunction& f, int n) {
  LaunchShape one;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    Result<EventPair> r = s.launch_builder(f).launch(one);
    if (r.is_err()) {
      std::fprintf(stderr, "launch failed: %.*s\n", static_cast<int>(r.error().to_text().size()),
                   r.error().to_text().data());
      std::exit(1);
    }
  }
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int per_round = argc > 1 ? std::atoi(argv[1]) : 2000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  auto c = CudaContext::create(0);
  if (c.is_err()) {
    std::fprintf(stderr, "no device context (is LD_LIBRARY_PATH set to the driver directory?)\n");
    return 1;
  }
  ContextRef ctx = c.take();
  std::string image = std::string("nembra-kernel-module\nlibrary=") + BENCH_KERNELS + "\n";
  ModuleRef m = ctx->load_module(Ptx::source(image)).take();
  CudaFunction noop = m->load_function("noop").take();
  StreamRef plain = ctx->default_stream();
  StreamRef metered = ctx->fuel_check_stream();

  time_launches(*plain, noop, per_round);  // warm-up
  time_launches(*metered, noop, per_round);
  std::vector<double> a, b;
  for (int r = 0; r < rounds; ++r) {
    a.push_back(time_launches(*plain, noop, per_round));
    b.push_back(time_launches(*metered, noop, per_round));
  }
  double unmetered_ns = median(a), metered_ns = median(b);
  std::printf("device launch: unmetered %.0f ns, metered %.0f ns, ratio %.1fx (%d rounds x %d launches)\n",
              unmetered_ns, metered_ns, metered_ns / unmetered_ns, rounds, per_round);
  return 0;
}
