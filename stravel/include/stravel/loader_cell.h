// The one-time cell that holds a vendor library's table (no dependencies, so the stand-in driver
// can include the driver's declarations too).
#pragma once
#include <atomic>
#include <cstdint>

namespace stravel::loader {

// One-time cell state word: 0 not started, 1 an earlier attempt faulted, 2 running, 3 complete;
// kWaiters is added while other threads wait for a running attempt.
inline constexpr std::uint32_t kIncomplete = 0;
inline constexpr std::uint32_t kFaulted = 1;
inline constexpr std::uint32_t kRunning = 2;
inline constexpr std::uint32_t kComplete = 3;
inline constexpr std::uint32_t kWaiters = 4;

// A library's process-wide table with its one-time state word; every cell starts zeroed.
template <class L>
struct Cell {
  L lib;
  std::atomic<std::uint32_t> state;
};

// The complete table of a cell, filled first by `init` when needed.
template <class L>
inline const L& complete(Cell<L>& cell, void (*init)()) {
  if (cell.state.load(std::memory_order_acquire) != kComplete) [[unlikely]] init();
  return cell.lib;
}

}  // namespace stravel::loader
