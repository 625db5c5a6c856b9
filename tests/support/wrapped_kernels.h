// For test kernel libraries: the kernel library's own table with one kernel's block function
// replaced. The replacement reaches the original through `real`.
#pragma once
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nembra_kernels/abi.h"

namespace nembra_test {

struct WrappedTable {
  std::vector<nembra_kernels::KernelDesc> kernels;
  nembra_kernels::KernelTable table;
};

// Loads the kernel library at `path` and copies its table, with kernel `name` running `replacement`
// instead; `*real` is set to the original descriptor. Aborts when the library does not load.
inline WrappedTable wrap_kernel(const char* path, const char* name, nembra_kernels::BlockFn replacement,
                                const nembra_kernels::KernelDesc** real) {
  WrappedTable out;
  // The real table comes from the kernel library itself (the wrapper exports the same name).
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) std::abort();
  using TableFn = const nembra_kernels::KernelTable* (*)();
  const nembra_kernels::KernelTable* t = reinterpret_cast<TableFn>(dlsym(lib, "nembra_kernels_table"))();
  for (std::uint32_t i = 0; i < t->count; ++i) {
    nembra_kernels::KernelDesc d = t->kernels[i];
    if (std::strcmp(d.name, name) == 0) {
      *real = &t->kernels[i];
      d.run = replacement;
    }
    out.kernels.push_back(d);
  }
  out.table = {t->abi_version, static_cast<std::uint32_t>(out.kernels.size()), out.kernels.data()};
  return out;
}

}  // namespace nembra_test
