// Cost of a vendor binding on a complete table against a direct call through the dlsym address of
// the same entry point, for calls that do nothing but answer a version: cublasGetCudartVersion
// (metered: two relaxed atomic updates first) and curandGetVersion (unmetered). Rounds alternate
// between the two forms; each figure is the best round. Then the same with every core kept busy by
// spinning threads. Needs the installed cuBLAS and cuRAND libraries.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "stravel/cublas/sys.h"
#include "stravel/curand/sys.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double ns_per_call(long calls, F&& f) {
  auto t0 = Clock::now();
  for (long i = 0; i < calls; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(calls);
}

struct Pair {
  double direct = 1e9, binding = 1e9;
};

template <class D, class B>
Pair measure(long calls, int rounds, D&& direct, B&& binding) {
  Pair p;
  for (int r = 0; r < rounds; ++r) {
    p.direct = std::min(p.direct, ns_per_call(calls, direct));
    p.binding = std::min(p.binding, ns_per_call(calls, binding));
  }
  return p;
}

void report(const char* phase, const char* what, const Pair& p) {
  std::printf("%-5s %-40s direct %6.2f ns  binding %6.2f ns  ratio %.2fx\n", phase, what, p.direct, p.binding,
              p.binding / p.direct);
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 200000;
  const int rounds = 41;
  void* cublas = dlopen("libcublas.so", RTLD_LAZY);
  void* curand = dlopen("libcurand.so", RTLD_LAZY);
  if (cublas == nullptr || curand == nullptr) {
    std::printf("vendor_bench: skipped, needs the installed cuBLAS and cuRAND libraries\n");
    return 0;
  }
  auto cublas_version = reinterpret_cast<std::size_t (*)()>(dlsym(cublas, "cublasGetCudartVersion"));
  auto curand_version = reinterpret_cast<curandStatus_t (*)(int*)>(dlsym(curand, "curandGetVersion"));
  // Complete both tables before measuring.
  stravel::cublas::sys::loaded::culib();
  stravel::curand::sys::loaded::culib();

  std::size_t sink = 0;
  int v = 0;
  auto run = [&](const char* phase) {
    report(phase, "cublasGetCudartVersion (metered)",
           measure(
               calls, rounds, [&] { sink += cublas_version(); },
               [&] { sink += stravel::cublas::sys::loaded::cublasGetCudartVersion(); }));
    // What the metering step costs by itself: the two relaxed atomic updates on counters of this
    // process, next to a plain call of the same entry point.
    std::uint64_t fuel = 0, sig = 0;
    report(phase, "  reference: call + two atomic updates",
           measure(
               calls, rounds, [&] { sink += cublas_version(); },
               [&] {
                 __atomic_fetch_add(&fuel, 5, __ATOMIC_RELAXED);
                 __atomic_fetch_xor(&sig, 0x9e3779b97f4a7c15ull, __ATOMIC_RELAXED);
                 sink += cublas_version();
               }));
    report(phase, "curandGetVersion (unmetered)",
           measure(
               calls, rounds, [&] { sink += curand_version(&v); },
               [&] { sink += stravel::curand::sys::loaded::curandGetVersion(&v); }));
  };

  run("idle");
  unsigned spinners = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (unsigned i = 0; i < spinners; ++i)
    busy.emplace_back([&] {
      volatile unsigned long x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  std::printf("(busy: %u spinning threads on %u hardware threads)\n", spinners, std::thread::hardware_concurrency());
  run("busy");
  stop = true;
  for (std::thread& t : busy) t.join();
  std::printf("(fuel charged by the metered calls: %llu; sink %zu)\n",
              static_cast<unsigned long long>(__stravel_fuel_used), sink + static_cast<std::size_t>(v));
  return 0;
}
