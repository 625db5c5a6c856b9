// The threads that run a block's own pieces of work (nk::Tasks): a fixed team of workers beside
// the calling thread. Internal to the driver.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace cpu_driver {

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

 private:
  struct Job;
  void work();
  std::shared_ptr<Job> take_job(std::uint64_t after);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<Job>> jobs_;  // runs with pieces not yet taken, newest last
  std::atomic<std::uint64_t> posted_{0};    // runs ever posted
  int sleeping_ = 0;                        // workers waiting on wake_
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace cpu_driver
