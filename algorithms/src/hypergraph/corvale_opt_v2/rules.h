// The solver's host-side rules, kept apart from the device work so they can be checked on their
// own: the two settings, the choice of ordering by the round's largest gain, the first phase's
// stall rule, the monotonic clock and the millisecond form of the profiling report.
#pragma once
#include <cstdint>

#include "nembra_entry/json.h"
#include "support/text.h"

namespace nembra_algorithms::hypergraph::corvale_opt_v2 {

using u128 = unsigned __int128;

// ---- settings ----

inline constexpr std::uint64_t kEdgeFlagCapDefault = 256;
inline constexpr std::uint64_t kEdgeFlagCapMin = 1;
inline constexpr std::uint64_t kEdgeFlagCapMax = 2048;
inline constexpr std::uint64_t kRefinementMin = 50;
inline constexpr std::uint64_t kRefinementMax = 5000;

// 400 below 20000 hyperedges, else 500.
inline std::uint64_t default_refinement(std::uint32_t num_hyperedges) {
  return (num_hyperedges >> 5) < 625 ? 400 : 500;
}

// A map entry as a count: an unsigned integer up to 2^63 - 1 is clamped into [lo, hi], a negative
// integer gives lo, anything else (absent, a float, a huge unsigned value, a non-number) the
// default.
inline std::uint64_t setting_value(const nembra_entry::json::Value* entry, std::uint64_t lo, std::uint64_t hi,
                                   std::uint64_t fallback) {
  using nembra_entry::json::Kind;
  if (entry == nullptr) return fallback;
  switch (entry->kind()) {
    case Kind::U64: {
      std::uint64_t v = entry->as_u64();
      if (v > static_cast<std::uint64_t>(INT64_MAX)) return fallback;
      return v < lo ? lo : (v > hi ? hi : v);
    }
    case Kind::I64:
      return lo;
    default:
      return fallback;
  }
}

inline const nembra_entry::json::Value* lookup(const nembra_entry::json::Map* map, std::string_view key) {
  return map == nullptr ? nullptr : map->get(key);
}

// ---- ordering path ----

// Host ordering (passes 0) for a largest gain of 0 or of 2^24 and more; otherwise the GPU radix
// ordering with as few 8-bit passes as the largest gain needs (one for every negative value).
struct OrderingChoice {
  bool host;
  std::uint32_t passes;
};
inline OrderingChoice choose_ordering(std::int32_t max_gain) {
  if (max_gain == 0) return {true, 0};
  if (max_gain <= 255) return {false, 1};
  if (max_gain <= 65535) return {false, 2};
  if (static_cast<std::uint32_t>(max_gain) >= (1u << 24)) return {true, 0};
  return {false, 3};
}

// ---- stall rule of the first phase ----

// Past `after_round`, a run of rounds that each move exactly one node ends the phase once it is
// longer than `limit`; any other round outside that window, or with another count, ends the run.
struct StallRule {
  std::uint64_t after_round;
  std::int32_t limit;
  std::int32_t count = 0;

  static StallRule for_instance(std::uint32_t num_hyperedges) {
    bool small = (num_hyperedges >> 5) < 625;
    return StallRule{small ? 90u : 70u, small ? 30 : 20};
  }
  // Called with a round's non-zero moved count; true when the phase ends by the stall.
  bool stalls(std::int32_t moved_count, std::uint64_t round_index) {
    if (moved_count == 1 && round_index > after_round) {
      count += 1;
      return count > limit;
    }
    count = 0;
    return false;
  }
};

// ---- time ----

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  // Whole microseconds, the fraction dropped.
  u128 micros() const { return static_cast<u128>(secs) * 1000000u + nanos / 1000u; }
};

struct Instant {
  std::uint64_t secs;
  std::uint32_t nanos;
  static Instant now();
  Duration elapsed() const;
};

// Milliseconds with exactly two decimals from a whole number of microseconds: the count made a
// double, divided by 1000.0, then rounded to two decimals half to even on its exact binary value.
void append_ms(support::Text& out, u128 micros);

}  // namespace nembra_algorithms::hypergraph::corvale_opt_v2
