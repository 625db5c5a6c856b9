// A kernel library for tests: the kernel library's table with compute_refinement_moves wrapped so
// that every positive gain it writes is raised by 2^24, keeping the order of the gains. Rounds
// with a move worth making then order their proposals on the host.
#include <cstdint>

#include "nembra_kernels/abi.h"
#include "wrapped_kernels.h"

namespace {

const nembra_kernels::KernelDesc* g_real_moves = nullptr;

// The nodes a block covers: the kernel library's grid-stride order (thread t of block b takes
// b x block + t, then strides by the whole grid).
void shifted_moves(const nembra_kernels::Launch& l, std::uint32_t bx, std::uint32_t by, std::uint32_t bz) {
  g_real_moves->run(l, bx, by, bz);
  const std::uint64_t n = l.u32(0);
  nembra_kernels::Span<std::int32_t> gains = l.buf<std::int32_t>(10);
  const std::uint64_t per_block = l.threads_per_block();
  const std::uint64_t total = per_block * l.num_blocks();
  for (std::uint64_t t = 0; t < per_block; ++t) {
    for (std::uint64_t i = std::uint64_t(bx) * per_block + t; i < n; i += total) {
      const std::int32_t g = gains.load(i);
      if (g >= 1) gains.store(i, g + (1 << 24));
    }
  }
}

const nembra_test::WrappedTable& table() {
  static const nembra_test::WrappedTable t = 
      nembra_test::wrap_kernel(NEMBRA_KERNELS_LIB, "compute_refinement_moves", shifted_moves, &g_real_moves);
  return t;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const nembra_kernels::KernelTable* nembra_kernels_table(void) {
  return &table().table;
}
