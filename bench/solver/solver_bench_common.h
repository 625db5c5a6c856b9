// What the solver benchmarks share: the device, the kernel module and the solver's whole solve on
// the CPU stand-in driver (unmetered copy), the judge's metric of its partition, and instances
// generated or built from a hypergraph in memory (64 parts, the generator's part-size rule).
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cpu_driver/control.h"
#include "hgr_reader.h"
#include "nembra_abi/entry.h"
#include "nembra_algorithms/hypergraph/corvale_opt_v2.h"
#include "nembra_challenges/hypergraph.h"
#include "stravel/driver/safe/core.h"
#include "support/print.h"

namespace solver_bench {

using namespace stravel::driver::safe;  // NOLINT
using nembra_challenges::hypergraph::Challenge;
using nembra_challenges::hypergraph::Solution;
using nembra_challenges::hypergraph::Track;

struct Store {
  std::vector<std::vector<std::uint32_t>> partitions;
};
inline nembra_abi::ErrorReportBlock* keep(const void* ctx, const nembra_abi::SolutionRaw* s) {
  static_cast<Store*>(const_cast<void*>(ctx))->partitions.emplace_back(s->partition, s->partition + s->len);
  return nullptr;
}
inline const nembra_abi::SaveSolutionTable kTable{nullptr, sizeof(Store), alignof(Store), nullptr, nullptr, keep};

struct Bench {
  ContextRef ctx;
  StreamRef stream;
  ModuleRef module;
  alignas(8) unsigned char props[1032] = {};

  // Opens the device and the kernel module; false (with a line on stderr) when either fails.
  bool open() {
    auto c = CudaContext::create(0);
    if (!c.ok()) {
      std::fprintf(stderr, "no device: %u\n", c.error().code);
      return false;
    }
    ctx = c.take();
    stream = ctx->fuel_check_stream();
    auto m = ctx->load_module(Ptx::source("nembra-kernel-module\nlibrary=" NEMBRA_KERNELS_LIB "\n"));
    if (!m.ok()) {
      std::fprintf(stderr, "kernel module %s did not load\n", NEMBRA_KERNELS_LIB);
      return false;
    }
    module = m.take();
    const std::int32_t threads = 1024;  // maxThreadsPerBlock
    std::memcpy(props + 320, &threads, 4);
    return true;
  }
};

// The judge's connectivity metric of p, -1 when the judge refuses it (an invalid partition).
inline std::int64_t metric(Bench& b, Challenge& c, const std::vector<std::uint32_t>& p) {
  support::Vec<std::uint32_t> v;
  v.reserve_exact(p.size());
  for (std::uint32_t x : p) v.push(x);
  auto r = c.evaluate_connectivity_metric(Solution(std::move(v)), b.module.clone(), b.ctx->default_stream());
  return r.ok() ? static_cast<std::int64_t>(r.value()) : -1;
}

struct Run {
  bool ok = false;
  std::vector<std::uint32_t> partition;
  double ms = 0;
  long rounds = -1;
};

// One solve with the solver's own output captured in a file, from which the first phase's round
// count is read.
inline Run solve(Bench& b, Challenge& inst) {
  Run run;
  Store store;
  char path[] = "/tmp/solver_bench_XXXXXX";
  const int out_fd = mkstemp(path);
  std::fflush(stdout);
  const int saved_fd = dup(1);
  dup2(out_fd, 1);
  const auto t0 = std::chrono::steady_clock::now();
  nembra_abi::ErrorReportBlock* e = nembra_algorithms::hypergraph::corvale_opt_v2::solve_challenge(
      reinterpret_cast<const nembra_abi::ChallengeRaw*>(&inst), &store, &kTable, nullptr,
      reinterpret_cast<nembra_abi::ModuleBlock*>(b.module.clone().into_raw()),
      reinterpret_cast<nembra_abi::StreamBlock*>(b.stream.clone().into_raw()), b.props);
  run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  support::flush_stdout();
  dup2(saved_fd, 1);
  close(saved_fd);
  close(out_fd);
  std::ifstream captured(path);
  std::stringstream text;
  text << captured.rdbuf();
  unlink(path);
  const std::string s = text.str();
  const std::size_t at = s.find("refine1 (");
  if (at != std::string::npos) run.rounds = std::strtol(s.c_str() + at + 9, nullptr, 10);
  if (e != nullptr) e->table->release(e);
  run.ok = e == nullptr && store.partitions.size() == 2;
  if (run.ok) run.partition = std::move(store.partitions[1]);
  return run;
}

// The same instance with one CPU thread, then with all of them (all is the driver's default).
struct ThreadRuns {
  Run one, all;
  int threads = 0;
  bool same() const { return one.ok && all.ok && one.partition == all.partition; }
};
inline ThreadRuns solve_over_threads(Bench& b, Challenge& inst) {
  ThreadRuns r;
  nembra_cpu_driver_set_threads(1);
  r.one = solve(b, inst);
  nembra_cpu_driver_set_threads(0);
  r.threads = nembra_cpu_driver_threads();
  r.all = solve(b, inst);
  return r;
}

inline bool generated(Bench& b, std::uint32_t size, int seed_index, Challenge& out) {
  std::uint8_t seed[32] = {};
  seed[0] = static_cast<std::uint8_t>(seed_index);
  auto g = Challenge::generate_instance(seed, Track{size}, b.module.clone(), b.ctx->default_stream());
  if (!g.ok()) return false;
  out = g.take();
  return true;
}

// The instance of a hypergraph: 64 parts, the generator's part-size rule, no baseline.
inline Challenge from_hypergraph(Bench& b, const nembra_host::HgrHypergraph& hg) {
  const std::uint32_t m = hg.num_hyperedges, n = hg.num_nodes;
  std::vector<std::uint32_t> sizes(m), degrees(n, 0), node_offsets(std::uint64_t(n) + 1, 0);
  for (std::uint32_t e = 0; e < m; ++e) sizes[e] = hg.hyperedge_offsets[e + 1] - hg.hyperedge_offsets[e];
  for (std::uint32_t v : hg.hyperedge_nodes) ++degrees[v];
  for (std::uint32_t v = 0; v < n; ++v) node_offsets[v + 1] = node_offsets[v] + degrees[v];
  std::vector<std::uint32_t> node_hyperedges(hg.hyperedge_nodes.size());
  std::vector<std::uint32_t> fill(node_offsets.begin(), node_offsets.end() - 1);
  for (std::uint32_t e = 0; e < m; ++e)
    for (std::uint32_t i = hg.hyperedge_offsets[e]; i < hg.hyperedge_offsets[e + 1]; ++i)
      node_hyperedges[fill[hg.hyperedge_nodes[i]]++] = e;
  CudaStream& s = *b.stream;
  auto up = [&](const std::vector<std::uint32_t>& v) { return s.memcpy_stod(v.data(), v.size()).take(); };
  return Challenge{up(sizes),
                   up(hg.hyperedge_offsets),
                   up(hg.hyperedge_nodes),
                   up(degrees),
                   up(node_offsets),
                   up(node_hyperedges),
                   {},
                   m,
                   n,
                   64,
                   nembra_challenges::hypergraph::max_part_size(n, 64),
                   static_cast<std::uint32_t>(hg.hyperedge_nodes.size()),
                   0};
}

}  // namespace solver_bench
