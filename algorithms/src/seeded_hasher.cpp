// The keyed hasher's state from a 32-byte seed: the seed's four big-endian words, each masked by its
// fixed key word.
#include "nembra_algorithms/seeded_hasher.h"

namespace nembra_algorithms {
namespace {
// Words five to eight of the hexadecimal fraction of pi.
constexpr std::uint64_t kKeyMasks[4] = {0x452821E638D01377ull, 0xBE5466CF34E90C6Cull, 0xC0AC29B7C97C50DDull,
                                        0x3F84D5B5B5470917ull};
}  // namespace

HashState seeded_hasher(const std::uint8_t (&seed)[32]) {
  std::uint64_t keys[4];
  for (int i = 0; i < 4; ++i) {
    std::uint64_t word = 0;
    for (int b = 0; b < 8; ++b) word = (word << 8) | seed[8 * i + b];
    keys[i] = word ^ kKeyMasks[i];
  }
  return HashState{keys[0], keys[1], keys[2], keys[3]};
}

}  // namespace nembra_algorithms
