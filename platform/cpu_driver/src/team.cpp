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
// more of the machine than before, only in shorter turns. On such a machine a run also uses only
// the team's fair share of the cores, and the workers that take part stay each on a core of its
// own. A run's result never depends on which thread ran which piece.
#include "team.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>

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

// Sleeps while *word holds `old` (or until a wake-up); the kernel compares and sleeps in one step.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t old) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, old, nullptr, nullptr, 0);
}
void futex_wake(std::atomic<std::uint32_t>& word, int threads) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, threads, nullptr, nullptr, 0);
}

// Threads runnable on the machine now that are not this team's `awake` ones, from the kernel's
// count (/proc/loadavg), read at most every kLoadEvery; 0 where it cannot be read.
constexpr auto kLoadEvery = std::chrono::milliseconds(20);
std::atomic<std::chrono::steady_clock::rep> g_load_read_at{0};
std::atomic<std::uint32_t> g_others{0};

std::uint32_t read_runnable() {
  const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return 0;
  text[got] = 0;
  // "1.00 0.50 0.25 3/250 1234": the fourth field is runnable/all.
  unsigned runnable = 0;
  return std::sscanf(text, "%*s %*s %*s %u", &runnable) == 1 ? runnable : 0;
}

std::uint32_t other_runnable(std::uint32_t awake) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto last = g_load_read_at.load(std::memory_order_relaxed);
  // One thread reads the count when it is old, and takes its own awake threads off it then; the
  // others use the last figure.
  if (now - last > std::chrono::steady_clock::duration(kLoadEvery).count() &&
      g_load_read_at.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    const std::uint32_t runnable = read_runnable();
    g_others.store(runnable > awake ? runnable - awake : 0, std::memory_order_relaxed);
  }
  return g_others.load(std::memory_order_relaxed);
}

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

// The claim word: the slot's generation (bits 48-63), the run's piece count (24-47) and its next
// piece (0-23), so that one compare-and-swap both checks that a piece is left and takes it. A
// slot being set up has a count of 0. The generation only tells runs of one slot apart while a
// thread holds an old word: 65,536 runs in that slot meanwhile would be needed to mistake one.
constexpr unsigned kCountShift = 24, kGenerationShift = 48;
constexpr std::uint64_t kFieldMask = (std::uint64_t(1) << kCountShift) - 1;
constexpr std::uint64_t kMostPieces = kFieldMask;  // larger runs go in turns of this many
inline std::uint64_t next_of(std::uint64_t w) { return w & kFieldMask; }
inline std::uint64_t count_of(std::uint64_t w) { return (w >> kCountShift) & kFieldMask; }
inline bool open_piece(std::uint64_t w) { return next_of(w) < count_of(w); }
}  // namespace

std::uint32_t fair_width(std::uint32_t cpus, std::uint32_t threads, std::uint32_t others) {
  if (others == 0 || threads <= 1) return threads;
  // Next to `others` runnable threads, a team of `threads` gets about cpus * threads / (threads +
  // others) of the cores; more threads than that only wait for each other's cores. The count is a
  // snapshot that can catch a burst, so at least half the team is used.
  const std::uint64_t share = (std::uint64_t(cpus) * threads + (threads + others) / 2) / (threads + others);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(share, (threads + 1) / 2, threads));
}

std::uint32_t Team::width() {
  const std::uint32_t all = static_cast<std::uint32_t>(threads());
  const std::uint32_t awake = all - std::min(all - 1, sleeping_.load(std::memory_order_relaxed));
  return fair_width(static_cast<std::uint32_t>(cpus_.size()), all, other_runnable(awake));
}

