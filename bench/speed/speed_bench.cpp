// Speed of the CPU stand-in, in one run: solve times of the host at several sizes with one CPU
// thread and with all, first on the machine as it is and then with every core kept busy by other
// processes (one spinning process per CPU thread); the cost of an empty launch and of small grids; the solve's peak resident
// memory. Every figure is printed with the 1-minute load average around it, since the machine is
// shared.
//
// Usage: speed_bench [size ...]   (default 1000 10000 100000 1000000)
// A size of 0 skips the solves and measures only the launches.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cpu_driver/control.h"
#include "stravel/driver/sys.h"
#include "../common/check.h"

using namespace stravel::driver::sys;

extern "C" {
#define STRAVEL_CU(slot, line, name, params, args) CUresult name params;
#include "stravel/driver/sys/names.def"
}

namespace {

double load_average() {
  double v = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &v) != 1) v = -1;
    std::fclose(f);
  }
  return v;
}

// A child of the benchmark ends with it, also when the benchmark is killed.
void die_with_parent() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) _exit(0);
}

// Other work on every core: one spinning process per CPU thread, until stopped. Processes, not
// threads, so that nothing but a spin runs after fork in this multi-threaded process.
struct Burner {
  std::vector<pid_t> pids;
  void start() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        die_with_parent();
        volatile std::uint64_t x = 0;
        for (;;) x = x + 1;
      }
      if (pid > 0) pids.push_back(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let them take the cores
  }
  void stop() {
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    pids.clear();
  }
};

struct Solve {
  double seconds = -1;
  double rss_mib = 0;
  long long metric = -1;
  bool valid = false;
};

double json_number(const std::string& text, const std::string& key) {
  const std::size_t at = text.rfind("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + key.size() + 3);
}

// One solve by the host in a child process: its solve time, its peak resident memory.
Solve solve(std::uint64_t hyperedges, int threads) {
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    die_with_parent();
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    if (threads > 0) setenv("NEMBRA_CPU_DRIVER_THREADS", std::to_string(threads).c_str(), 1);
    else unsetenv("NEMBRA_CPU_DRIVER_THREADS");
    unsetenv("OMP_NUM_THREADS");
    const std::string track = "num_hyperedges=" + std::to_string(hyperedges);
    execl(NEMBRA_HOST, NEMBRA_HOST, "--track", track.c_str(), "--seed", "0", "--json", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t k; (k = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(k));
  close(out[0]);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  Solve s;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return s;
  s.seconds = json_number(text, "solve_ms") / 1e3;
  s.metric = static_cast<long long>(json_number(text, "connectivity_metric"));
  s.valid = text.find("\"valid\":true") != std::string::npos;
  s.rss_mib = double(usage.ru_maxrss) / 1024.0;
  return s;
}

struct LaunchCosts {
  double empty_us, grid8_us, grid79_us, grid782_us;
};

// Mean cost of one launch of `blocks` x 128 threads of f, best of five rounds.
double launch_us(CUfunction f, unsigned blocks, void** params, int reps) {
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) CHECK(cuLaunchKernel(f, blocks, 1, 1, blocks == 1 ? 1 : 128, 1, 1, 0, nullptr, params, nullptr));
    best = std::min(best, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / reps);
  }
  return best;
}

LaunchCosts launches(CUfunction noop, CUfunction fill, CUdeviceptr d) {
  std::uint32_t value = 3;
  LaunchCosts c{};
  c.empty_us = launch_us(noop, 1, nullptr, 20000);
  auto fill_us = [&](unsigned blocks) {
    std::uint64_t count = std::uint64_t(blocks) * 128;
    void* params[] = {&d, &value, &count};
    return launch_us(fill, blocks, params, 2000);
  };
  c.grid8_us = fill_us(8);
  c.grid79_us = fill_us(79);
  c.grid782_us = fill_us(782);
  return c;
}

