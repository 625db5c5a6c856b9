// The blocks of a launch on oneTBB's work-stealing scheduler.
//
// One task arena is kept for the life of the process (rebuilt only when the thread count changes),
// so its workers stay warm between launches and sleep instead of spinning when there is no work.
// Stealing means the calling thread never waits for a worker that the machine has not scheduled:
// it runs whatever nobody has taken. Grids whose work is too small to pay for waking workers run on
// the calling thread; the decision uses each function's measured cost per block, so it changes
// only where blocks run, never what they compute (kernels give the same result for any order of
// blocks and any number of threads).
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include "state.h"

namespace cpu_driver {
namespace {

// A grid whose estimated work is below this runs on the calling thread.
constexpr double kInlineNs = 30e3;
// Work per task that a stolen piece holds at most, so a worker descheduled mid-piece delays the
// launch by little.
constexpr double kPieceNs = 50e3;
// First launch of a function, cost unknown: grids of at most this many threads run inline.
constexpr std::uint64_t kInlineThreadsUnknown = 4096;

struct Pool {
  int threads = 0;  // 0 until first use
  std::unique_ptr<oneapi::tbb::task_arena> arena;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: launches may come during process exit
  return *p;
}

// The thread count of the environment: NEMBRA_CPU_DRIVER_THREADS, else OMP_NUM_THREADS (the
// usual variable for it), else every CPU the process may use.
int threads_from_environment() {
  for (const char* name : {"NEMBRA_CPU_DRIVER_THREADS", "OMP_NUM_THREADS"}) {
    if (const char* env = std::getenv(name)) {
      char* end = nullptr;
      long v = std::strtol(env, &end, 10);
      if (end != env && v > 0 && v < 4096) return static_cast<int>(v);
    }
  }
  return oneapi::tbb::info::default_concurrency();
}

void ensure(Pool& p, int threads) {
  if (p.threads == threads && (threads == 1 || p.arena)) return;
  p.arena.reset();
  p.threads = threads;
  if (threads > 1) {
    p.arena = std::make_unique<oneapi::tbb::task_arena>(threads);
    p.arena->initialize();
  }
}

}  // namespace

int cpu_threads(State& s) {
  Pool& p = pool();
  if (s.threads == 0) s.threads = threads_from_environment();
  ensure(p, s.threads);
  return p.threads;
}

void run_grid(State& s, Function& f, const nk::Launch& l) {
  const nk::BlockFn run = f.desc->run;
  const std::uint32_t gx = l.grid.x, gy = l.grid.y;
  const std::uint64_t blocks = l.num_blocks();
  auto one = [&](std::uint64_t u) {
    run(l, static_cast<std::uint32_t>(u % gx), static_cast<std::uint32_t>((u / gx) % gy),
        static_cast<std::uint32_t>(u / (std::uint64_t(gx) * gy)));
  };
  if (blocks == 1) {
    run(l, 0, 0, 0);
    return;
  }
  const int threads = cpu_threads(s);
  const bool known = f.block_ns >= 0;
  const bool inline_run = threads == 1 || (known ? f.block_ns * double(blocks) < kInlineNs
                                                 : blocks * l.threads_per_block() <= kInlineThreadsUnknown);
  using Clock = std::chrono::steady_clock;
  auto since = [](Clock::time_point t) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count());
  };
  std::uint64_t busy_ns = 0;  // time spent inside blocks, summed over threads
  if (inline_run) {
    const Clock::time_point start = Clock::now();
    for (std::uint64_t u = 0; u < blocks; ++u) one(u);
    busy_ns = since(start);
  } else {
    const double per_block = known && f.block_ns > 0 ? f.block_ns : 1e3;
    const std::uint64_t grain = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(kPieceNs / per_block));
    std::atomic<std::uint64_t> busy{0};
    pool().arena->execute([&] {
      oneapi::tbb::parallel_for(
          oneapi::tbb::blocked_range<std::uint64_t>(0, blocks, grain),
          [&](const oneapi::tbb::blocked_range<std::uint64_t>& r) {
            const Clock::time_point start = Clock::now();
            for (std::uint64_t u = r.begin(); u != r.end(); ++u) one(u);
            busy.fetch_add(since(start), std::memory_order_relaxed);
          },
          oneapi::tbb::simple_partitioner());
    });
    busy_ns = busy.load(std::memory_order_relaxed);
  }
  if (threads == 1) return;
  // Cost per block for the next launch of the function (a descheduled thread stretches a sample,
  // which only keeps a grid parallel a little longer).
  const double sample = double(busy_ns) / double(blocks);
  f.block_ns = known ? 0.5 * (f.block_ns + sample) : sample;
}

}  // namespace cpu_driver
