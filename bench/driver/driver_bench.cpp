// Launch overhead of an empty kernel through the binding and the stand-in driver, and the throughput
// of a fill kernel over 256 MiB against memset of the same size, measured in one run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "stravel/driver/sys.h"

#include "../common/check.h"

namespace sys = stravel::driver::sys;
namespace loaded = stravel::driver::sys::loaded;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}


}  // namespace

int main(int argc, char** argv) {
  const int launches = argc > 1 ? std::atoi(argv[1]) : 200000;
  // The order matters: cuInit comes before other driver calls, and a context must be current
  // before the module is loaded and the stream created.
  CHECK(loaded::cuInit(0));
  sys::CUcontext ctx;
  CHECK(loaded::cuDevicePrimaryCtxRetain(&ctx, 0));
  CHECK(loaded::cuCtxSetCurrent(ctx));
  // The image is a short text that names the kernel library by path, built from the BENCH_KERNELS
  // macro.
  std::string image = std::string("nembra-kernel-module\nlibrary=") + BENCH_KERNELS + "\n";
  sys::CUmodule mod;
  CHECK(loaded::cuModuleLoadData(&mod, image.c_str()));
  sys::CUfunction noop, fill;
  CHECK(loaded::cuModuleGetFunction(&noop, mod, "noop"));
  CHECK(loaded::cuModuleGetFunction(&fill, mod, "fill"));
  sys::CUstream stream;
  CHECK(loaded::cuStreamCreate(&stream, sys::CU_STREAM_NON_BLOCKING));

  // Empty launches: best of five rounds.
  double best_launch = 1e9;
  // The fastest round is kept, as the one least disturbed by other load. No synchronize falls
  // inside the timed span, so the figure is the time spent in the launch calls.
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < launches; ++i) CHECK(loaded::cuLaunchKernel(noop, 1, 1, 1, 1, 1, 1, 0, stream, nullptr, nullptr));
    best_launch = std::min(best_launch, seconds_since(t0) / launches);
  }

  // A small parallel launch: 64 blocks of 256 threads filling 64 KiB.
  sys::CUdeviceptr small;
  CHECK(sys::slot(&sys::Lib::cuMemAlloc_v2)(&small, 64 * 256 * 4));
  double best_small = 1e9;
  for (int round = 0; round < 5; ++round) {
    std::uint32_t value = 7;
    std::uint64_t count = 64 * 256;
    // The driver takes the address of each argument, not its value, so these locals must stay
    // alive across the launches. The order is destination, value, count.
    void* params[] = {&small, &value, &count};
    const int reps = 2000;
    auto t0 = std::chrono::steady_clock::now();
    // One thread per 32-bit word: 64 x 256 = 16384 words, which is the 64 KiB allocated above.
    for (int i = 0; i < reps; ++i) CHECK(loaded::cuLaunchKernel(fill, 64, 1, 1, 256, 1, 1, 0, stream, params, nullptr));
    best_small = std::min(best_small, seconds_since(t0) / reps);
  }

  // Fill 256 MiB vs memset of a host buffer of the same size.
  const std::uint64_t bytes = 256ull << 20, n = bytes / 4;
  sys::CUdeviceptr d;
  CHECK(sys::slot(&sys::Lib::cuMemAlloc_v2)(&d, bytes));
  // Writing 1 into each byte here touches the pages before the clock starts, so memset is not
  // charged for first-touch page faults.
  std::vector<unsigned char> host(bytes, 1);
  double best_fill = 1e9, best_memset = 1e9;
  for (int round = 0; round < 5; ++round) {
    std::uint32_t value = 0x01020304u + round;
    std::uint64_t count = n;
    void* params[] = {&d, &value, &count};
    auto t0 = std::chrono::steady_clock::now();
    // n is 67108864 words, so this is 262144 blocks of 256 threads, one thread for each word.
    CHECK(loaded::cuLaunchKernel(fill, static_cast<unsigned>(n / 256), 1, 1, 256, 1, 1, 0, stream, params, nullptr));
    // The launch may return before the kernel is done; waiting inside the timed span makes the
    // figure cover the whole fill.
    CHECK(loaded::cuStreamSynchronize(stream));
    best_fill = std::min(best_fill, seconds_since(t0));

    t0 = std::chrono::steady_clock::now();
    std::memset(host.data(), round, bytes);
    // Tells the compiler that the buffer is read, so it cannot drop the memset as a dead store.
    asm volatile("" : : "r"(host.data()) : "memory");
    best_memset = std::min(best_memset, seconds_since(t0));
  }
  std::uint32_t probe = 0;
  CHECK(loaded::cuMemcpyDtoHAsync_v2(&probe, d + bytes - 4, 4, stream));
  // The value differs in each round, so the last one, round 4, leaves 0x01020308. The word
  // compared is the final one of the buffer.
  if (probe != 0x01020304u + 4) {
    std::fprintf(stderr, "fill wrote %08x\n", probe);
    return 1;
  }

  // 256 MiB is 0.25 GiB, so a fill of 25 ms would print as 10 GiB/s.
  const double gib = static_cast<double>(bytes) / (1ull << 30);
  std::printf("cpu threads: %u\n", std::thread::hardware_concurrency());
  std::printf("empty launch through the binding: %.3f us (goal < 5 us)\n", best_launch * 1e6);
  std::printf("fill launch of 64 blocks x 256 threads (64 KiB): %.3f us\n", best_small * 1e6);
  std::printf("fill 256 MiB: %.2f ms (%.2f GiB/s)\n", best_fill * 1e3, gib / best_fill);
  std::printf("memset 256 MiB: %.2f ms (%.2f GiB/s)\n", best_memset * 1e3, gib / best_memset);
  std::printf("fill / memset time: %.2fx (goal <= 2x)\n", best_fill / best_memset);
  return 0;
}