void print_launches(const char* machine, const LaunchCosts& c, double load) {
  std::printf("launch  %-5s  empty %.2f us  fill 8x128 %.2f us  79x128 %.2f us  782x128 %.2f us  (load %.1f)\n",
              machine, c.empty_us, c.grid8_us, c.grid79_us, c.grid782_us, load);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1000, 10000, 100000, 1000000};
  sizes.erase(std::remove(sizes.begin(), sizes.end(), 0u), sizes.end());

  CHECK(cuInit(0));
  CUcontext ctx;
  CHECK(cuDevicePrimaryCtxRetain(&ctx, 0));
  CHECK(cuCtxSetCurrent(ctx));
  const std::string image = std::string("nembra-kernel-module\nlibrary=") + BENCH_KERNELS + "\n";
  CUmodule mod;
  CHECK(cuModuleLoadData(&mod, image.c_str()));
  CUfunction noop, fill;
  CHECK(cuModuleGetFunction(&noop, mod, "noop"));
  CHECK(cuModuleGetFunction(&fill, mod, "fill"));
  CUdeviceptr d;
  CHECK(cuMemAlloc_v2(&d, 782 * 128 * 4));

  const unsigned cores = std::thread::hardware_concurrency();
  std::printf("cpu threads: %u (driver default %d); load is the 1-minute load average\n", cores,
              nembra_cpu_driver_threads());
  std::printf("%-10s %-7s %-5s %9s %9s %10s %5s %6s\n", "hyperedges", "threads", "cores", "solve_s", "rss_MiB",
              "metric", "valid", "load");

  struct Row {
    std::uint64_t size;
    Solve one, all;
  };
  std::vector<Row> own, busy;
  LaunchCosts own_launch{}, busy_launch{};
  for (int pass = 0; pass < 2; ++pass) {
    Burner burner;
    if (pass == 1) burner.start();
    const char* machine = pass == 0 ? "as-is" : "busy";
    LaunchCosts& lc = pass == 0 ? own_launch : busy_launch;
    lc = launches(noop, fill, d);
    print_launches(machine, lc, load_average());
    std::vector<Row>& rows = pass == 0 ? own : busy;
    for (std::uint64_t n : sizes) {
      Row r{n, {}, {}};
      for (int threads : {1, 0}) {
        Solve s = solve(n, threads);
        (threads == 1 ? r.one : r.all) = s;
        std::printf("%-10llu %-7s %-5s %9.3f %9.1f %10lld %5s %6.1f\n", static_cast<unsigned long long>(n),
                    threads == 1 ? "1" : "all", machine, s.seconds, s.rss_mib, s.metric, s.valid ? "yes" : "NO",
                    load_average());
        std::fflush(stdout);
      }
      rows.push_back(r);
    }
    burner.stop();
  }

  std::printf("\nratios (same run): busy/as-is with all threads; all/one thread on each machine\n");
  bool failed = false;
  for (std::size_t i = 0; i < own.size(); ++i) {
    const Row &a = own[i], &b = busy[i];
    // A solve that failed or gave an invalid partition has no time to compare.
    if (!a.one.valid || !a.all.valid || !b.one.valid || !b.all.valid) {
      std::printf("%-10llu no ratios: a solve failed or its partition is not valid\n", static_cast<unsigned long long>(a.size));
      failed = true;
      continue;
    }
    std::printf("%-10llu busy/as-is %.2fx   all/one as-is %.2fx   all/one busy %.2fx   same metric %s\n",
                static_cast<unsigned long long>(a.size), b.all.seconds / a.all.seconds, a.all.seconds / a.one.seconds,
                b.all.seconds / b.one.seconds,
                a.one.metric == a.all.metric && a.all.metric == b.all.metric && b.one.metric == a.one.metric ? "yes"
                                                                                                                : "NO");
  }
  std::printf("launch busy/as-is: empty %.2fx  8x128 %.2fx  79x128 %.2fx  782x128 %.2fx\n",
              busy_launch.empty_us / own_launch.empty_us, busy_launch.grid8_us / own_launch.grid8_us,
              busy_launch.grid79_us / own_launch.grid79_us, busy_launch.grid782_us / own_launch.grid782_us);
  return failed ? 1 : 0;
}
