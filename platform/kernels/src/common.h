// Helpers shared by the kernels of this library: thread iteration, counter-based random numbers
// derived from the instance seed, and the conventions between the generation kernels.
#pragma once
#include <cmath>
#include <cstdint>

#include "nembra_kernels/abi.h"

namespace nembra_kernels {

// A generation node that belongs to no hyperedge has no part until the shuffle drops it.
inline constexpr std::uint32_t kNoPart = 0xFFFFFFFFu;

// Calls body(i) for every index i below count that the launch's threads cover in a grid-stride
// loop, for the threads of block bx. Thread t of block b starts at b * block + t and steps by the
// total thread count, so every index is visited exactly once whatever the grid.
template <class Body>
inline void for_each_thread_index(const Launch& l, std::uint32_t bx, std::uint64_t count, Body&& body) {
  const std::uint64_t per_block = l.threads_per_block();
  const std::uint64_t total = per_block * l.num_blocks();
  if (total == 0) return;
  for (std::uint64_t t = 0; t < per_block; ++t) {
    for (std::uint64_t i = std::uint64_t(bx) * per_block + t; i < count; i += total) body(i);
  }
}

inline std::uint64_t mix64(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The 32-byte seed as four words, folded into one 64-bit key.
inline std::uint64_t seed_key(const Span<std::uint64_t>& seed) {
  std::uint64_t k = 0x6a09e667f3bcc908ull;
  for (std::uint64_t i = 0; i < 4; ++i) k = mix64(k ^ seed.load(i));
  return k;
}

// Independent random streams: one per (seed, purpose, index).
enum Purpose : std::uint64_t {
  kPurposeNodeWeight = 1,
  kPurposeHyperedgeSize = 2,
  kPurposeHyperedgeMembers = 3,
  kPurposeShuffle = 4,
  kPurposeMemberOrder = 5,
};

class Rng {
 public:
  Rng(std::uint64_t key, std::uint64_t purpose, std::uint64_t index)
      : s_(mix64(key ^ mix64(purpose * 0xd1b54a32d192ed03ull ^ mix64(index)))) {}
  std::uint64_t next() {
    s_ += 0x9e3779b97f4a7c15ull;
    return mix64(s_);
  }
  // Uniform in [0, 1) with 53 bits.
  double unit() { return double(next() >> 11) * 0x1.0p-53; }
  // Uniform in [0, bound) for bound > 0 (multiply-shift, bias below 2^-32 for 32-bit bounds).
  std::uint64_t below(std::uint64_t bound) {
    return std::uint64_t((static_cast<unsigned __int128>(next()) * bound) >> 64);
  }

 private:
  std::uint64_t s_;
};

// A draw of the power law p(x) ~ x^-g on [lo, hi], given exponent = 1 - g (the launch constant),
// by the inverse of its distribution function. u in [0, 1).
inline double power_law(double lo, double hi, double exponent, double u) {
  if (!(hi > lo)) return lo;
  if (exponent == 0.0) return lo * std::pow(hi / lo, u);
  const double a = std::pow(lo, exponent);
  const double b = std::pow(hi, exponent);
  return std::pow(a + u * (b - a), 1.0 / exponent);
}

}  // namespace nembra_kernels
