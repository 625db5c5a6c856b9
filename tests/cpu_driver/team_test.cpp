// The team that runs a block's pieces of work, on its own: every piece once, nested runs, errors,
// several host threads at once, and the scheduling slices it asks for.
#include "../../platform/cpu_driver/src/team.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using cpu_driver::Team;

template <class F>
void run(Team& team, std::uint64_t count, F&& f) {
  team.run(count, &f, [](void* c, std::uint64_t i) { (*static_cast<F*>(c))(i); });
}

void spin_for(std::chrono::microseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

struct Attr {
  std::uint32_t size, policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime, deadline, period;
};

// The slice the calling thread runs with, or 0 where the kernel does not say.
std::uint64_t own_slice() {
  Attr attr{};
  if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return 0;
  return attr.runtime;
}

// Whether a thread of this process may ask for a slice of 0.1 ms (tried on a thread of its own).
bool kernel_takes_slices() {
  bool taken = false;
  std::thread([&] {
    Attr attr{};
    if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0 || attr.policy != SCHED_OTHER) return;
    attr.size = sizeof attr;
    attr.flags = 0;
    attr.runtime = 100000;
    taken = syscall(SYS_sched_setattr, 0, &attr, 0) == 0 && own_slice() == 100000;
  }).join();
  return taken;
}

TEST(Team, RunsEveryPieceOnceAtAnySize) {
  struct Case {
    int threads;
    std::uint64_t count;
  };
  for (const Case c : {Case{1, 100}, Case{2, 1}, Case{4, 0}, Case{4, 3}, Case{4, 1000}, Case{8, 5000}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.count << " pieces");
    Team team(c.threads);
    EXPECT_EQ(team.threads(), c.threads);
    std::vector<std::atomic<int>> runs(c.count);
    for (int round = 0; round < 3; ++round) run(team, c.count, [&](std::uint64_t i) { runs[i].fetch_add(1); });
    for (std::uint64_t i = 0; i < c.count; ++i) ASSERT_EQ(runs[i].load(), 3) << "piece " << i;
  }
}

// Pieces that wait on nested runs of their own: workers and waiting callers take the nested
// pieces, so every level finishes even when all threads hold an outer piece.
TEST(Team, NestedRunsFinish) {
  Team team(4);
  std::vector<std::atomic<int>> runs(16 * 16 * 4);
  std::set<std::thread::id> ran_on;
  std::mutex ran_on_mutex;
  run(team, 16, [&](std::uint64_t i) {
    run(team, 16, [&](std::uint64_t j) {
      run(team, 4, [&](std::uint64_t k) {
        spin_for(std::chrono::microseconds(20));
        runs[(i * 16 + j) * 4 + k].fetch_add(1);
        std::lock_guard<std::mutex> held(ran_on_mutex);
        ran_on.insert(std::this_thread::get_id());
      });
    });
  });
  for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "piece " << i;
  EXPECT_GT(ran_on.size(), 1u);  // 20 ms of pieces: the workers took some
}

// The first error a piece throws comes back from the run after every piece begun has ended; the
// team runs the next run as before.
TEST(Team, AnErrorEndsTheRunAndTheTeamGoesOn) {
  Team team(4);
  std::vector<std::atomic<int>> runs(400);
  EXPECT_THROW(run(team, runs.size(),
                   [&](std::uint64_t i) {
                     runs[i].fetch_add(1);
                     if (i == 7) throw std::runtime_error("piece 7");
                   }),
               std::runtime_error);
  for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_LE(runs[i].load(), 1) << "piece " << i;
  EXPECT_EQ(runs[7].load(), 1);
  std::atomic<std::uint64_t> sum{0};
  run(team, 1000, [&](std::uint64_t i) { sum.fetch_add(i); });
  EXPECT_EQ(sum.load(), 999u * 1000u / 2);
}

TEST(Team, HostThreadsShareOneTeam) {
  Team team(4);
  std::atomic<int> wrong{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 4; ++t) {
    hosts.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        const std::uint64_t n = 10 + 37 * t + round;
        std::vector<std::atomic<int>> runs(n);
        run(team, n, [&](std::uint64_t i) { runs[i].fetch_add(1); });
        for (std::uint64_t i = 0; i < n; ++i) wrong += runs[i].load() != 1;
      }
    });
  }
  for (std::thread& h : hosts) h.join();
  EXPECT_EQ(wrong.load(), 0);
}

// More runs open at once than the team has slots for: the runs beyond them go on their callers
// alone, and every piece still runs once.
TEST(Team, MoreOpenRunsThanSlotsStillRunEveryPiece) {
  Team team(4);
  const int hosts_count = static_cast<int>(Team::kSlots) + 16;
  std::atomic<int> started{0}, wrong{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < hosts_count; ++t) {
    hosts.emplace_back([&] {
      std::vector<std::atomic<int>> runs(8);
      run(team, runs.size(), [&](std::uint64_t i) {
        // The first piece of every run waits until all runs are open (at most 2 s).
        if (i == 0) {
          started.fetch_add(1);
          const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
          while (started.load() < hosts_count && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        }
        runs[i].fetch_add(1);
      });
      for (auto& r : runs) wrong += r.load() != 1;
    });
  }
  for (std::thread& h : hosts) h.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(started.load(), hosts_count);
}

// Next to other runnable threads a run uses the team's fair share of the cores, never less than
// half the team, and the whole team on a quiet machine.
TEST(Team, RunsNarrowToTheFairShareOfABusyMachine) {
  struct Case {
    std::uint32_t cpus, threads, others, width;
  };
  for (const Case c : {Case{15, 15, 0, 15}, Case{15, 15, 15, 8}, Case{15, 15, 5, 11}, Case{15, 15, 200, 8},
                       Case{8, 4, 4, 4}, Case{16, 16, 16, 8}, Case{4, 1, 9, 1}, Case{2, 2, 100, 1}}) {
    EXPECT_EQ(cpu_driver::fair_width(c.cpus, c.threads, c.others), c.width)
        << c.cpus << " cpus, " << c.threads << " threads, " << c.others << " others";
  }
}

// Workers run with a short slice for their life; the calling thread only during its run, and
// gets its own setting back afterwards.
TEST(Team, WorkersAndTheRunAskForShortSlices) {
  const std::uint64_t before = own_slice();
  if (!kernel_takes_slices() || before <= 100000) GTEST_SKIP() << "the kernel takes no slices, or this one is short";
  Team team(4);
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex seen_mutex;
  std::set<std::uint64_t> worker_slices, caller_slices;
  std::atomic<bool> worker_seen{false};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  run(team, 64, [&](std::uint64_t) {
    const bool on_caller = std::this_thread::get_id() == caller;
    if (!on_caller) worker_seen = true;
    // Until a worker has taken a piece, the caller's pieces wait for one (at most 2 s).
    while (on_caller && !worker_seen && std::chrono::steady_clock::now() < give_up) {
    }
    std::lock_guard<std::mutex> held(seen_mutex);
    (on_caller ? caller_slices : worker_slices).insert(own_slice());
  });
  EXPECT_EQ(worker_slices, std::set<std::uint64_t>{100000});
  EXPECT_EQ(caller_slices, std::set<std::uint64_t>{100000});
  EXPECT_EQ(own_slice(), before);
}

}  // namespace
