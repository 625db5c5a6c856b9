// ChaCha with 12 rounds in its original layout: constants, 32-byte key, 64-bit block counter (low
// word first), 64-bit nonce. Drawn one 32-bit word at a time, blocks in counter order.
#pragma once
#include <cstdint>

namespace nembra_challenges {

class ChaCha12 {
 public:
  // key: 32 bytes read as eight little-endian words; nonce 0; counter 0.
  explicit ChaCha12(const std::uint8_t (&key)[32], std::uint64_t nonce = 0) {
    state_[0] = 0x61707865u;
    state_[1] = 0x3320646eu;
    state_[2] = 0x79622d32u;
    state_[3] = 0x6b206574u;
    for (int i = 0; i < 8; ++i)
      state_[4 + i] = std::uint32_t(key[4 * i]) | std::uint32_t(key[4 * i + 1]) << 8 |
                      std::uint32_t(key[4 * i + 2]) << 16 | std::uint32_t(key[4 * i + 3]) << 24;
    state_[12] = 0;
    state_[13] = 0;
    state_[14] = static_cast<std::uint32_t>(nonce);
    state_[15] = static_cast<std::uint32_t>(nonce >> 32);
  }

  std::uint32_t next_u32() {
    if (index_ == 16) refill();
    return block_[index_++];
  }

 private:
  static std::uint32_t rotl(std::uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }
  static void quarter(std::uint32_t* x, int a, int b, int c, int d) {
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
  }
  void refill() {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = state_[i];
    for (int r = 0; r < 6; ++r) {
      quarter(x, 0, 4, 8, 12);
      quarter(x, 1, 5, 9, 13);
      quarter(x, 2, 6, 10, 14);
      quarter(x, 3, 7, 11, 15);
      quarter(x, 0, 5, 10, 15);
      quarter(x, 1, 6, 11, 12);
      quarter(x, 2, 7, 8, 13);
      quarter(x, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) block_[i] = x[i] + state_[i];
    if (++state_[12] == 0) ++state_[13];
    index_ = 0;
  }

  std::uint32_t state_[16];
  std::uint32_t block_[16] = {};
  std::uint32_t index_ = 16;
};

}  // namespace nembra_challenges
