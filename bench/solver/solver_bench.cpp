// Solver quality and time: per instance the final connectivity metric, its ratio to the
// generator's baseline, validity, the solve time and the first phase's rounds; then one generated
// instance and the real hypergraph solved with one CPU thread and with all, which must give the
// same partition.
//
// Usage: solver_bench [quick] [size N S]... [hgr FILE]
//   default: seeds 0-9 at 10,000 and 100,000 hyperedges, seed 0 at 1,000,000, and ibm01.hgr
//   quick:   seeds 0-2 at 10,000 hyperedges and ibm01.hgr
//   size:    seeds 0 to S-1 at N hyperedges in place of the default sizes (repeatable)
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

namespace {

using namespace stravel::driver::safe;  // NOLINT
using nembra_challenges::hypergraph::Challenge;
using nembra_challenges::hypergraph::Solution;
using nembra_challenges::hypergraph::Track;

// Receives a copy of each partition the solver saves, in the order of the saves.
struct Store {
  std::vector<std::vector<std::uint32_t>> partitions;
};
// Casting away const is valid because solve passes the address of a non-const Store. The data is
// copied, so the partition outlives the callback's argument; null reports success.
nembra_abi::ErrorReportBlock* keep(const void* ctx, const nembra_abi::SolutionRaw* s) {
  static_cast<Store*>(const_cast<void*>(ctx))->partitions.emplace_back(s->partition, s->partition + s->len);
  return nullptr;
}
const nembra_abi::SaveSolutionTable kTable{nullptr, sizeof(Store), alignof(Store), nullptr, nullptr, keep};

// Members are destroyed in reverse order, so the module and stream handles go before the context
// handle they were obtained through.
struct Bench {
  ContextRef ctx;
  StreamRef stream;
  ModuleRef module;
  alignas(8) unsigned char props[1032] = {};
};

// Copies p, because the Solution takes ownership of its vector while the caller keeps the
// partition. An evaluation error becomes -1, which measure reports as an invalid partition.
std::int64_t metric(Bench& b, Challenge& c, const std::vector<std::uint32_t>& p) {
  support::Vec<std::uint32_t> v;
  v.reserve_exact(p.size());
  for (std::uint32_t x : p) v.push(x);
  auto r = c.evaluate_connectivity_metric(Solution(std::move(v)), b.module.clone(), b.ctx->default_stream());
  return r.ok() ? static_cast<std::int64_t>(r.value()) : -1;
}

// The partition stays empty unless ok is set, and rounds stays -1 when the solver's output has no
// round count.
struct Run {
  bool ok = false;
  std::vector<std::uint32_t> partition;
  double ms = 0;
  long rounds = -1;
};

// One solve with the solver's own output captured in a file, from which the first phase's round
// count is read.
Run solve(Bench& b, Challenge& inst) {
  Run run;
  Store store;
  char path[] = "/tmp/solver_bench_XXXXXX";
  const int out_fd = mkstemp(path);
  // Text still buffered by this program must go out before descriptor 1 is redirected, or it would
  // land in the capture file. The redirection affects the whole process until saved_fd is put
  // back.
  std::fflush(stdout);
  const int saved_fd = dup(1);
  dup2(out_fd, 1);
  const auto t0 = std::chrono::steady_clock::now();
  nembra_abi::ErrorReportBlock* e = nembra_algorithms::hypergraph::corvale_opt_v2::solve_challenge(
      reinterpret_cast<const nembra_abi::ChallengeRaw*>(&inst), &store, &kTable, nullptr,
      reinterpret_cast<nembra_abi::ModuleBlock*>(b.module.clone().into_raw()),
      reinterpret_cast<nembra_abi::StreamBlock*>(b.stream.clone().into_raw()), b.props);
  run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // The solver's buffered output has to reach the file before stdout is restored. The clock has
  // already been read, so this flush is not part of the solve time.
  support::flush_stdout();
  dup2(saved_fd, 1);
  close(saved_fd);
  close(out_fd);
  std::ifstream captured(path);
  std::stringstream text;
  text << captured.rdbuf();
  unlink(path);
  const std::string s = text.str();
  // The marker is 9 characters long, hence the + 9: from "refine1 (37" strtol reads 37 and stops
  // at the first non-digit. The first occurrence is the one used.
  const std::size_t at = s.find("refine1 (");
  if (at != std::string::npos) run.rounds = std::strtol(s.c_str() + at + 9, nullptr, 10);
  if (e != nullptr) e->table->release(e);
  // A good run saves exactly two partitions, and the second is taken as the result. Any other
  // number of saves counts as a failed solve, even without an error report.
  run.ok = e == nullptr && store.partitions.size() == 2;
  if (run.ok) run.partition = std::move(store.partitions[1]);
  return run;
}

// The index goes into the first seed byte alone, so distinct instances need indices from 0 to 255.
// On failure out is left untouched.
bool generated(Bench& b, std::uint32_t size, int seed_index, Challenge& out) {
  std::uint8_t seed[32] = {};
  seed[0] = static_cast<std::uint8_t>(seed_index);
  auto g = Challenge::generate_instance(seed, Track{size}, b.module.clone(), b.ctx->default_stream());
  if (!g.ok()) return false;
  out = g.take();
  return true;
}

// The instance of an hMETIS file: 64 parts, the generator's part-size rule, no baseline.
bool from_hgr(Bench& b, const std::string& path, Challenge& out) {
  nembra_host::HgrHypergraph hg;
  std::string error;
  if (!nembra_host::read_hgr_file(path, hg, error)) {
    std::printf("%s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  const std::uint32_t m = hg.num_hyperedges, n = hg.num_nodes;
  // Inverts the hyperedge-to-node lists into node-to-hyperedge lists by counting. For hyperedges
  // {0,1} and {1,2}, degrees are 1,2,1, node_offsets 0,1,3,4 and node_hyperedges 0,0,1,1. The size
  // n + 1 is computed in 64 bits so that it cannot wrap.
  std::vector<std::uint32_t> sizes(m), degrees(n, 0), node_offsets(std::uint64_t(n) + 1, 0);
  for (std::uint32_t e = 0; e < m; ++e) sizes[e] = hg.hyperedge_offsets[e + 1] - hg.hyperedge_offsets[e];
  for (std::uint32_t v : hg.hyperedge_nodes) ++degrees[v];
  for (std::uint32_t v = 0; v < n; ++v) node_offsets[v + 1] = node_offsets[v] + degrees[v];
  std::vector<std::uint32_t> node_hyperedges(hg.hyperedge_nodes.size());
  // Write cursors, one per node, starting at each node's offset. They are a copy because
  // node_offsets itself is uploaded below. Visiting hyperedges in ascending order leaves each
  // node's list ascending.
  std::vector<std::uint32_t> fill(node_offsets.begin(), node_offsets.end() - 1);
  for (std::uint32_t e = 0; e < m; ++e)
    for (std::uint32_t i = hg.hyperedge_offsets[e]; i < hg.hyperedge_offsets[e + 1]; ++i)
      node_hyperedges[fill[hg.hyperedge_nodes[i]]++] = e;
  CudaStream& s = *b.stream;
  auto up = [&](const std::vector<std::uint32_t>& v) { return s.memcpy_stod(v.data(), v.size()).take(); };
  // The values are matched to Challenge's fields by position, so their order here must follow the
  // declaration.
  out = Challenge{up(sizes),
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
  return true;
}

// Sums for one instance size. Times and rounds cover each solve that succeeded, while ratio_sum,
// below and worst cover those whose metric could be evaluated, so the means need different
// divisors.
struct Tally {
  double ratio_sum = 0, ms_sum = 0, rounds_sum = 0;
  int runs = 0, valid = 0, below = 0;
  double worst = 0;
};

void header() {
  std::printf("%-12s %-5s %-8s %-9s %-9s %-8s %-6s %-10s %s\n", "instance", "seed", "nodes", "baseline", "metric",
              "ratio", "valid", "solve_ms", "rounds1");
}

// Solves one instance, prints its row and returns 1 for a failed solve or an invalid partition,
// else 0, so main can add up failures. A failed solve never enters the tally.
int measure(Bench& b, const char* name, int seed, Challenge& inst, Tally* tally) {
  const Run run = solve(b, inst);
  if (!run.ok) {
    std::printf("%-12s %-5d solve failed\n", name, seed);
    return 1;
  }
  const std::int64_t m = metric(b, inst, run.partition);
  const bool ok = m >= 0;
  const std::uint32_t base = inst.baseline_connectivity_metric;
  // A zero baseline means there is none: the division is skipped and the row shows "-". Otherwise
  // a metric of 950 against 1000 gives 0.95, which counts as below 1.0.
  const double ratio = ok && base != 0 ? double(m) / base : 0.0;
  char ratio_text[32];
  if (base != 0) std::snprintf(ratio_text, sizeof ratio_text, "%.4f", ratio);
  else std::snprintf(ratio_text, sizeof ratio_text, "-");
  std::printf("%-12s %-5d %-8u %-9s %-9lld %-8s %-6s %-10.1f %ld\n", name, seed, inst.num_nodes,
              base != 0 ? std::to_string(base).c_str() : "-", static_cast<long long>(m), ratio_text, ok ? "yes" : "NO",
              run.ms, run.rounds);
  std::fflush(stdout);
  if (tally != nullptr) {
    ++tally->runs;
    tally->ms_sum += run.ms;
    tally->rounds_sum += double(run.rounds);
    if (ok) {
      ++tally->valid;
      tally->ratio_sum += ratio;
      tally->below += ratio < 1.0;
      tally->worst = std::max(tally->worst, ratio);
    }
  }
  return ok ? 0 : 1;
}

// The same instance with one CPU thread and with all of them.
int same_over_threads(Bench& b, const char* name, Challenge& inst) {
  nembra_cpu_driver_set_threads(1);
  const Run one = solve(b, inst);
  nembra_cpu_driver_set_threads(0);
  // Read after the setting of 0, so the printed number is the thread count the second solve runs
  // with.
  const int all = nembra_cpu_driver_threads();
  const Run many = solve(b, inst);
  // Both ok flags are needed: two failed runs have empty partitions, which would compare equal.
  const bool same = one.ok && many.ok && one.partition == many.partition;
  std::printf("threads %-12s 1 thread %.1f ms, %d threads %.1f ms: %s\n", name, one.ms, all, many.ms,
              same ? "same partition" : "DIFFERENT PARTITIONS");
  return same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  struct Size {
    std::uint32_t hyperedges;
    int seeds;
  };
  std::vector<Size> only;  // "size N S": only N hyperedges, seeds 0..S-1 (repeatable)
  std::string hgr = NEMBRA_DEFAULT_HGR;
  // Unknown words are ignored, as is an "hgr" or "size" without enough values after it. A size
  // value that is not a number makes std::stoul or std::stoi throw, which ends the program.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "quick") quick = true;
    else if (a == "hgr" && i + 1 < argc) hgr = argv[++i];
    else if (a == "size" && i + 2 < argc) {
      only.push_back({static_cast<std::uint32_t>(std::stoul(argv[i + 1])), std::stoi(argv[i + 2])});
      i += 2;
    }
  }
  auto c = CudaContext::create(0);
  if (!c.ok()) {
    std::fprintf(stderr, "no device: %u\n", c.error().code);
    return 1;
  }
  Bench b;
  b.ctx = c.take();
  b.stream = b.ctx->fuel_check_stream();
  auto m = b.ctx->load_module(Ptx::source("nembra-kernel-module\nlibrary=" NEMBRA_KERNELS_LIB "\n"));
  if (!m.ok()) return 1;
  b.module = m.take();
  const std::int32_t threads = 1024;
  // Writes 1024 at byte 320 of the property block that each solve receives; the other bytes stay
  // zero. memcpy avoids type-punning the byte array.
  std::memcpy(b.props + 320, &threads, 4);

  // An explicit size list wins over quick, so "quick size 50000 2" runs two seeds at 50000.
  std::vector<Size> sizes = !only.empty() ? only : quick ? std::vector<Size>{{10000, 3}}
                                  : std::vector<Size>{{10000, 10}, {100000, 10}, {1000000, 1}};
  int failures = 0;
  header();
  for (const Size& size : sizes) {
    Tally t;
    const std::string name = std::to_string(size.hyperedges);
    for (int seed = 0; seed < size.seeds; ++seed) {
      Challenge inst{};
      if (!generated(b, size.hyperedges, seed, inst)) {
        std::printf("%-12s %-5d generation failed\n", name.c_str(), seed);
        // The instance counts as a failure but not as a run. With three seeds and one failed
        // generation, the summary can show valid 2/3 at best, with its means taken over two
        // solves.
        ++failures;
        continue;
      }
      failures += measure(b, name.c_str(), seed, inst, &t);
    }
    if (t.runs > 0)
      std::printf("summary %s: valid %d/%d, ratio mean %.4f worst %.4f, below 1.0 on %d, mean solve %.1f ms, "
                  "mean rounds1 %.1f\n",
                  name.c_str(), t.valid, size.seeds, t.valid > 0 ? t.ratio_sum / t.valid : 0.0, t.worst, t.below,
                  t.ms_sum / t.runs, t.rounds_sum / t.runs);
  }
  Challenge real{};
  // An unreadable file prints its error and skips both uses of the real instance, without adding
  // to failures.
  const bool have_real = from_hgr(b, hgr, real);
  if (have_real) failures += measure(b, "ibm01", 0, real, nullptr);
  Challenge first{};
  if (generated(b, 10000, 0, first)) failures += same_over_threads(b, "10000/0", first);
  if (have_real) failures += same_over_threads(b, "ibm01", real);
  // Exit code 2 means that an instance or a thread comparison failed; 1 is returned when the
  // device or module is not available.
  return failures == 0 ? 0 : 2;
}
