// The threads that run a block's own pieces of work (nk::Tasks): a fixed team of workers beside
// the calling thread. Internal to the driver.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace cpu_driver {

// How many of a team's `threads` a run uses next to `others` runnable threads on `cpus` CPUs.
std::uint32_t fair_width(std::uint32_t cpus, std::uint32_t threads, std::uint32_t others);

class Team {
 public:
  // A team of `threads` in all: the calling thread of each run and threads - 1 workers.
  explicit Team(int threads);
  ~Team();
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  // body(ctx, i) once for every i below count, on the calling thread and any idle worker; returns
  // when all have returned. A piece may run again (pieces nest). The first exception a piece
  // throws is rethrown here after the others have finished; pieces not begun by then are skipped.
  void run(std::uint64_t count, void* ctx, void (*body)(void* ctx, std::uint64_t i));

  // Runs that may be open at once (nested ones and those of several host threads); a run that
  // finds every slot taken runs on its calling thread alone.
  static constexpr std::size_t kSlots = 64;

 private:
  // One open run. Slots are never freed, so a thread may look at any slot at any time; a piece is
  // taken by one compare-and-swap of `word` (the slot's generation, the run's piece count and its
  // next piece), which fails once the run has no piece left and for a run that has taken the slot
  // since.
  struct Slot {
    std::atomic<std::uint64_t> word{0};
    std::atomic<std::uint64_t> seq{0};     // order of posting: later runs are nested ones first
    std::atomic<std::uint32_t> owned{0};   // 1 from posting until the caller has collected it
    std::atomic<std::uint64_t> finished{0};
    std::atomic<std::uint32_t> complete{0};       // 1 once every piece has finished
    std::atomic<std::uint32_t> caller_asleep{0};  // the caller waits in the kernel for `complete`
    std::atomic<std::uint32_t> takers{0};  // threads taking its pieces now (of any generation)
    std::atomic<std::uint32_t> width{0};   // how many may take them at once
    std::atomic<bool> failed{false};
    void* ctx = nullptr;
    void (*body)(void*, std::uint64_t) = nullptr;
    std::mutex error_mutex;
    std::exception_ptr error;
  };

  void work(std::size_t index);
  // Pins worker `index` to a CPU of its own while runs are narrowed for a busy machine, and lets
  // it go anywhere again once they are not; `pinned` is the worker's state.
  void place(const Slot& s, std::size_t index, bool& pinned) const;
  void run_slot(std::uint64_t count, void* ctx, void (*body)(void* ctx, std::uint64_t i));
  // The newest open run with a piece left, posted after `after`; or null.
  Slot* find(std::uint64_t after);
  // Takes and runs pieces of s while any are left; true when it ran one.
  bool drain(Slot& s);
  void wake_one();
  // How many threads a run posted now may use: all of them, or on a machine where other threads
  // are runnable, this team's fair share of the cores.
  std::uint32_t width();

  const std::vector<int> cpus_;  // the CPUs the process could use when the team was made
  std::array<Slot, kSlots> slots_;
  std::atomic<std::uint32_t> in_use_{0};   // slots below this index have been used
  std::atomic<std::uint64_t> next_seq_{0};
  std::atomic<std::uint32_t> signal_{0};   // moves whenever there may be new work; sleepers wait on it
  std::atomic<std::uint32_t> sleeping_{0};
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> workers_;
};

}  // namespace cpu_driver
