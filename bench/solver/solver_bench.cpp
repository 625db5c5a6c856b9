// Solver quality and time: for fixed seeds at 10,000 and 100,000 hyperedges, the final
// connectivity metric relative to the instance's baseline, the round-robin metric for scale,
// validity and the solve time. Usage: solver_bench [seeds-per-size] [size ...]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nembra_abi/entry.h"
#include "nembra_algorithms/hypergraph/corvale_opt_v2.h"
#include "nembra_challenges/hypergraph.h"
#include "stravel/driver/safe/core.h"
#include "support/print.h"

namespace {

using namespace stravel::driver::safe;  // NOLINT
using nembra_challenges::hypergraph::Challenge;
using nembra_challenges::hypergraph::Solution;
using nembra_challenges::hypergraph::Track;

struct Store {
  std::vector<std::vector<std::uint32_t>> partitions;
};
nembra_abi::ErrorReportBlock* keep(const void* ctx, const nembra_abi::SolutionRaw* s) {
  static_cast<Store*>(const_cast<void*>(ctx))->partitions.emplace_back(s->partition, s->partition + s->len);
  return nullptr;
}
const nembra_abi::SaveSolutionTable kTable{nullptr, sizeof(Store), alignof(Store), nullptr, nullptr, keep};

std::int64_t metric(Challenge& c, ModuleRef& module, ContextRef& ctx, const std::vector<std::uint32_t>& p) {
  support::Vec<std::uint32_t> v;
  v.reserve_exact(p.size());
  for (std::uint32_t x : p) v.push(x);
  auto r = c.evaluate_connectivity_metric(Solution(std::move(v)), module.clone(), ctx->default_stream());
  return r.ok() ? static_cast<std::int64_t>(r.value()) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int seeds = argc > 1 ? std::atoi(argv[1]) : 3;
  std::vector<std::uint32_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10)));
  if (sizes.empty()) sizes = {10000, 100000};

  auto c = CudaContext::create(0);
  if (!c.ok()) {
    std::fprintf(stderr, "no device: %u\n", c.error().code);
    return 1;
  }
  ContextRef ctx = c.take();
  StreamRef stream = ctx->fuel_check_stream();
  auto m = ctx->load_module(Ptx::source("nembra-kernel-module\nlibrary=" NEMBRA_KERNELS_LIB "\n"));
  if (!m.ok()) return 1;
  ModuleRef module = m.take();
  alignas(8) unsigned char props[1032] = {};
  const std::int32_t threads = 1024;
  std::memcpy(props + 320, &threads, 4);

  std::printf("%-10s %-5s %-8s %-9s %-11s %-9s %-8s %-6s %s\n", "hyperedges", "seed", "nodes", "baseline", "round_robin",
              "metric", "ratio", "valid", "solve_ms");
  int failures = 0;
  for (std::uint32_t size : sizes) {
    double ratio_sum = 0, ms_sum = 0;
    int valid = 0;
    for (int seed_index = 1; seed_index <= seeds; ++seed_index) {
      std::uint8_t seed[32] = {};
      seed[0] = static_cast<std::uint8_t>(seed_index);
      auto g = Challenge::generate_instance(seed, Track{size}, module.clone(), ctx->default_stream());
      if (!g.ok()) {
        std::printf("%-10u %-5d generation failed\n", size, seed_index);
        ++failures;
        continue;
      }
      Challenge inst = g.take();
      Store store;
      const auto t0 = std::chrono::steady_clock::now();
      // The solver's own lines go to /dev/null; the table stays on standard output.
      std::fflush(stdout);
      const int saved_fd = dup(1);
      const int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      nembra_abi::ErrorReportBlock* e = nembra_algorithms::hypergraph::corvale_opt_v2::solve_challenge(
          reinterpret_cast<const nembra_abi::ChallengeRaw*>(&inst), &store, &kTable, nullptr,
          reinterpret_cast<nembra_abi::ModuleBlock*>(module.clone().into_raw()),
          reinterpret_cast<nembra_abi::StreamBlock*>(stream.clone().into_raw()), props);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      support::flush_stdout();
      dup2(saved_fd, 1);
      close(saved_fd);
      close(null_fd);
      if (e != nullptr || store.partitions.size() != 2) {
        std::printf("%-10u %-5d solve failed\n", size, seed_index);
        if (e != nullptr) e->table->release(e);
        ++failures;
        continue;
      }
      const std::int64_t rr = metric(inst, module, ctx, store.partitions[0]);
      const std::int64_t final_metric = metric(inst, module, ctx, store.partitions[1]);
      const bool ok = final_metric >= 0;
      const double ratio = ok ? static_cast<double>(final_metric) / inst.baseline_connectivity_metric : 0.0;
      std::printf("%-10u %-5d %-8u %-9u %-11lld %-9lld %-8.4f %-6s %.1f\n", size, seed_index, inst.num_nodes,
                  inst.baseline_connectivity_metric, static_cast<long long>(rr), static_cast<long long>(final_metric),
                  ratio, ok ? "yes" : "NO", ms);
      if (ok) {
        ++valid;
        ratio_sum += ratio;
      } else {
        ++failures;
      }
      ms_sum += ms;
    }
    std::printf("summary %u hyperedges: valid %d/%d, mean ratio to baseline %.4f, mean solve %.1f ms\n", size, valid,
                seeds, valid > 0 ? ratio_sum / valid : 0.0, seeds > 0 ? ms_sum / seeds : 0.0);
  }
  return failures == 0 ? 0 : 2;
}
