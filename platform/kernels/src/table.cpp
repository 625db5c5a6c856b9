// The exported kernel table: every kernel group of the library, joined once at first use.
#include <cstring>
#include <mutex>

#include "kernels.h"

namespace nembra_kernels {
namespace {

// Caps the joined array: with 60 entries copied, a group of 10 adds only its first 4.
constexpr std::uint32_t kMaxKernels = 64;

struct Joined {
  KernelDesc kernels[kMaxKernels];
  KernelTable table;
};

// The function-local static makes concurrent first callers wait for one build.
const Joined& joined() {
  static const Joined j = [] {
    Joined out{};
    std::uint32_t count = 0;
    // Group order fixes each kernel's index in the table.
    for (KernelList group : {generation_kernels(), judge_kernels(), metering_kernels(), solver_kernels()}) {
      for (std::uint32_t i = 0; i < group.count && count < kMaxKernels; ++i) out.kernels[count++] = group.kernels[i];
    }
    out.table = KernelTable{kAbiVersion, count, out.kernels};
    return out;
  }();
  return j;
}

}  // namespace

// Scans linearly by exact, case-sensitive name, so the earliest duplicate wins; `name` must not be
// null, and no match gives null.
const KernelDesc* find_kernel(const char* name) {
  const KernelTable& t = joined().table;
  for (std::uint32_t i = 0; i < t.count; ++i)
    if (std::strcmp(t.kernels[i].name, name) == 0) return &t.kernels[i];
  return nullptr;
}

}  // namespace nembra_kernels

// C linkage keeps the symbol unmangled for lookup by name.
extern "C" __attribute__((visibility("default"))) const nembra_kernels::KernelTable* nembra_kernels_table(void) {
  return &nembra_kernels::joined().table;
}
