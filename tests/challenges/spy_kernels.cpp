// A kernel library for tests: the kernel library's table, with calc_connectivity_metric wrapped so
// that the partition of its last launch can be read back by the test (the buffer is freed by the
// time generation returns).
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "nembra_kernels/abi.h"
#include "wrapped_kernels.h"

namespace {

std::mutex g_lock;
std::vector<std::uint32_t> g_partition;
const nembra_kernels::KernelDesc* g_real_metric = nullptr;

void spy_metric(const nembra_kernels::Launch& l, std::uint32_t bx, std::uint32_t by, std::uint32_t bz) {
  if (bx == 0) {
    const nembra_kernels::BufView& b = l.bufs[3];
    std::lock_guard<std::mutex> guard(g_lock);
    g_partition.assign(b.bytes / 4, 0);
    if (b.bytes >= 4) std::memcpy(g_partition.data(), b.host, g_partition.size() * 4);
  }
  g_real_metric->run(l, bx, by, bz);
}

const nembra_test::WrappedTable& table() {
  static const nembra_test::WrappedTable t = 
      nembra_test::wrap_kernel(NEMBRA_KERNELS_LIB, "calc_connectivity_metric", spy_metric, &g_real_metric);
  return t;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const nembra_kernels::KernelTable* nembra_kernels_table(void) {
  return &table().table;
}

// The partition the last metric launch was given (its whole buffer), copied into out (up to cap
// entries); returns the entry count.
extern "C" __attribute__((visibility("default"))) std::size_t spy_last_partition(std::uint32_t* out, std::size_t cap) {
  std::lock_guard<std::mutex> guard(g_lock);
  const std::size_t n = g_partition.size() < cap ? g_partition.size() : cap;
  if (n != 0) std::memcpy(out, g_partition.data(), n * 4);
  return g_partition.size();
}