void Team::place(const Slot& s, std::size_t index, bool& pinned) const {
  const bool busy = s.width.load(std::memory_order_relaxed) < static_cast<std::uint32_t>(threads());
  if (busy == pinned || cpus_.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (busy) {
    CPU_SET(cpus_[index % cpus_.size()], &set);
  } else {
    for (const int c : cpus_) CPU_SET(c, &set);
  }
  if (sched_setaffinity(0, sizeof set, &set) == 0) pinned = busy;
}

namespace {
// The CPUs this process may run on.
std::vector<int> usable_cpus() {
  std::vector<int> cpus;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  return cpus;
}
}  // namespace

// Worker i (from 1) takes the i-th usable CPU when it pins itself; the first is left to callers.
Team::Team(int threads) : cpus_(usable_cpus()) {
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i] { work(static_cast<std::size_t>(i)); });
}

Team::~Team() {
  stopping_.store(true, std::memory_order_seq_cst);
  signal_.fetch_add(1, std::memory_order_seq_cst);
  futex_wake(signal_, INT_MAX);
  for (std::thread& t : workers_) t.join();
}

void Team::wake_one() {
  signal_.fetch_add(1, std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_seq_cst) > 0) futex_wake(signal_, 1);
}

Team::Slot* Team::find(std::uint64_t after) {
  Slot* best = nullptr;
  std::uint64_t best_seq = after;
  const std::uint32_t used = in_use_.load(std::memory_order_acquire);
  for (std::uint32_t i = 0; i < used; ++i) {
    Slot& s = slots_[i];
    const std::uint64_t seq = s.seq.load(std::memory_order_acquire);
    if (seq <= best_seq) continue;
    if (!open_piece(s.word.load(std::memory_order_acquire))) continue;
    best = &s;
    best_seq = seq;
  }
  return best;
}

