// A kernel library for tests: the kernel library's table with compute_refinement_moves wrapped so
// that every positive gain it writes is raised by 2^24, keeping the order of the gains. Rounds
// with a move worth making then order their proposals on the host.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nembra_kernels/abi.h"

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

struct Table {
  std::vector<nembra_kernels::KernelDesc> kernels;
  nembra_kernels::KernelTable table;
};

const Table& table() {
  static const Table t = [] {
    Table out;
    void* lib = dlopen(NEMBRA_KERNELS_LIB, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) std::abort();
    using TableFn = const nembra_kernels::KernelTable* (*)();
    const nembra_kernels::KernelTable* real = reinterpret_cast<TableFn>(dlsym(lib, "nembra_kernels_table"))();
    for (std::uint32_t i = 0; i < real->count; ++i) {
      nembra_kernels::KernelDesc d = real->kernels[i];
      if (std::strcmp(d.name, "compute_refinement_moves") == 0) {
        g_real_moves = &real->kernels[i];
        d.run = shifted_moves;
      }
      out.kernels.push_back(d);
    }
    out.table = {real->abi_version, static_cast<std::uint32_t>(out.kernels.size()), out.kernels.data()};
    return out;
  }();
  return t;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const nembra_kernels::KernelTable* nembra_kernels_table(void) {
  return &table().table;
}
