// The team that runs a block's pieces of work. Workers take pieces one at a time from the newest
// run that has some left, so nested runs finish first; the calling thread runs its own run's
// pieces, and while the last ones finish elsewhere it helps with runs posted after its own (its
// pieces' nested runs among them).
//
// Why not the launch's work-stealing scheduler: on a machine whose cores are all taken by other
// processes, a run ends only when every thread that took a piece has been given a core again, and
// a worker that is woken or has yielded waits for the running process's whole time slice (3 ms
// by default) before it gets one. The workers here sleep instead of yielding, and each asks the
// kernel for a short time slice, so that when work arrives they get a core promptly; they use no
// more of the machine than before, only in shorter turns. A run's result never depends on which
// thread ran which piece.
#include "team.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace cpu_driver {
namespace {
// Set on the team's own workers, whose slice stays short for their life.
thread_local bool t_worker = false;
// Runs the calling thread is inside (pieces nest).
thread_local int t_depth = 0;

// The scheduler slice the workers ask for: short enough that a woken worker gets a core well
// before a spinning neighbour's default slice ends, long enough to keep switches rare (the
// kernel accepts 0.1 to 100 ms and ignores the request on kernels that do not know it).
constexpr std::uint64_t kWorkerSliceNs = 100000;
// How long an idle worker, and a caller whose last pieces run elsewhere, watch for work before
// they sleep: runs follow each other closely during a solve, and waking a sleeper costs tens of
// microseconds. Watching spends the thread's share of a core, though, which on a busy machine the
// next run needs, so a thread that finds itself descheduled while it watches (a gap of
// kPreemptedGap between two looks at the clock) watches only kSpinBusy for the next
// kBusyMemory, and sleeps at once.
constexpr auto kSpinQuiet = std::chrono::microseconds(1000);
constexpr auto kSpinBusy = std::chrono::microseconds(50);
constexpr auto kPreemptedGap = std::chrono::microseconds(30);
constexpr auto kBusyMemory = std::chrono::milliseconds(100);

// The kernel's scheduling attributes record (its first version, which has the slice).
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;  // for normal threads: the slice they ask for (0: the default)
  std::uint64_t deadline;
  std::uint64_t period;
};

bool get_attr(SchedAttr& attr) {
#ifdef SYS_sched_getattr
  attr = SchedAttr{};
  return syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) == 0;
#else
  (void)attr;
  return false;
#endif
}

bool set_attr(SchedAttr attr) {
#ifdef SYS_sched_setattr
  attr.size = sizeof attr;
  return syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
#else
  (void)attr;
  return false;
#endif
}

// Asks for a slice of `ns` for this thread when it runs under the normal policy (others, such as
// real-time ones, are left alone); returns the attributes it had, or false when unchanged. A
// kernel that does not know slices refuses, which leaves the default.
bool ask_for_short_slice(std::uint64_t ns, SchedAttr* before = nullptr) {
  SchedAttr attr;
  if (!get_attr(attr) || attr.policy != SCHED_OTHER || (attr.runtime != 0 && attr.runtime <= ns)) return false;
  if (before != nullptr) *before = attr;
  SchedAttr mine = attr;
  mine.runtime = ns;
  mine.flags = 0;
  return set_attr(mine);
}

// The short slice on the calling thread for one scope, its own attributes back after.
class ShortSlice {
 public:
  explicit ShortSlice(bool wanted) : set_(wanted && ask_for_short_slice(kWorkerSliceNs, &before_)) {}
  ~ShortSlice() {
    if (set_) set_attr(before_);
  }
  ShortSlice(const ShortSlice&) = delete;
  ShortSlice& operator=(const ShortSlice&) = delete;

 private:
  SchedAttr before_{};
  bool set_;
};

inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Watches until done() or the thread's watching time is up; returns done().
template <class Done>
bool watch(Done&& done) {
  using Clock = std::chrono::steady_clock;
  thread_local Clock::time_point busy_until{};
  Clock::time_point last = Clock::now();
  const Clock::time_point until = last + (last < busy_until ? kSpinBusy : kSpinQuiet);
  while (!done()) {
    const Clock::time_point now = Clock::now();
    if (now >= until) return false;
    if (now - last > kPreemptedGap) {
      busy_until = now + kBusyMemory;
      return done();
    }
    last = now;
    pause_briefly();
  }
  return true;
}

}  // namespace

