// Kernels for the stand-in driver's own tests and benchmarks.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "nembra_kernels/abi.h"

namespace {

namespace nk = nembra_kernels;
using nk::Param;

std::uint64_t block_index(const nk::Launch& l, std::uint32_t bx, std::uint32_t by, std::uint32_t bz) {
  return bx + std::uint64_t(l.grid.x) * (by + std::uint64_t(l.grid.y) * bz);
}

// fill(out: u32[], value: u32, n: u64): out[i] = value for every global thread i < n.
void fill(const nk::Launch& l, std::uint32_t bx, std::uint32_t by, std::uint32_t bz) {
  auto out = l.buf<std::uint32_t>(0);
  std::uint32_t value = l.u32(1);
  std::uint64_t n = l.u64(2);
  std::uint64_t tpb = l.threads_per_block();
  std::uint64_t first = block_index(l, bx, by, bz) * tpb;
  for (std::uint64_t t = 0; t < tpb; ++t) {
    std::uint64_t i = first + t;
    if (i < n) out.store(i, value);
  }
}

void noop(const nk::Launch&, std::uint32_t, std::uint32_t, std::uint32_t) {}

// arg_echo(out: u64[], a: u32, b: f32, c: u64, d: f64, probe: buffer): one block writes what it
// received: the four scalars' raw bits, the probe's address and reach, the shape.
void arg_echo(const nk::Launch& l, std::uint32_t bx, std::uint32_t by, std::uint32_t bz) {
  if (block_index(l, bx, by, bz) != 0) return;
  auto out = l.buf<std::uint64_t>(0);
  std::uint64_t v[] = {l.raw[1], l.raw[2], l.raw[3], l.raw[4], l.bufs[5].dev, l.bufs[5].bytes,
                       l.grid.x, l.grid.y, l.grid.z, l.block.x, l.block.y, l.block.z, l.shared_bytes};
  for (std::uint64_t i = 0; i < sizeof(v) / sizeof(v[0]); ++i) out.store(i, v[i]);
}

// oob(out: u32[], index: u64): stores 1 at out[index] (out of range when index >= length).
void oob(const nk::Launch& l, std::uint32_t, std::uint32_t, std::uint32_t) {
  l.buf<std::uint32_t>(0).store(l.u64(1), 1);
}

// finalize_kernel(charged: u64[1], total: u64[1], status: u64[1]): charges one unit for the run
// plus the fuel in `charged` (drained to 0) against the module's budget, writes the running total
// into `total` and sets `status` to 1 once the total exceeds the budget.
void finalize(const nk::Launch& l, std::uint32_t, std::uint32_t, std::uint32_t) {
  auto charged = l.buf<std::uint64_t>(0);
  auto total_cell = l.buf<std::uint64_t>(1);
  auto status = l.buf<std::uint64_t>(2);
  std::uint64_t add = 1 + charged.load(0);
  charged.store(0, 0);
  std::uint64_t total = l.module->fuel_spent.fetch_add(add) + add;
  total_cell.store(0, total);
  if (total > l.module->fuel_budget) status.store(0, 1);
}

// which_thread(out: u64[]): each block spends about 20 microseconds, then stores the id of the CPU
// thread that ran it at out[block] (for checking that blocks run in parallel; not deterministic).
void which_thread(const nk::Launch& l, std::uint32_t bx, std::uint32_t by, std::uint32_t bz) {
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
  while (std::chrono::steady_clock::now() < until) {
  }
  l.buf<std::uint64_t>(0).store(block_index(l, bx, by, bz), static_cast<std::uint64_t>(gettid()));
}

// task_threads(out: u64[], n: u64): block 0 alone spreads n pieces through the launch's task
// runner; each spends about 20 microseconds, then spreads two nested pieces that store the id of
// the CPU thread that ran them at out[2i] and out[2i + 1] (not deterministic, like which_thread).
// Until a second thread has run a piece, each piece also waits for one (for at most a second from
// the launch), so that on a loaded or emulated machine the first worker cannot finish every piece
// before the others have started; with one thread the first piece waits the second out.
void task_threads(const nk::Launch& l, std::uint32_t bx, std::uint32_t by, std::uint32_t bz) {
  if (block_index(l, bx, by, bz) != 0) return;
  auto out = l.buf<std::uint64_t>(0);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::atomic<std::uint64_t> first{0};  // the thread that ran the first piece
  std::atomic<bool> second_seen{false};
  l.tasks.for_each(l.u64(1), [&](std::uint64_t i) {
    std::uint64_t tid = static_cast<std::uint64_t>(gettid());
    std::uint64_t seen = 0;
    if (!first.compare_exchange_strong(seen, tid, std::memory_order_relaxed) && seen != tid)
      second_seen.store(true, std::memory_order_relaxed);
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until ||
           (!second_seen.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < give_up)) {
    }
    l.tasks.for_each(2, [&](std::uint64_t j) { out.store(2 * i + j, static_cast<std::uint64_t>(gettid())); });
  });
}

constexpr Param kFill[] = {Param::Buf, Param::U32, Param::U64};
constexpr Param kEcho[] = {Param::Buf, Param::U32, Param::F32, Param::U64, Param::F64, Param::Buf};
constexpr Param kOob[] = {Param::Buf, Param::U64};
constexpr Param kFinalize[] = {Param::Buf, Param::Buf, Param::Buf};
constexpr Param kWhichThread[] = {Param::Buf};
constexpr Param kTaskThreads[] = {Param::Buf, Param::U64};

constexpr nk::KernelDesc kKernels[] = {
    {"fill", kFill, 3, &fill},
    {"noop", nullptr, 0, &noop},
    {"arg_echo", kEcho, 6, &arg_echo},
    {"oob", kOob, 2, &oob},
    {"finalize_kernel", kFinalize, 3, &finalize},
    {"which_thread", kWhichThread, 1, &which_thread},
    {"task_threads", kTaskThreads, 2, &task_threads},
};

constexpr nk::KernelTable kTable{nk::kAbiVersion, sizeof(kKernels) / sizeof(kKernels[0]), kKernels};

}  // namespace

extern "C" __attribute__((visibility("default"))) const nk::KernelTable* nembra_kernels_table(void) { return &kTable; }
