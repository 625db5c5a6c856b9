// Instance generation and judging on the CPU stand-in driver, on all cores, for several sizes.
// For the smaller sizes it also prints the instance's shape, the baseline metric and the metric of
// the round-robin partition.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "nembra_challenges/hypergraph.h"
#include "stravel/driver/safe/core.h"

using namespace stravel::driver::safe;          // NOLINT
using namespace nembra_challenges::hypergraph;  // NOLINT

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// Ends with 1 when the context or the module cannot be had. A size whose generation fails only
// gets a line in the table, and the loop goes on.
int main(int argc, char** argv) {
  auto c = CudaContext::create(0);
  if (!c.ok()) {
    std::fprintf(stderr, "no device context (driver error %u); run with LD_LIBRARY_PATH=<build>/driver\n",
                 c.error().code);
    return 1;
  }
  ContextRef ctx = c.take();
  StreamRef stream = ctx->default_stream();
  const std::string image = "nembra-kernel-module\nlibrary=" NEMBRA_KERNELS_LIB "\n";
  auto m = ctx->load_module(Ptx::source(image));
  if (!m.ok()) {
    std::fprintf(stderr, "module load failed: %u\n", m.error().code);
    return 1;
  }
  ModuleRef module = m.take();
  std::uint32_t sizes[] = {10000, 100000, 200000, 1000000};
  std::size_t count = 4;
  // An argument takes the place of the first size and limits the run to that one. Text that is not
  // a number reads as 0.
  if (argc > 1) {
    sizes[0] = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
    count = 1;
  }
  std::printf("%-10s %10s %10s %12s %12s %10s %10s\n", "hyperedges", "nodes", "pins", "generate_ms", "judge_ms",
              "baseline", "round_robin");
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t n_edges = sizes[i];
    // The seed is the same for each size and each run, so timings of one size compare the same
    // seed and track.
    std::uint8_t seed[32] = {};
    seed[0] = 42;
    auto t0 = std::chrono::steady_clock::now();
    // Clones are handed over because the originals are needed again for judging and for the next
    // size.
    auto r = Challenge::generate_instance(seed, Track{n_edges}, module.clone(), stream.clone());
    const double gen_ms = ms_since(t0);
    if (!r.ok()) {
      std::printf("%-10u generation failed: %s\n", n_edges, std::string(r.error().to_text().view()).c_str());
      continue;
    }
    const Challenge& ch = r.value();
    support::Vec<std::uint32_t> rr;
    rr.reserve_exact(ch.num_nodes);
    // Node v goes to part v mod num_parts: with 4 parts, nodes 0 to 5 go to 0, 1, 2, 3, 0, 1.
    for (std::uint32_t v = 0; v < ch.num_nodes; ++v) rr.push(v % ch.num_parts);
    const Solution round_robin(std::move(rr));
    // The clock restarts here, so building the partition counts in neither figure.
    t0 = std::chrono::steady_clock::now();
    auto judged = ch.evaluate_connectivity_metric(round_robin, module.clone(), stream.clone());
    const double judge_ms = ms_since(t0);
    // The strings behind both c_str() calls are temporaries that live until the end of this full
    // expression, so printf can still read them.
    std::printf("%-10u %10u %10u %12.1f %12.1f %10u %10s\n", n_edges, ch.num_nodes, ch.num_pins, gen_ms, judge_ms,
                ch.baseline_connectivity_metric,
                judged.ok() ? std::to_string(judged.value()).c_str() : std::string(judged.error().to_text().view()).c_str());
  }
  return 0;
}
