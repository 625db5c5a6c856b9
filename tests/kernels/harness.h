// Runs kernels of the kernel library straight on host memory: each buffer argument is a host
// vector, each scalar its bit pattern. Blocks run in a chosen order on one thread, so tests can
// show that results do not depend on block order.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <variant>
#include <vector>

#include "common.h"
#include "kernels.h"
#include "nembra_kernels/abi.h"

namespace kt {

using nembra_kernels::BufView;
using nembra_kernels::Launch;

struct Bytes {
  std::vector<std::uint8_t> data;
  template <class T>
  static Bytes of(const std::vector<T>& v) {
    Bytes b;
    b.data.resize(v.size() * sizeof(T));
    if (!v.empty()) std::memcpy(b.data.data(), v.data(), b.data.size());
    return b;
  }
  template <class T>
  static Bytes zeros(std::size_t n) {
    Bytes b;
    b.data.assign(n * sizeof(T), 0);
    return b;
  }
  template <class T>
  std::vector<T> as() const {
    std::vector<T> v(data.size() / sizeof(T));
    if (!v.empty()) std::memcpy(v.data(), data.data(), v.size() * sizeof(T));
    return v;
  }
};

inline std::uint64_t f32_bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// One kernel argument: a 32-bit scalar (bit pattern) or a buffer.
struct Arg {
  std::uint64_t raw = 0;
  Bytes* buf = nullptr;
  static Arg u32(std::uint32_t v) { return Arg{v, nullptr}; }
  static Arg f32(float v) { return Arg{f32_bits(v), nullptr}; }
  static Arg of(Bytes& b) { return Arg{0, &b}; }
};

struct Result {
  bool fault = false;
};

// Runs `name` with grid x 1 x 1 blocks of `block` threads. order_seed 0 runs blocks in order,
// anything else in a shuffled order.
inline Result run(const char* name, std::uint32_t grid, std::uint32_t block, std::vector<Arg> args,
                  nembra_kernels::ModuleState* module = nullptr, std::uint32_t order_seed = 0) {
  const nembra_kernels::KernelDesc* k = nembra_kernels::find_kernel(name);
  if (k == nullptr || k->num_params != args.size()) std::abort();
  std::vector<std::uint64_t> raw(args.size());
  std::vector<BufView> bufs(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    if ((k->params[i] == nembra_kernels::Param::Buf) != (args[i].buf != nullptr)) std::abort();
    if (args[i].buf != nullptr) {
      bufs[i] = BufView{args[i].buf->data.data(), 0x1000 + i, args[i].buf->data.size()};
      raw[i] = bufs[i].dev;
    } else {
      raw[i] = args[i].raw;
    }
  }
  std::atomic<std::uint32_t> fault{0};
  nembra_kernels::ModuleState fallback{};
  fallback.fuel_budget = nembra_kernels::kDefaultGpuFuelBudget;
  Launch l{{grid, 1, 1}, {block, 1, 1}, 0, static_cast<std::uint32_t>(args.size()), raw.data(), bufs.data(),
           &fault, module != nullptr ? module : &fallback, {}};
  std::vector<std::uint32_t> order(grid);
  std::iota(order.begin(), order.end(), 0u);
  if (order_seed != 0) std::shuffle(order.begin(), order.end(), std::mt19937(order_seed));
  for (std::uint32_t b : order) k->run(l, b, 0, 0);
  return Result{fault.load() != 0};
}

}  // namespace kt