bool Team::drain(Slot& s) {
  // At most the run's width of threads take its pieces at once.
  if (s.takers.fetch_add(1, std::memory_order_acq_rel) >= s.width.load(std::memory_order_relaxed)) {
    s.takers.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  struct Leave {
    std::atomic<std::uint32_t>& takers;
    ~Leave() { takers.fetch_sub(1, std::memory_order_acq_rel); }
  } leave{s.takers};
  bool ran = false;
  std::uint64_t w = s.word.load(std::memory_order_acquire);
  while (open_piece(w)) {
    if (!s.word.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
    const std::uint64_t i = next_of(w), count = count_of(w);
    // Workers wake one another, each the next while pieces are left over, so that the thread
    // that posted a run pays for one wake-up, not for one per worker.
    if (!ran && i + 1 < count && sleeping_.load(std::memory_order_relaxed) > 0 &&
        s.takers.load(std::memory_order_relaxed) < s.width.load(std::memory_order_relaxed))
      wake_one();
    ran = true;
    if (!s.failed.load(std::memory_order_relaxed)) {
      try {
        s.body(s.ctx, i);
      } catch (...) {
        std::lock_guard<std::mutex> held(s.error_mutex);
        if (s.error == nullptr) s.error = std::current_exception();
        s.failed.store(true, std::memory_order_relaxed);
      }
    }
    if (s.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
      // The caller marks itself asleep before it looks at `complete` last, so one of the two
      // sees the other.
      s.complete.store(1, std::memory_order_seq_cst);
      if (s.caller_asleep.load(std::memory_order_seq_cst) != 0) futex_wake(s.complete, INT_MAX);
    }
    w = s.word.load(std::memory_order_acquire);
  }
  return ran;
}

void Team::work(std::size_t index) {
  t_worker = true;
  bool pinned = false;
  ask_for_short_slice(kWorkerSliceNs);
  for (;;) {
    const std::uint32_t seen = signal_.load(std::memory_order_seq_cst);
    if (stopping_.load(std::memory_order_relaxed)) return;
    if (Slot* s = find(0)) {
      // Pinned while the machine is busy: with no core idle, the kernel places a woken
      // thread beside the one that woke it, and workers that pile up on a few cores wait for
      // each other; each on a core of its own, they only share with the other processes.
      place(*s, index, pinned);
      drain(*s);
      continue;
    }
    if (watch([&] { return signal_.load(std::memory_order_acquire) != seen; })) continue;
    sleeping_.fetch_add(1, std::memory_order_seq_cst);
    // Posting moves the signal before it looks for sleepers, and a sleeper counts itself before
    // it looks at the signal, so one of the two sees the other.
    if (signal_.load(std::memory_order_seq_cst) == seen && find(0) == nullptr) futex_wait(signal_, seen);
    sleeping_.fetch_sub(1, std::memory_order_seq_cst);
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
  if (count <= kMostPieces) {
    run_slot(count, ctx, body);
    return;
  }
  // Runs of more pieces than a claim word holds go in turns.
  struct Part {
    std::uint64_t first;
    void* ctx;
    void (*body)(void*, std::uint64_t);
  };
  for (std::uint64_t first = 0; first < count; first += kMostPieces) {
    Part part{first, ctx, body};
    run_slot(std::min(count - first, kMostPieces), &part, [](void* c, std::uint64_t i) {
      const Part& p = *static_cast<const Part*>(c);
      p.body(p.ctx, p.first + i);
    });
  }
}

void Team::run_slot(std::uint64_t count, void* ctx, void (*body)(void* ctx, std::uint64_t i)) {
  Slot* mine = nullptr;
  for (std::size_t i = 0; i < kSlots && mine == nullptr; ++i) {
    std::uint32_t free = 0;
    if (slots_[i].owned.compare_exchange_strong(free, 1, std::memory_order_acq_rel)) mine = &slots_[i];
  }
  if (mine == nullptr) {  // every slot open: this run goes alone
    for (std::uint64_t i = 0; i < count; ++i) body(ctx, i);
    return;
  }
  Slot& s = *mine;
  const std::uint32_t index = static_cast<std::uint32_t>(mine - slots_.data());
  for (std::uint32_t used = in_use_.load(std::memory_order_relaxed);
       used <= index && !in_use_.compare_exchange_weak(used, index + 1, std::memory_order_acq_rel);) {
  }
  // The slot's last run has no piece left, so nobody takes one while the fields are set; the new
  // word, of the next generation, opens the run.
  const std::uint64_t generation = (s.word.load(std::memory_order_relaxed) >> kGenerationShift) + 1;
  s.ctx = ctx;
  s.body = body;
  s.finished.store(0, std::memory_order_relaxed);
  s.complete.store(0, std::memory_order_relaxed);
  s.caller_asleep.store(0, std::memory_order_relaxed);
  s.failed.store(false, std::memory_order_relaxed);
  s.error = nullptr;
  s.width.store(width(), std::memory_order_relaxed);
  const std::uint64_t seq = next_seq_.fetch_add(1, std::memory_order_relaxed) + 1;
  s.seq.store(seq, std::memory_order_relaxed);
  s.word.store(generation << kGenerationShift | count << kCountShift, std::memory_order_release);
  wake_one();
  drain(s);
  // The last pieces run elsewhere: meanwhile help with newer runs, then sleep until they end.
  while (s.complete.load(std::memory_order_acquire) == 0) {
    if (Slot* other = find(seq)) {
      drain(*other);
      continue;
    }
    const std::uint32_t seen = signal_.load(std::memory_order_acquire);
    if (watch([&] { return s.complete.load(std::memory_order_acquire) != 0 || signal_.load(std::memory_order_acquire) != seen; }))
      continue;
    s.caller_asleep.store(1, std::memory_order_seq_cst);
    if (s.complete.load(std::memory_order_seq_cst) == 0) futex_wait(s.complete, 0);
    s.caller_asleep.store(0, std::memory_order_relaxed);
  }
  std::exception_ptr error = s.error;
  s.error = nullptr;
  s.owned.store(0, std::memory_order_release);
  if (error != nullptr) std::rethrow_exception(error);
}

}  // namespace cpu_driver
