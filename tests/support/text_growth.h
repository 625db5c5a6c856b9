// The heap block of a support::Text built by the formatting routines: the first piece sets the
// capacity (at least 8 bytes) and each append that does not fit doubles it. Texts built from a
// first piece and then pieces smaller than the capacity so far end at the first piece's size
// doubled until the whole length fits; tests use it to name the exact bytes a release gives back.
#pragma once
#include <cstddef>

namespace nembra_test {

inline std::size_t grown_text_capacity(std::size_t first_piece, std::size_t length) {
  std::size_t cap = first_piece < 8 ? 8 : first_piece;
  while (cap < length) cap *= 2;
  return cap;
}

}  // namespace nembra_test
