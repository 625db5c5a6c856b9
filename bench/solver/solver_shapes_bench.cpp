// The whole solve's time per pin on the skewed shapes of real files, for growing N: one hyperedge
// of N pins, one node in N hyperedges, one hyperedge repeated N times, a few hyperedges holding
// most pins, and nodes in no hyperedge beside hyperedges of one pin; each laid over a ring of
// N nodes joined by two-pin hyperedges (the ring alone is the first row). Work linear in the pins
// keeps the time per pin flat as N doubles; work quadratic in a hyperedge's size or a node's
// degree doubles it. Every partition is judged.
//
// Usage: solver_shapes_bench [quick] [max N] [shape NAME]...
//   default: N = 12,500 to 200,000;  quick: N = 12,500 to 50,000;  max: N up to the given count;
//   shape: only the shapes named (as the first column prints them)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "solver_bench_common.h"

namespace {

using namespace solver_bench;  // NOLINT

struct Builder {
  nembra_host::HgrHypergraph hg;
  explicit Builder(std::uint32_t nodes) {
    hg.num_nodes = nodes;
    hg.hyperedge_offsets.push_back(0);
  }
  void add(const std::vector<std::uint32_t>& pins) {
    hg.hyperedge_nodes.insert(hg.hyperedge_nodes.end(), pins.begin(), pins.end());
    hg.hyperedge_offsets.push_back(static_cast<std::uint32_t>(hg.hyperedge_nodes.size()));
    ++hg.num_hyperedges;
  }
  // Two-pin hyperedges joining the first n nodes in a ring.
  void ring(std::uint32_t n) {
    for (std::uint32_t v = 0; v < n; ++v) add({v, (v + 1) % n});
  }
};

// count distinct nodes below n picked by a fixed pseudo-random walk from start (n odd or the
// stride below keeps them distinct: 40503 is prime).
std::vector<std::uint32_t> spread(std::uint32_t n, std::uint32_t count, std::uint32_t start) {
  std::vector<std::uint32_t> pins;
  std::vector<char> taken(n, 0);
  std::uint64_t v = start % n;
  while (pins.size() < count) {
    if (!taken[v]) {
      taken[v] = 1;
      pins.push_back(static_cast<std::uint32_t>(v));
    }
    v = (v + 40503) % n;
    if (taken[v] && pins.size() < count) v = (v + 1) % n;
  }
  return pins;
}

nembra_host::HgrHypergraph shape(const std::string& name, std::uint32_t n) {
  if (name == "isolated+single") {
    // Half the nodes in no hyperedge; every ring node also in a hyperedge of its own.
    Builder b(2 * n);
    b.ring(n);
    for (std::uint32_t v = 0; v < n; ++v) b.add({v});
    return b.hg;
  }
  Builder b(n);
  b.ring(n);
  if (name == "one edge of N") {
    b.add(spread(n, n, 0));
  } else if (name == "one node of degree N") {
    for (std::uint32_t v = 1; v < n; ++v) b.add({0, v});
  } else if (name == "N repeats") {
    const std::vector<std::uint32_t> e = spread(n, 8, 7);
    for (std::uint32_t i = 0; i < n; ++i) b.add(e);
  } else if (name == "4 edges of N/2") {
    for (std::uint32_t i = 0; i < 4; ++i) b.add(spread(n, n / 2, 1 + i * (n / 4)));
  }
  return b.hg;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t max_n = 200000;
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "quick") {
      max_n = 50000;
    } else if (a == "max" && i + 1 < argc) {
      max_n = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    } else if (a == "shape" && i + 1 < argc) {
      only.push_back(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: solver_shapes_bench [quick] [max N] [shape NAME]...\n");
      return 1;
    }
  }
  Bench b;
  if (!b.open()) return 1;
  const char* shapes[] = {"ring", "one edge of N", "one node of degree N", "N repeats", "4 edges of N/2",
                          "isolated+single"};
  std::printf("%-22s %-8s %-8s %-8s %-9s %-9s %-10s %-9s %s\n", "shape", "N", "nodes", "pins", "metric", "valid",
              "solve_ms", "ns/pin", "vs N/2");
  int failures = 0;
  for (const char* name : shapes) {
    if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()) continue;
    double last_per_pin = 0;
    for (std::uint32_t n = 12500; n <= max_n; n *= 2) {
      const nembra_host::HgrHypergraph hg = shape(name, n);
      Challenge inst = from_hypergraph(b, hg);
      const Run run = solve(b, inst);
      const std::int64_t m = run.ok ? metric(b, inst, run.partition) : -1;
      failures += m < 0;
      const double per_pin = run.ms * 1e6 / double(hg.hyperedge_nodes.size());
      char growth[16] = "-";
      if (last_per_pin > 0) std::snprintf(growth, sizeof growth, "%.2fx", per_pin / last_per_pin);
      std::printf("%-22s %-8u %-8u %-8zu %-9lld %-9s %-10.1f %-9.1f %s\n", name, n, hg.num_nodes,
                  hg.hyperedge_nodes.size(), static_cast<long long>(m), m >= 0 ? "yes" : "NO", run.ms, per_pin, growth);
      std::fflush(stdout);
      last_per_pin = per_pin;
    }
  }
  return failures == 0 ? 0 : 2;
}
