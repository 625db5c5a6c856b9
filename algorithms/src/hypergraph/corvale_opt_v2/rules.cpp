// The out-of-line parts of the solver's host-side rules: the monotonic clock and the profiling
// report's millisecond form (exact hundredths, rounded half to even).
#include "rules.h"

#include <time.h>

#include <cstring>

namespace nembra_algorithms::hypergraph::corvale_opt_v2 {

Instant Instant::now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Instant{static_cast<std::uint64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

Duration Instant::elapsed() const {
  Instant t = now();
  std::uint64_t secs = t.secs - this->secs;
  std::uint32_t nanos;
  if (t.nanos >= this->nanos) {
    nanos = t.nanos - this->nanos;
  } else {
    // Borrow a second: from 1 s 900000000 ns to 3 s 100000000 ns leaves 1 s and 200000000 ns.
    secs -= 1;
    nanos = t.nanos + 1000000000u - this->nanos;
  }
  return Duration{secs, nanos};
}

namespace {
void append_u128(support::Text& out, u128 v) {
  // The largest u128 has 39 digits.
  char digits[40];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  while (n > 0) out.append(digits[--n]);
}
}  // namespace

void append_ms(support::Text& out, u128 micros) {
  const double ms = static_cast<double>(micros) / 1000.0;
  std::uint64_t bits;
  std::memcpy(&bits, &ms, sizeof bits);
  const std::uint64_t biased = (bits >> 52) & 0x7ff;
  const std::uint64_t fraction = bits & ((1ull << 52) - 1);
  // ms = mantissa x 2^exponent exactly; hundredths = ms x 100 rounded half to even.
  const std::uint64_t mantissa = biased == 0 ? fraction : fraction | (1ull << 52);
  const int exponent = biased == 0 ? -1074 : static_cast<int>(biased) - 1075;
  const u128 scaled = static_cast<u128>(mantissa) * 100u;
  u128 hundredths;
  if (exponent >= 0) {
    hundredths = scaled << exponent;
  } else if (-exponent >= 127) {
    hundredths = 0;  // below half a hundredth
  } else {
    const int s = -exponent;
    hundredths = scaled >> s;
    const u128 rest = scaled - (hundredths << s);
    const u128 half = static_cast<u128>(1) << (s - 1);
    // A tie goes to the even neighbour: 125 us is exactly 0.125 ms, or 12.5 hundredths, and prints
    // 0.12, while 375 us gives 37.5 and prints 0.38.
    if (rest > half || (rest == half && (hundredths & 1) != 0)) hundredths += 1;
  }
  append_u128(out, hundredths / 100);
  out.append('.');
  const int cents = static_cast<int>(hundredths % 100);
  out.append(static_cast<char>('0' + cents / 10));
  out.append(static_cast<char>('0' + cents % 10));
}

}  // namespace nembra_algorithms::hypergraph::corvale_opt_v2