struct Team::Job {
  std::uint64_t count;
  void* ctx;
  void (*body)(void*, std::uint64_t);
  std::uint64_t seq;
  std::atomic<std::uint64_t> next{0}, finished{0};
  std::atomic<std::uint32_t> complete{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;

  bool has_pieces() const { return next.load(std::memory_order_relaxed) < count; }

  // Runs one piece; false when none is left to take.
  bool run_one() {
    const std::uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
    if (i >= count) return false;
    if (!failed.load(std::memory_order_relaxed)) {
      try {
        body(ctx, i);
      } catch (...) {
        std::lock_guard<std::mutex> held(error_mutex);
        if (error == nullptr) error = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
    if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
      complete.store(1, std::memory_order_release);
      complete.notify_all();
    }
    return true;
  }
};

Team::Team(int threads) {
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

Team::~Team() {
  {
    std::lock_guard<std::mutex> held(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

std::shared_ptr<Team::Job> Team::take_job(std::uint64_t after) {
  std::shared_ptr<Job> job;
  bool wake_another = false;
  {
    std::lock_guard<std::mutex> held(mutex_);
    while (!jobs_.empty() && !jobs_.back()->has_pieces()) jobs_.pop_back();
    for (std::size_t i = jobs_.size(); i-- > 0 && jobs_[i]->seq > after;) {
      if (!jobs_[i]->has_pieces()) continue;
      job = jobs_[i];
      // Workers wake one another, each the next while pieces are left over, so that the thread
      // that posted a run pays for one wake-up, not for one per worker.
      wake_another = sleeping_ > 0 && job->count - job->next.load(std::memory_order_relaxed) > 1;
      break;
    }
  }
  if (wake_another) wake_.notify_one();
  return job;
}

void Team::work() {
  t_worker = true;
  ask_for_short_slice(kWorkerSliceNs);
  for (;;) {
    if (std::shared_ptr<Job> job = take_job(0)) {
      while (job->run_one()) {
      }
      continue;
    }
    const std::uint64_t seen = posted_.load(std::memory_order_acquire);
    if (watch([&] { return posted_.load(std::memory_order_acquire) != seen; })) continue;
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopping_) return;
    bool available = false;
    for (const std::shared_ptr<Job>& j : jobs_) available = available || j->has_pieces();
    if (available) continue;
    ++sleeping_;
    wake_.wait(lock, [&] { return stopping_ || posted_.load(std::memory_order_relaxed) != seen; });
    --sleeping_;
    if (stopping_) return;
  }
}

void Team::run(std::uint64_t count, void* ctx, void (*body)(void* ctx, std::uint64_t i)) {
  if (workers_.empty() || count <= 1) {
    for (std::uint64_t i = 0; i < count; ++i) body(ctx, i);
    return;
  }
  // The calling thread too, for the run only: it is the launch's thread, so its own setting
  // comes back when the run ends.
  const ShortSlice slice(!t_worker && t_depth == 0);
  ++t_depth;
  struct Leave {
    ~Leave() { --t_depth; }
  } leave;
  auto job = std::make_shared<Job>();
  job->count = count;
  job->ctx = ctx;
  job->body = body;
  bool wake = false;
  {
    std::lock_guard<std::mutex> held(mutex_);
    job->seq = posted_.load(std::memory_order_relaxed) + 1;
    jobs_.push_back(job);
    posted_.store(job->seq, std::memory_order_release);
    wake = sleeping_ > 0;
  }
  if (wake) wake_.notify_one();
  while (job->run_one()) {
  }
  // The last pieces run elsewhere: meanwhile help with newer runs, then sleep until they end.
  while (job->complete.load(std::memory_order_acquire) == 0) {
    if (std::shared_ptr<Job> other = take_job(job->seq)) {
      while (other->run_one()) {
      }
      continue;
    }
    const std::uint64_t seen = posted_.load(std::memory_order_acquire);
    if (!watch([&] { return job->complete.load(std::memory_order_acquire) != 0 || posted_.load(std::memory_order_acquire) != seen; }))
      job->complete.wait(0, std::memory_order_acquire);
  }
  if (job->error != nullptr) std::rethrow_exception(job->error);
}

}  // namespace cpu_driver
