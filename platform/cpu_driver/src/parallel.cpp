// The blocks of a launch on oneTBB's work-stealing scheduler, and the pieces of work a block
// spreads itself (nk::Tasks) on the driver's own team of threads (team.cpp).
//
// One task arena is kept for the life of the process (rebuilt only when the thread count changes),
// so its workers stay warm between launches and sleep instead of spinning when there is no work.
// Stealing means the calling thread never waits for a worker that the machine has not scheduled:
// it runs whatever nobody has taken. Grids whose work is too small to pay for waking workers run on
// the calling thread; the choice follows each function's measured cost per block either way, so
// it changes only where blocks run, never what they compute (kernels give the same result for any
// order of blocks and any number of threads).
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include "settings.h"
#include "state.h"
#include "team.h"

namespace cpu_driver {
namespace {

// First launch of a function, cost unknown: grids of at most this many threads run inline.
constexpr std::uint64_t kInlineThreadsUnknown = 4096;
// Work per task that a stolen piece holds at most.
constexpr double kPieceNs = 50e3;
// While inline wins, the parallel way is tried again after this many launches, four times as many
// after every try that loses (up to kTryMost), so a busy machine pays for few tries and a machine
// that has become quieter is noticed.
constexpr std::uint32_t kTryFirst = 16, kTryMost = 4096;
// Grids whose blocks take less CPU time than this in all are not worth waking workers for, on any
// machine: they always run inline and parallel runs are never tried for them.
constexpr double kTryMinNs = 30e3;
// Parallel runs must beat inline by this factor: waking workers also costs the calling thread and
// the rest of the machine, which the wall time of one launch does not show.
constexpr double kParallelMargin = 1.25;

struct Pool {
  int threads = 0;  // 0 until first use
  std::unique_ptr<oneapi::tbb::task_arena> arena;  // a launch's blocks
  std::unique_ptr<Team> team;                      // a block's own pieces of work
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: launches may come during process exit
  return *p;
}

// The thread count of the environment: NEMBRA_CPU_DRIVER_THREADS, else OMP_NUM_THREADS (the
// usual variable for it), at most every CPU the process may use, which is also the default.
int threads_from_environment() { return settings::driver_threads(oneapi::tbb::info::default_concurrency()); }

void ensure(Pool& p, int threads) {
  if (p.threads == threads && (threads == 1 || p.arena)) return;
  p.arena.reset();
  p.team.reset();
  p.threads = threads;
  if (threads > 1) {
    p.arena = std::make_unique<oneapi::tbb::task_arena>(threads);
    p.arena->initialize();
    p.team = std::make_unique<Team>(threads);
  }
}

std::uint64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::uint64_t(t.tv_sec) * 1000000000u + std::uint64_t(t.tv_nsec);
}

// Pieces of a block's work: on the team (team.cpp), whose workers get a core promptly on a busy
// machine, one piece at a time since pieces are large and uneven.
void run_tasks(void* self, std::uint64_t count, void* ctx, void (*body)(void* ctx, std::uint64_t i)) {
  Pool& p = *static_cast<Pool*>(self);
  if (p.threads <= 1 || !p.team) {
    for (std::uint64_t i = 0; i < count; ++i) body(ctx, i);
    return;
  }
  p.team->run(count, ctx, body);
}

}  // namespace

nk::Tasks block_tasks(State& s) {
  cpu_threads(s);
  return nk::Tasks{&pool(), run_tasks};
}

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
  const int threads = blocks == 1 ? 1 : cpu_threads(s);
  if (threads == 1) {
    for (std::uint64_t u = 0; u < blocks; ++u) one(u);
    return;
  }
  // The cheaper way per block: inline, the CPU time of its blocks (measured either way); parallel,
  // the wall time of its parallel launches; a way not measured yet is tried once. A busy machine
  // shows up as parallel launches that take longer (workers wait for a core, a descheduled one
  // holds its piece), so grids move to the calling thread exactly when sharing the cores stops
  // paying, and back when it pays again.
  const double n = double(blocks);
  bool inline_run;
  if (f.inline_ns < 0 && f.parallel_ns < 0) {
    inline_run = blocks * l.threads_per_block() <= kInlineThreadsUnknown;
  } else if (f.inline_ns >= 0 && f.inline_ns * n < kTryMinNs) {
    inline_run = true;
  } else if (f.parallel_ns < 0) {
    inline_run = false;  // try the other way once
  } else {
    inline_run = f.inline_ns <= kParallelMargin * f.parallel_ns;
    if (inline_run && ++f.inline_streak >= f.try_after) inline_run = false;  // try parallel again
  }

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  if (inline_run) {
    for (std::uint64_t u = 0; u < blocks; ++u) one(u);
  } else {
    const double per_block = f.inline_ns > 0 ? f.inline_ns : 1e3;
    const std::uint64_t grain = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(kPieceNs / per_block));
    std::atomic<std::uint64_t> cpu_ns{0};
    pool().arena->execute([&] {
      oneapi::tbb::parallel_for(
          oneapi::tbb::blocked_range<std::uint64_t>(0, blocks, grain),
          [&](const oneapi::tbb::blocked_range<std::uint64_t>& r) {
            const std::uint64_t t0 = thread_cpu_ns();
            for (std::uint64_t u = r.begin(); u != r.end(); ++u) one(u);
            cpu_ns.fetch_add(thread_cpu_ns() - t0, std::memory_order_relaxed);
          },
          oneapi::tbb::simple_partitioner());
    });
    // The CPU time the blocks took is what running them inline would cost, whatever the machine
    // did to the threads meanwhile.
    const double serial = double(cpu_ns.load(std::memory_order_relaxed)) / n;
    f.inline_ns = f.inline_ns < 0 ? serial : 0.5 * (f.inline_ns + serial);
  }
  const double sample = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
  if (inline_run) {
    f.inline_ns = f.inline_ns < 0 ? sample : 0.5 * (f.inline_ns + sample);
  } else {
    const bool tried = f.inline_streak != 0;
    f.inline_streak = 0;
    // A try replaces the old figure, so one good launch brings parallel runs back.
    f.parallel_ns = f.parallel_ns < 0 || tried ? sample : 0.5 * (f.parallel_ns + sample);
    if (f.inline_ns <= kParallelMargin * f.parallel_ns) f.try_after = std::min(kTryMost, std::max(kTryFirst, 4 * f.try_after));
    else f.try_after = kTryFirst;
  }
}

}  // namespace cpu_driver
