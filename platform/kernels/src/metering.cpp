// "finalize_kernel": the GPU side of the launch metering step. Each run charges one unit for the
// launch it follows plus the fuel the host hands it in cell 0 (which it drains to 0) against the
// module's budget; cell 1 receives the module's running total; cell 2 becomes 1 once the total
// exceeds the budget.
#include <cstdint>

#include "common.h"
#include "kernels.h"

namespace nembra_kernels {
namespace {

inline constexpr std::uint64_t kLaunchCharge = 1;

void finalize_kernel(const Launch& l, std::uint32_t bx, std::uint32_t by, std::uint32_t bz) {
  if (bx != 0 || by != 0 || bz != 0) return;
  const Span<std::uint64_t> given = l.buf<std::uint64_t>(0);
  const Span<std::uint64_t> total = l.buf<std::uint64_t>(1);
  const Span<std::uint64_t> spent_flag = l.buf<std::uint64_t>(2);
  const std::uint64_t fuel = given.load(0);
  given.store(0, 0);
  std::uint64_t charge = fuel + kLaunchCharge;
  if (charge < fuel) charge = ~0ull;
  std::uint64_t spent = charge;
  std::uint64_t budget = kDefaultGpuFuelBudget;
  if (l.module != nullptr) {
    budget = l.module->fuel_budget;
    std::uint64_t seen = l.module->fuel_spent.load(std::memory_order_relaxed);
    do {
      spent = seen + charge < seen ? ~0ull : seen + charge;
    } while (!l.module->fuel_spent.compare_exchange_weak(seen, spent, std::memory_order_relaxed));
  }
  total.store(0, spent);
  if (spent > budget) spent_flag.store(0, 1);
}

constexpr Param kCells[] = {Param::Buf, Param::Buf, Param::Buf};
constexpr KernelDesc kMetering[] = {{"finalize_kernel", kCells, 3, finalize_kernel}};

}  // namespace

KernelList metering_kernels() { return {kMetering, 1}; }

}  // namespace nembra_kernels
