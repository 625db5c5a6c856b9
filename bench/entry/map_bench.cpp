// Parses one JSON object of 800,000 keys (about 10 MB) given in ascending, descending and random
// key order into the hyperparameter map, with the library's metered parse, and prints the time and
// fuel of each and the ratio of the slowest to the fastest. `entry_map_bench [keys] [reps]`.
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nembra_entry/hyperparameters.h"
#include "support/metering.h"

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string object_text(const std::vector<std::uint32_t>& keys) {
  std::string t = "{";
  char b[32];
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::snprintf(b, sizeof b, "%s\"k%07u\":%u", i == 0 ? "" : ",", keys[i], keys[i] % 1000);
    t += b;
  }
  return t + "}";
}

struct Figure {
  double seconds;          // parse and release
  double release_seconds;  // of which the release
  std::int64_t fuel;
};

Figure parse_once(const std::string& text, std::size_t expect) {
  __commit_tls();  // what the caller has pending is not the parse's
  const std::int64_t fuel = __fuel_remaining;
  const double t0 = now();
  double t1;
  {
    nembra_entry::json::Reader reader(text);
    nembra_entry::json::Map map;
    if (!nembra_entry::parse_hyperparameters(reader, map) || map.size() != expect) {
      std::fprintf(stderr, "entry_map_bench: the parse failed\n");
      std::exit(1);
    }
    nembra_entry::json::release_scratch(reader.scratch());
    t1 = now();
  }
  __commit_tls();
  const double t2 = now();
  return Figure{t2 - t0, t2 - t1, fuel - __fuel_remaining};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 800000;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
  __fuel_remaining = std::int64_t{1} << 62;
  std::vector<std::uint32_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = static_cast<std::uint32_t>(i);
  struct Order {
    const char* name;
    std::string text;
    double best = 1e300;
    double release = 0;
    std::int64_t fuel = 0;
  } orders[3] = {{"ascending", object_text(keys)}, {"descending", {}}, {"random", {}}};
  std::reverse(keys.begin(), keys.end());
  orders[1].text = object_text(keys);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (std::size_t i = n; i > 1; --i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::swap(keys[i - 1], keys[x % i]);
  }
  orders[2].text = object_text(keys);
  std::printf("map of %zu keys, %.1f MB of text, best of %d\n", n, orders[0].text.size() / 1e6, reps);
  // Interleaved repetitions, so that a change in the machine's load reaches every order alike.
  for (int r = 0; r < reps; ++r)
    for (Order& o : orders) {
      const Figure f = parse_once(o.text, n);
      if (f.seconds < o.best) o.best = f.seconds, o.release = f.release_seconds;
      o.fuel = f.fuel;
    }
  double lo = 1e300, hi = 0;
  for (const Order& o : orders) {
    std::printf("  %-10s %9.3f s (release %.3f s)  fuel %lld\n", o.name, o.best, o.release,
                static_cast<long long>(o.fuel));
    lo = std::min(lo, o.best);
    hi = std::max(hi, o.best);
  }
  std::printf("  slowest / fastest: %.2f (target: within 2)\n", hi / lo);
  return 0;
}
