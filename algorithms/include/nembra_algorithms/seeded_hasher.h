// The keyed hasher's state made from a 32-byte seed.
#pragma once
#include <cstdint>

namespace nembra_algorithms {

struct HashState {
  std::uint64_t k0, k1, k2, k3;
};
static_assert(sizeof(HashState) == 32);

// Key i is seed bytes 8i..8i+7 read big-endian, XORed with a fixed constant.
HashState seeded_hasher(const std::uint8_t (&seed)[32]);

}  // namespace nembra_algorithms
