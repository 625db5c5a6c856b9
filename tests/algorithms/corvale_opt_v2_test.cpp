// The solver against the CPU stand-in driver and the kernel library: end to end on generated
// instances, the printed settings and report, the kernel look-ups and buffers it makes, and its
// failures. Every case runs in a child process, which alone touches the driver.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "call_fixture.h"
#include "child.h"
#include "cpu_driver/control.h"
#include "nembra_algorithms/driver_error_report.h"
#include "nembra_algorithms/hypergraph/corvale_opt_v2.h"
#include "nembra_challenges/hypergraph.h"
#include "nembra_entry/hyperparameters.h"
#include "recording_heap.h"
#include "stravel/driver/safe/core.h"
#include "support/fault.h"
#include "support/print.h"

namespace {

using namespace stravel::driver::safe;  // NOLINT
using nembra_challenges::hypergraph::Challenge;
using nembra_challenges::hypergraph::Solution;
using nembra_challenges::hypergraph::Track;
using nembra_test::ChildResult;
using nembra_test::run_child;

namespace solver = nembra_algorithms::hypergraph::corvale_opt_v2;

// Splits at line ends without keeping them. Blank lines are kept and an unfinished last line
// counts, but a final line end adds no empty entry: "a\nb\n" gives two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// Searching backwards from position 0 can match at the very start alone, so this is a prefix test
// and a line that merely contains the text is not counted.
std::size_t count_of(const std::vector<std::string>& lines, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// The driver objects of one child: context, fuel-checked stream, module and a generated instance.
struct Rig {
  // Members are destroyed in reverse order, so the module and stream references go before the
  // context's. The instance is a plain pointer that Rig does not free; a test that measures or
  // cares about it deletes it itself.
  ContextRef ctx;
  StreamRef stream;
  ModuleRef module;
  Challenge* instance = nullptr;
  nembra_test::SaveStore store;
  // Handed to the solver as its last argument. It stays zero except for the four bytes that
  // set_threads writes.
  alignas(8) unsigned char props[1032] = {};

  // False when anything could not be made (the child then fails).
  bool open(std::uint32_t num_hyperedges, const std::string& module_extra = "", std::uint8_t seed_byte = 7,
            const char* library = NEMBRA_KERNELS_LIB) {
    nembra_cpu_driver_reset();
    auto c = CudaContext::create(0);
    if (!c.ok()) return false;
    ctx = c.take();
    stream = ctx->fuel_check_stream();
    // The module image is plain text: a header line, the library line, then extra lines such as
    // "omit=gather_sorted" or "fuel_budget=25". Each extra setting brings its own line end.
    std::string image = std::string("nembra-kernel-module\nlibrary=") + library + "\n" + module_extra;
    auto m = ctx->load_module(Ptx::source(image));
    if (!m.ok()) return false;
    module = m.take();
    std::uint8_t seed[32];
    // The default seed byte 7 gives 7 * 17 = 119, so the seed runs from 119 to 150. The same seed
    // byte and size therefore ask for the same instance in each child. Larger seed bytes wrap at
    // 256.
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(seed_byte * 17 + i);
    // Generation runs on the default stream with a module reference of its own, which keeps the
    // solver's fuel-checked stream out of the setup.
    auto g = Challenge::generate_instance(seed, Track{num_hyperedges}, module.clone(), ctx->default_stream());
    if (!g.ok()) return false;
    instance = new Challenge(g.take());
    set_threads(1024);
    return true;
  }
  // Byte 320 is where the solver reads the thread limit from which it derives its block width. The
  // copy avoids treating the byte array as an integer object.
  void set_threads(std::int32_t t) { std::memcpy(props + 320, &t, 4); }

  // Calls the solver with one new reference each of module and stream; json may be empty.
  nembra_abi::ErrorReportBlock* solve(const std::string& json = "") {
    nembra_entry::json::Map map;
    bool present = false;
    if (!json.empty()) {
      // Parsed settings live in the local map, so the pointer handed to the solver is good for
      // this one call. Empty json passes a null map, which is not the same as a map without
      // entries.
      nembra_entry::json::Reader reader(json);
      if (!nembra_entry::parse_hyperparameters(reader, map)) return nullptr;
      present = true;
    }
    // into_raw gives the cloned references away, and the solver must release both on success,
    // failure and fault alike. Rig keeps its own, which is what references_back relies on.
    return solver::solve_challenge(reinterpret_cast<const nembra_abi::ChallengeRaw*>(instance), &store,
                                        &nembra_test::kSaveTable, present ? &map : nullptr,
                                        reinterpret_cast<nembra_abi::ModuleBlock*>(module.clone().into_raw()),
                                        reinterpret_cast<nembra_abi::StreamBlock*>(stream.clone().into_raw()), props);
  }

  // A count of 1 means that Rig's own reference is the sole one left. Call it after the solver has
  // returned or thrown; a larger count shows a reference that was not given back.
  bool references_back() const { return module->strong.load() == 1 && stream->strong.load() == 1; }

  // The judge's metric of a partition, or -1 when it is invalid.
  std::int64_t metric(const std::vector<std::uint32_t>& p) {
    // Copies the partition into the library's vector type, because Solution takes ownership of its
    // storage. The judge then runs on the default stream with a module reference of its own.
    support::Vec<std::uint32_t> v;
    v.reserve_exact(p.size());
    for (std::uint32_t x : p) v.push(x);
    auto r = instance->evaluate_connectivity_metric(Solution(std::move(v)), module.clone(), ctx->default_stream());
    return r.ok() ? static_cast<std::int64_t>(r.value()) : -1;
  }

  nembra_cpu_driver_counts counts() const {
    nembra_cpu_driver_counts c{};
    nembra_cpu_driver_get_counts(&c);
    return c;
  }
};

// Reads the report without giving it up: callers still release it afterwards, and must take the
// text before they do.
std::string text_of(nembra_abi::ErrorReportBlock* r) { return nembra_test::display_of(r); }

// ---- end to end ----

TEST(SolverEndToEnd, RefinedPartitionIsValidBetterThanRoundRobinAndDeterministic) {
  for (std::uint32_t size : {1000u, 10000u}) {
    // The child answers through its exit code: 0 for success and a different number for each step
    // that can fail, so the code printed by the parent points at the step.
    ChildResult r = run_child([size] {
      Rig rig;
      if (!rig.open(size)) return 10;
      if (rig.solve() != nullptr) return 11;
      // The first partition is the round-robin one, handed over before any kernel is looked up;
      // the second is the refined result.
      if (rig.store.partitions.size() != 2) return 12;
      const std::int64_t round_robin = rig.metric(rig.store.partitions[0]);
      const std::int64_t refined = rig.metric(rig.store.partitions[1]);
      std::printf("metrics %lld %lld baseline %u\n", static_cast<long long>(round_robin),
                  static_cast<long long>(refined), rig.instance->baseline_connectivity_metric);
      if (round_robin < 0 || refined < 0) return 13;
      // Compares in integers that the refined metric is at most 70 percent of round robin's: with
      // 1000 for round robin, 700 passes and 701 fails.
      if (refined * 10 > round_robin * 7) return 14;  // clearly below round robin
      const std::vector<std::uint32_t> first_refined = rig.store.partitions[1];
      if (!rig.references_back()) return 15;
      // Same instance, same answer, and nothing of the first call left on the heap.
      const std::int64_t live = nembra_test::heap_live_bytes();
      // The store is reset to two entries, an empty placeholder and the earlier answer, so that
      // the second run's hand-overs land at positions 2 and 3.
      rig.store.partitions.clear();
      rig.store.partitions.push_back({});
      rig.store.partitions.push_back(first_refined);
      support::flush_stdout();
      if (rig.solve() != nullptr) return 16;
      if (rig.store.partitions.size() != 4 || rig.store.partitions[3] != first_refined) return 17;
      // The line buffer that the first run's printing allocated is already part of `live`, so a
      // difference here is storage kept by the second run.
      if (nembra_test::heap_live_bytes() != live) return 18;
      delete rig.instance;
      support::flush_stdout();
      return 0;
    });
    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.exit_code, 0) << size << "\n" << r.out << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    // Two solves in one child, so each marker must appear twice. This also shows that both runs
    // got to their end rather than stopping early without an error.
    EXPECT_EQ(count_of(lines, ">>> solve_challenge START"), 2u);
    EXPECT_EQ(count_of(lines, ">>> solve_challenge END"), 2u);
  }
}

TEST(SolverEndToEnd, PrintsSettingsAndTheProfilingReport) {
  ChildResult r = run_child([] {
    Rig rig;
    if (!rig.open(2000)) return 10;
    // The library's line buffer and stdio's buffer are separate, so each is flushed before the
    // solver starts printing.
    support::flush_stdout();
    std::fflush(stdout);
    // The two settings are shown differently: refinement appears as it was given, while the cap of
    // 4096 is shown as the 2048 that is really used.
    if (rig.solve("{\"refinement\": 60, \"edge_flag_cap\": 4096}") != nullptr) return 11;
    support::flush_stdout();
    return 0;
  });
  ASSERT_TRUE(r.exited()) << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<std::string> lines = lines_of(r.out);
  // The start line, two settings, the heading, eleven report lines and the end line make sixteen.
  // Any extra output in the child breaks the fixed positions used below.
  ASSERT_EQ(lines.size(), 16u) << r.out;
  EXPECT_EQ(lines[0], ">>> solve_challenge START");
  EXPECT_EQ(lines[1], "refinement: Some(Number(60))");
  EXPECT_EQ(lines[2], "edge_flag_cap: 2048");
  EXPECT_EQ(lines[3], "=== FULL PROFILING ===");
  const char* patterns[] = {
      R"(load_function:     \d+\.\d\dms)",
      R"(alloc_zeros:       \d+\.\d\dms)",
      R"(init \(cluster\+assign\): \d+\.\d\dms)",
      R"(refine1 \((\d+) rounds\): \d+\.\d\dms)",
      R"(  - GPU kernels:   \d+\.\d\dms)",
      R"(  - GPU sort:      \d+\.\d\dms \((\d+) times\))",
      R"(  - CPU sort:      \d+\.\d\dms \((\d+) times\))",
      R"(  - execute_moves: \d+\.\d\dms)",
      R"(balance:           \d+\.\d\dms)",
      R"(refine2 \(24 rounds\): \d+\.\d\dms)",
      R"(TOTAL:             \d+\.\d\dms)",
  };
  std::smatch m;
  // regex_match needs the whole line to fit, so a changed label, spacing or number of decimals
  // fails. The times themselves are not compared with anything.
  for (int i = 0; i < 11; ++i) EXPECT_TRUE(std::regex_match(lines[4 + i], std::regex(patterns[i]))) << lines[4 + i];
  EXPECT_EQ(lines[15], ">>> solve_challenge END");
  // Every first-phase round that ordered counts once as a GPU or a CPU ordering.
  ASSERT_TRUE(std::regex_match(lines[7], m, std::regex(patterns[3])));
  const std::uint64_t rounds = std::stoull(m[1]);
  EXPECT_GE(rounds, 1u);
  EXPECT_LE(rounds, 60u);
  ASSERT_TRUE(std::regex_match(lines[9], m, std::regex(patterns[5])));
  const std::uint64_t gpu = std::stoull(m[1]);
  ASSERT_TRUE(std::regex_match(lines[10], m, std::regex(patterns[6])));
  const std::uint64_t cpu = std::stoull(m[1]);
  // The two orderings together equal the number of rounds or fall one short, because the last
  // round may end the phase without ordering any moves. With 40 rounds, the sum must be 39 or 40.
  EXPECT_LE(gpu + cpu, rounds);
  EXPECT_GE(gpu + cpu + 1, rounds);
}

// Finds the first match anywhere in the output and returns its first group as a number. UINT64_MAX
// stands for no match, so callers can tell a missing line from a count of zero.
std::uint64_t report_count(const std::string& out, const char* pattern) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(pattern))) return UINT64_MAX;
  return std::stoull(m[1]);
}

TEST(SolverOrdering, GainsOf2To24AndMoreAreOrderedOnTheHost) {
  ChildResult r = run_child([] {
    Rig rig;
    // This kernel library makes the gains too large for the device ordering. The launch test
    // accepts at most three passes of 8 bits, which cover values up to 16777215, so larger gains
    // need the host.
    if (!rig.open(2000, "", 7, NEMBRA_SHIFT_KERNELS_LIB)) return 10;
    if (rig.solve("{\"refinement\": 60}") != nullptr) return 11;
    if (rig.store.partitions.size() != 2) return 12;
    const std::int64_t round_robin = rig.metric(rig.store.partitions[0]);
    const std::int64_t refined = rig.metric(rig.store.partitions[1]);
    if (round_robin < 0 || refined < 0) return 13;
    // The same 70 percent bound as in the end-to-end test: ordering on the host must not cost
    // quality.
    if (refined * 10 > round_robin * 7) return 14;
    support::flush_stdout();
    return 0;
  });
  ASSERT_TRUE(r.exited()) << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::uint64_t rounds = report_count(r.out, R"(refine1 \((\d+) rounds\))");
  const std::uint64_t cpu = report_count(r.out, R"(CPU sort: +\d+\.\d\dms \((\d+) times\))");
  const std::uint64_t gpu = report_count(r.out, R"(GPU sort: +\d+\.\d\dms \((\d+) times\))");
  ASSERT_NE(rounds, UINT64_MAX) << r.out;
  // At least one round has to take the host path, or the test would pass without reaching it.
  // Device orderings are still allowed beside it.
  EXPECT_GE(cpu, 1u) << r.out;
  EXPECT_LE(cpu + gpu, rounds);
}

// ---- settings lines ----

TEST(SolverSettings, LinesShowTheEntryAndTheCapInForce) {
  // The expected lines show the rules for the cap: 4096 is lowered to 2048 and 0 raised to 1,
  // while a string, a missing entry and 18446744073709551615 fall back to 256. The refinement line
  // shows the parsed value whatever its type, and None if the entry is absent.
  struct Case {
    const char* json;
    const char* first;
    const char* second;
  } cases[] = {
      {"", "refinement: None", "edge_flag_cap: 256"},
      {"{\"refinement\": 10, \"edge_flag_cap\": 4096}", "refinement: Some(Number(10))", "edge_flag_cap: 2048"},
      {"{\"refinement\": true}", "refinement: Some(Bool(true))", "edge_flag_cap: 256"},
      {"{\"refinement\": 300.0}", "refinement: Some(Number(300.0))", "edge_flag_cap: 256"},
      {"{\"edge_flag_cap\": \"64\"}", "refinement: None", "edge_flag_cap: 256"},
      {"{\"edge_flag_cap\": 0, \"refinement\": -3}", "refinement: Some(Number(-3))", "edge_flag_cap: 1"},
      {"{\"edge_flag_cap\": 18446744073709551615}", "refinement: None", "edge_flag_cap: 256"},
      {"{\"refinement\": [1, null], \"other\": 5}", "refinement: Some(Array [Number(1), Null])", "edge_flag_cap: 256"},
  };
  for (const Case& c : cases) {
    std::string json = c.json;
    // The first launch fails, so the run stops right after the settings lines.
    ChildResult r = run_child([json] {
      Rig rig;
      if (!rig.open(500)) return 10;
      // The count starts at this call, so driver calls made by open() are not included. Status 700
      // is the one that reports show as CUDA_ERROR_ILLEGAL_ADDRESS.
      nembra_cpu_driver_inject("cuLaunchKernel", 1, 700);
      nembra_abi::ErrorReportBlock* e = rig.solve(json);
      if (e == nullptr) return 11;
      e->table->release(e);
      support::flush_stdout();
      return 0;
    });
    ASSERT_TRUE(r.exited()) << r.err;
    ASSERT_EQ(r.exit_code, 0) << json;
    // The whole output is compared, so a report heading or any other line printed after the
    // settings would fail the case.
    EXPECT_EQ(r.out, std::string(">>> solve_challenge START\n") + c.first + "\n" + c.second + "\n") << json;
  }
}

// ---- launches ----

struct LoggedLaunch {
  std::string name;
  std::uint32_t grid = 0, block = 0;
  std::vector<std::string> args;  // "u32:<value>" or "buf:<allocation id>"
  bool scratch_cleared = false;   // a 4-byte fill since the previous solver launch
};

std::vector<LoggedLaunch> solver_launches(const std::string& log) {
  std::vector<LoggedLaunch> out;
  // Matches one-dimensional launches without shared memory; a launch of another shape does not fit
  // the pattern and is skipped. The argument list is captured whole and split further down.
  std::regex launch(R"(^launch (\w+) grid=\((\d+),1,1\) block=\((\d+),1,1\) shared=0 args=\[(.*)\]$)");
  std::regex fill(R"(^cuMemsetD8Async\((0x[0-9a-f]+|\d+), 0, 4, )");
  bool cleared = false;
  for (const std::string& l : lines_of(log)) {
    std::smatch m;
    if (std::regex_search(l, fill)) cleared = true;
    // Metering launches are dropped before `cleared` is reset, so a fill that comes ahead of one
    // still counts for the next solver launch.
    if (!std::regex_match(l, m, launch) || m[1] == "finalize_kernel") continue;
    LoggedLaunch x{m[1], static_cast<std::uint32_t>(std::stoul(m[2])), static_cast<std::uint32_t>(std::stoul(m[3])), {},
                   cleared};
    cleared = false;
    std::string args = m[4];
    // Scalars are logged in hexadecimal and turned into decimal here, so u32:0x40 becomes
    // "u32:64". Buffers must be passed at offset 0, and "buf:#12+0" becomes "buf:12". Both the
    // pattern and the string are named variables because the iterator keeps referring to them.
    std::regex arg(R"((u32):(0x[0-9a-f]+)|buf:#(\d+)\+0)");
    for (auto it = std::sregex_iterator(args.begin(), args.end(), arg); it != std::sregex_iterator(); ++it) {
      if ((*it)[1].matched) x.args.push_back("u32:" + std::to_string(std::stoul((*it)[2], nullptr, 16)));
      else x.args.push_back("buf:" + std::string((*it)[3]));
    }
    out.push_back(x);
  }
  return out;
}

// Every launch of a whole solve, read from the driver's log: shapes, scalar values and which of the
// solver's buffers each argument is, the radix pass count and buffer pairs chosen by the largest
// gain, the scratch counter cleared before every pass, and the balancing launch between phases.
TEST(SolverLaunches, ArgumentsShapesAndRadixPassesOfAWholeSolve) {
  ChildResult r = run_child([] {
    Rig rig;
    if (!rig.open(1500)) return 10;
    // The instance sizes go out with the log, because the parent needs them to compute the
    // expected arguments and has no access to the child's instance.
    std::printf("N %u H %u P %u M %u\n", rig.instance->num_nodes, rig.instance->num_hyperedges,
                rig.instance->num_parts, rig.instance->max_part_size);
    nembra_cpu_driver_log_clear();
    nembra_cpu_driver_log_enable(1);
    nembra_abi::ErrorReportBlock* e = rig.solve("{\"refinement\": 50, \"edge_flag_cap\": 7}");
    nembra_cpu_driver_log_enable(0);
    if (e != nullptr) return 11;
    // The log goes through stdio and the solver's report through the library's buffer, so each
    // needs its own flush to reach the parent.
    std::fputs(nembra_cpu_driver_log_text(), stdout);
    std::fflush(stdout);
    support::flush_stdout();
    return 0;
  });
  ASSERT_TRUE(r.exited()) << r.err;
  ASSERT_EQ(r.exit_code, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(N (\d+) H (\d+) P (\d+) M (\d+))")));
  const std::uint32_t n = std::stoul(m[1]), h = std::stoul(m[2]), p = std::stoul(m[3]), mp = std::stoul(m[4]);
  const std::vector<LoggedLaunch> ls = solver_launches(r.out);
  ASSERT_GE(ls.size(), 3u);
  auto u = [](std::uint64_t v) { return "u32:" + std::to_string(v); };
  // The first buffer the solver makes is the hyperedge clusters; the other seventeen follow it.
  ASSERT_EQ(ls[0].name, "hyperedge_clustering");
  ASSERT_EQ(ls[0].args.size(), 4u);
  // Dropping the four characters of "buf:" leaves the allocation number. The solver's buffers are
  // numbered consecutively, so b(4) is the first number plus 3; an allocation added between them
  // would shift every later expectation.
  const std::uint64_t first = std::stoull(ls[0].args[3].substr(4));
  auto b = [first](int i) { return "buf:" + std::to_string(first + i - 1); };  // i: 1 to 18
  const std::string he_offsets = ls[0].args[2];
  // Rounds up, so that a partly filled last block is still launched: 1500 hyperedges in blocks of
  // 128 need 12 blocks. The radix kernels use blocks of 256 instead.
  const std::uint32_t node_grid = (n + 127) / 128, he_grid = (h + 127) / 128, radix = (n + 255) / 256;
  EXPECT_EQ(ls[0].args, (std::vector<std::string>{u(h), u(64), he_offsets, b(1)}));
  EXPECT_EQ(ls[0].grid, he_grid);
  ASSERT_EQ(ls[1].name, "compute_node_preferences");
  ASSERT_EQ(ls[1].args.size(), 9u);
  const std::string node_hyperedges = ls[1].args[3], node_offsets = ls[1].args[4];
  EXPECT_EQ(ls[1].args, (std::vector<std::string>{u(n), u(p), u(64), node_hyperedges, node_offsets, b(1), he_offsets,
                                                   b(4), b(5)}));
  ASSERT_EQ(ls[2].name, "execute_node_assignments");
  ASSERT_EQ(ls[2].args.size(), 7u);
  // Arguments 3 and 4 are left unchecked; the first three and the last two are compared.
  EXPECT_EQ(std::vector<std::string>(ls[2].args.begin(), ls[2].args.begin() + 3),
            (std::vector<std::string>{u(n), u(p), u(mp)}));
  EXPECT_EQ(std::vector<std::string>(ls[2].args.begin() + 5, ls[2].args.end()), (std::vector<std::string>{b(2), b(3)}));
  // A grid and block that multiply to 1 mean a single thread, as for the balancing and
  // move-execution launches below.
  EXPECT_EQ(ls[2].grid * ls[2].block, 1u);

  // After the three launches of the initial assignment, the loop reads the log as a sequence. A
  // round is edge flags, moves, an optional device ordering and then execution; the one balancing
  // launch separates the two phases. Each branch moves `i` past what it has read.
  std::size_t balances = 0, rounds = 0, gpu_orderings = 0, first_phase_rounds = 0, second_phase_rounds = 0;
  for (std::size_t i = 3; i < ls.size(); ++i) {
    const LoggedLaunch& l = ls[i];
    if (l.name == "balance_final") {
      ++balances;
      EXPECT_EQ(l.args, (std::vector<std::string>{u(n), u(p), u(1), u(mp), b(2), b(3)}));
      EXPECT_EQ(l.grid * l.block, 1u);
      continue;
    }
    ASSERT_EQ(l.name, "precompute_edge_flags") << i;
    ++rounds;
    (balances == 0 ? first_phase_rounds : second_phase_rounds) += 1;
    // Position 2 is compared with itself: its buffer is not one of the solver's eighteen, so no
    // expected number can be worked out for it. Position 11 of the moves launch is handled the
    // same way.
    EXPECT_EQ(l.args, (std::vector<std::string>{u(h), u(n), l.args[2], he_offsets, b(2), b(9), b(10)}));
    EXPECT_EQ(l.grid, he_grid);
    ASSERT_LT(i + 1, ls.size());
    const LoggedLaunch& moves = ls[++i];
    ASSERT_EQ(moves.name, "compute_refinement_moves");
    ASSERT_EQ(moves.args.size(), 14u);
    // The 7 near the end is the edge_flag_cap given in the settings, which shows that the
    // configured value gets to the kernel.
    EXPECT_EQ(moves.args, (std::vector<std::string>{u(n), u(p), u(mp), node_hyperedges, node_offsets, b(2), b(3), b(9),
                                                     b(10), b(6), b(7), moves.args[11], u(7), b(8)}));
    EXPECT_EQ(moves.grid, node_grid);
    // A round may stop after computing its moves, with nothing to execute. The next launch then
    // belongs to another round or to the balancing, or the log ends.
    if (i + 1 >= ls.size() || ls[i + 1].name == "precompute_edge_flags" || ls[i + 1].name == "balance_final") continue;
    std::string nodes = "", targets = "";
    // Without this launch the moves were not ordered on the device. `nodes` then stays empty, and
    // the first three execution arguments are not compared.
    if (ls[i + 1].name == "invert_keys") {
      ++gpu_orderings;
      const LoggedLaunch& inv = ls[++i];
      ASSERT_EQ(inv.args.size(), 4u);
      const std::int32_t max_gain = static_cast<std::int32_t>(std::stoul(inv.args[1].substr(4)));
      // Each pass sorts by 8 bits, so the largest gain sets the number of passes: 255 needs one,
      // 300 needs two and 70000 needs three.
      const std::uint32_t passes = max_gain <= 255 ? 1 : (max_gain <= 65535 ? 2 : 3);
      EXPECT_NE(max_gain, 0);
      EXPECT_EQ(inv.args, (std::vector<std::string>{u(n), inv.args[1], b(7), b(11)}));
      // Index setup, two launches for each pass and the final gather must all be present before
      // the unchecked increments below read them.
      ASSERT_LT(i + 1 + 2 * passes + 1, ls.size());
      EXPECT_EQ(ls[++i].args, (std::vector<std::string>{u(n), b(13)}));
      EXPECT_EQ(ls[i].name, "init_indices");
      for (std::uint32_t pass = 0; pass < passes; ++pass) {
        // The passes swap between two pairs of buffers: even ones read 11 and 13 and write 12 and
        // 14, odd ones go back the other way. The output of one pass is thus the input of the
        // next.
        const bool even = pass % 2 == 0;
        const std::string keys_in = even ? b(11) : b(12), values_in = even ? b(13) : b(14);
        const std::string keys_out = even ? b(12) : b(11), values_out = even ? b(14) : b(13);
        const LoggedLaunch& hist = ls[++i];
        EXPECT_EQ(hist.name, "radix_histogram_chunked");
        EXPECT_TRUE(hist.scratch_cleared) << pass;
        // The shift moves up 8 bits with each pass, giving 0, 8 and 16, so the least significant
        // digit is sorted first. Later passes depend on the order left by earlier ones.
        EXPECT_EQ(hist.args, (std::vector<std::string>{u(n), u(radix), keys_in, u(8 * pass), b(16)}));
        EXPECT_EQ(hist.grid, radix);
        EXPECT_EQ(hist.block, 256u);
        const LoggedLaunch& scatter = ls[++i];
        EXPECT_EQ(scatter.name, "radix_prefix_and_scatter");
        EXPECT_EQ(scatter.args, (std::vector<std::string>{u(n), u(radix), keys_in, values_in, u(8 * pass), b(16),
                                                           b(17), keys_out, values_out, b(18)}));
        EXPECT_EQ(scatter.grid, radix);
      }
      // One or three passes leave the sorted nodes in buffer 14, two passes in buffer 13. Reading
      // the wrong one would use the order before the last pass.
      const std::string final_values = passes % 2 == 0 ? b(13) : b(14);
      EXPECT_EQ(ls[++i].name, "gather_sorted");
      EXPECT_EQ(ls[i].args, (std::vector<std::string>{u(n), final_values, b(6), b(15)}));
      nodes = final_values;
      targets = b(15);
    }
    ASSERT_LT(i + 1, ls.size());
    const LoggedLaunch& exec = ls[++i];
    ASSERT_EQ(exec.name, "execute_refinement_moves");
    ASSERT_EQ(exec.args.size(), 7u);
    // Applies to device orderings, where all nodes are passed on, together with the sorted nodes
    // and the targets gathered in the same order.
    if (!nodes.empty()) {
      EXPECT_EQ(exec.args[0], u(n));
      EXPECT_EQ(exec.args[1], nodes);
      EXPECT_EQ(exec.args[2], targets);
    }
    EXPECT_EQ(std::vector<std::string>(exec.args.begin() + 3, exec.args.begin() + 6),
              (std::vector<std::string>{u(mp), b(2), b(3)}));
    EXPECT_EQ(exec.grid * exec.block, 1u);
  }
  EXPECT_EQ(balances, 1u);
  EXPECT_GE(rounds, 2u);
  // The report counts the first phase's rounds, the one that ended it included.
  EXPECT_EQ(report_count(r.out, R"(refine1 \((\d+) rounds\))"), first_phase_rounds);
  EXPECT_LE(first_phase_rounds, 50u);
  EXPECT_GE(second_phase_rounds, 1u);
  EXPECT_LE(second_phase_rounds, 24u);
  // Guards the test itself: without a device ordering, none of the checks on radix passes would
  // have run.
  EXPECT_GE(gpu_orderings, 1u);
}

// ---- look-ups, buffers, failures ----

// The solver's kernels in the contract list's order, the order the solver loads them.
const std::vector<std::string> kKernelOrder = {
#define NEMBRA_SOLVER_KERNEL(name) #name,
#include "nembra_algorithms/hypergraph/corvale_opt_v2/kernels.def"
};

TEST(SolverSetup, LooksUpTheTwelveKernelsInOrder) {
  // With kernel i left out of the module, the solver makes exactly i + 1 look-ups, the last one
  // failing, and allocates nothing.
  ASSERT_EQ(kKernelOrder.size(), 12u);
  ChildResult r = run_child([] {
    Rig rig;
    if (!rig.open(300)) return 10;
    for (std::size_t i = 0; i < kKernelOrder.size(); ++i) {
      // Each turn builds a module that lacks just one kernel and puts it in the same rig.
      // Assigning it drops the rig's reference to the previous module.
      std::string image = "nembra-kernel-module\nlibrary=" NEMBRA_KERNELS_LIB "\nomit=" + kKernelOrder[i] + "\n";
      auto m = rig.ctx->load_module(Ptx::source(image));
      if (!m.ok()) return 11;
      rig.module = m.take();
      // Call counts keep growing over the loop, so each turn works with differences from its own
      // starting values.
      const std::uint64_t lookups = nembra_cpu_driver_call_count("cuModuleGetFunction");
      const std::uint64_t allocs = nembra_cpu_driver_call_count("cuMemAllocAsync");
      nembra_abi::ErrorReportBlock* e = rig.solve();
      if (e == nullptr) return 12;
      if (text_of(e).rfind("DriverError(CUDA_ERROR_NOT_FOUND", 0) != 0) return 13;
      e->table->release(e);
      std::printf("%zu:%llu:%llu\n", i,
                  static_cast<unsigned long long>(nembra_cpu_driver_call_count("cuModuleGetFunction") - lookups),
                  static_cast<unsigned long long>(nembra_cpu_driver_call_count("cuMemAllocAsync") - allocs));
      if (!rig.references_back()) return 14;
    }
    return 0;
  });
  ASSERT_TRUE(r.exited()) << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.out;
  for (std::size_t i = 0; i < kKernelOrder.size(); ++i) {
    // The leading line end keeps the line for kernel 1, "1:2:0", from being found inside a longer
    // number. Kernel 0 needs a line end before it as well, which the solver's start line supplies.
    EXPECT_NE(r.out.find("\n" + std::to_string(i) + ":" + std::to_string(i + 1) + ":0\n"), std::string::npos)
        << kKernelOrder[i] << "\n" << r.out;
  }
}

// Byte sizes allocated, from the call log, up to the first launch.
std::vector<std::uint64_t> setup_allocations(const std::string& log) {
  // Reading stops at the first launch, whether it is logged by kernel name or as a driver call, so
  // buffers made during the rounds stay out. Allocations that did not return 0 are not counted.
  std::vector<std::uint64_t> out;
  std::regex alloc(R"(cuMemAllocAsync\(0x[0-9a-f]+, (\d+), 0x[0-9a-f]+\) -> 0)");
  for (const std::string& l : lines_of(log)) {
    std::smatch m;
    if (l.rfind("launch ", 0) == 0 || l.rfind("cuLaunchKernel", 0) == 0) break;
    if (std::regex_search(l, m, alloc)) out.push_back(std::stoull(m[1]));
  }
  return out;
}

TEST(SolverSetup, MakesTheEighteenBuffersAndGivesThemBack) {
  ChildResult r = run_child([] {
    Rig rig;
    if (!rig.open(1200)) return 10;
    const nembra_cpu_driver_counts before = rig.counts();
    // Failing the first launch ends the run with all buffers made and no round started, so the log
    // holds the setup alone and the release path is tested too.
    nembra_cpu_driver_inject("cuLaunchKernel", 1, 700);
    nembra_cpu_driver_log_clear();
    nembra_cpu_driver_log_enable(1);
    nembra_abi::ErrorReportBlock* e = rig.solve("{\"edge_flag_cap\": 3}");
    nembra_cpu_driver_log_enable(0);
    std::string log = nembra_cpu_driver_log_text();
    if (e == nullptr) return 11;
    std::printf("ERR %s\n", text_of(e).c_str());
    e->table->release(e);
    if (!rig.references_back()) return 12;
    // The comparison with the count from before the call shows that all buffers were returned,
    // although the run had failed.
    if (rig.counts().allocations != before.allocations) return 13;
    std::printf("N %u H %u\n", rig.instance->num_nodes, rig.instance->num_hyperedges);
    std::fputs(log.c_str(), stdout);
    return 0;
  });
  ASSERT_TRUE(r.exited()) << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(N (\d+) H (\d+))")));
  const std::uint64_t n = std::stoull(m[1]), h = std::stoull(m[2]);
  EXPECT_NE(r.out.find("ERR DriverError(CUDA_ERROR_ILLEGAL_ADDRESS"), std::string::npos) << r.out;
  // A histogram has 256 counters of 4 bytes for each block of 256 nodes. With 1000 nodes that is 4
  // rows, or 4096 bytes.
  const std::uint64_t rows = (n + 255) / 256;
  // The order is the order of allocation, which the launch test's buffer numbers also depend on.
  // The 3 in the eighth size is the edge_flag_cap given above: that buffer has 8 bytes for each
  // node and each unit of the cap.
  const std::vector<std::uint64_t> bytes = {4 * h, 4 * n, 4 * 64, 4 * n,   4 * n,   4 * n,   4 * n,
                                            8 * n * 3, 8 * h, 8 * h, 4 * n, 4 * n, 4 * n, 4 * n,
                                            4 * n, 4 * 256 * rows, 4 * 256 * rows, 4};
  EXPECT_EQ(setup_allocations(r.out), bytes);
}

TEST(SolverFailures, EachWrapsTheDriverErrorAndReleasesEverything) {
  // A null `inject` means that the extra module line causes the failure; otherwise call number k
  // of the named function returns `status`. The cases reach different depths, from the look-ups
  // through the allocations to the rounds.
  struct Case {
    const char* what;
    const char* module_extra;
    const char* inject;
    std::uint64_t k;
    std::uint32_t status;
    const char* shown;
  } cases[] = {
      {"missing kernel", "omit=gather_sorted\n", nullptr, 0, 0, "DriverError(CUDA_ERROR_NOT_FOUND"},
      {"fifth allocation", "", "cuMemAllocAsync", 5, 2, "DriverError(CUDA_ERROR_OUT_OF_MEMORY"},
      {"a late launch", "", "cuLaunchKernel", 40, 700, "DriverError(CUDA_ERROR_ILLEGAL_ADDRESS"},
      {"a read-back", "", "cuMemcpyDtoHAsync_v2", 30, 1, "DriverError(CUDA_ERROR_INVALID_VALUE"},
      {"out of fuel", "fuel_budget=25\n", nullptr, 0, 0, "DriverError(NEMBRA_ERROR_OUT_OF_FUEL"},
  };
  for (const Case& c : cases) {
    ChildResult r = run_child([&c] {
      Rig rig;
      if (!rig.open(800, c.module_extra)) return 10;
      support::print("-\n");  // the line buffer exists before the heap is measured
      const nembra_cpu_driver_counts before = rig.counts();
      const std::int64_t live = nembra_test::heap_live_bytes();
      if (c.inject != nullptr) nembra_cpu_driver_inject(c.inject, c.k, c.status);
      nembra_abi::ErrorReportBlock* e = rig.solve();
      if (e == nullptr) return 11;
      std::printf("ERR %s\n", text_of(e).c_str());
      e->table->release(e);
      if (!rig.references_back()) return 12;
      if (nembra_test::heap_live_bytes() != live) return 15;
      // Allocations and events are counted by the driver, apart from the host heap compared above,
      // so both kinds of leak are covered.
      const nembra_cpu_driver_counts after = rig.counts();
      if (after.allocations != before.allocations || after.events != before.events) return 13;
      if (rig.store.partitions.size() != 1) return 14;  // only the round-robin partition
      support::flush_stdout();
      return 0;
    });
    ASSERT_TRUE(r.exited()) << c.what << r.err;
    EXPECT_EQ(r.exit_code, 0) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find(std::string("ERR ") + c.shown), std::string::npos) << c.what << "\n" << r.out;
    // Neither the end line nor any other text with "END" may appear, since a failed solve must not
    // look finished.
    EXPECT_EQ(r.out.find("END"), std::string::npos) << c.what;
  }
}

// A failure becomes an error report where it happens: the report exists before the failing
// round's own objects (its one-entry counter's 4-byte host value among them) are given back.
TEST(SolverFailures, ReportIsMadeBeforeTheRoundGivesItsObjectsBack) {
  ChildResult r = run_child([] {
    Rig rig;
    if (!rig.open(800)) return 10;
    // Launches 1 to 6 are the initial assignment's three with their metering launches; the
    // seventh is the first round's edge-flag launch.
    nembra_cpu_driver_inject("cuLaunchKernel", 7, 700);
    // Recording covers the solve alone, so the heap events of setting up the rig are not searched.
    nembra_test::start_recording();
    nembra_abi::ErrorReportBlock* e = rig.solve();
    std::vector<nembra_test::HeapEvent> events = nembra_test::stop_recording();
    if (e == nullptr) return 11;
    if (text_of(e).rfind("DriverError(CUDA_ERROR_ILLEGAL_ADDRESS", 0) != 0) return 12;
    // The size of the list stands for "not found". Later matches replace earlier ones because an
    // address can be reused: the last allocation at this address is the report.
    std::size_t made = events.size();
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].op == nembra_test::HeapEvent::Alloc && events[i].ptr == static_cast<void*>(e)) made = i;
    }
    e->table->release(e);
    if (made == events.size()) return 13;
    // One release of a 4-byte, 4-aligned block after the report was made is enough. If all of them
    // came earlier, the loop ends and the child fails with 14.
    for (std::size_t i = made + 1; i < events.size(); ++i) {
      if (events[i].op == nembra_test::HeapEvent::Release && events[i].size == 4 && events[i].align == 4) return 0;
    }
    return 14;
  });
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

// With the solver holding the last references, its releases show in the driver's log: every
// buffer is freed before the stream goes, and the stream goes before the module is unloaded.
TEST(SolverReleases, StreamThenModuleLastOnSuccessAndOnFailure) {
  for (bool fail : {false, true}) {
    ChildResult r = run_child([fail] {
      Rig rig;
      if (!rig.open(600)) return 10;
      // A stream of its own, so that its last release destroys it.
      auto own = rig.ctx->new_stream();
      if (!own.ok()) return 12;
      rig.stream = own.take();
      // Switched on by hand so that this stream is fuel-checked like the one that open() provides
      // and that it replaces.
      rig.stream->fuel_check = 1;
      // Six launches belong to the initial assignment and the seventh starts the first round, so
      // the ninth fails inside that round, when all the buffers exist.
      if (fail) nembra_cpu_driver_inject("cuLaunchKernel", 9, 700);
      nembra_cpu_driver_log_clear();
      nembra_cpu_driver_log_enable(1);
      // The references are passed without cloning, unlike in Rig::solve, so the rig keeps none and
      // the solver's releases are the last ones. The rig's module and stream must not be used
      // after this.
      nembra_abi::ErrorReportBlock* e = solver::solve_challenge(
          reinterpret_cast<const nembra_abi::ChallengeRaw*>(rig.instance), &rig.store, &nembra_test::kSaveTable,
          nullptr, reinterpret_cast<nembra_abi::ModuleBlock*>(rig.module.into_raw()),
          reinterpret_cast<nembra_abi::StreamBlock*>(rig.stream.into_raw()), rig.props);
      nembra_cpu_driver_log_enable(0);
      if ((e != nullptr) != fail) return 11;
      if (e != nullptr) e->table->release(e);
      std::fputs(nembra_cpu_driver_log_text(), stdout);
      return 0;
    });
    ASSERT_TRUE(r.exited()) << r.err;
    ASSERT_EQ(r.exit_code, 0) << fail;
    const std::size_t stream_gone = r.out.find("cuStreamDestroy");
    const std::size_t module_gone = r.out.find("cuModuleUnload");
    // Searching from the end finds the last free of any kind, as the name is also the start of the
    // asynchronous call's name. If that one precedes the stream's end, all the others do.
    const std::size_t last_free = r.out.rfind("cuMemFree");
    ASSERT_NE(stream_gone, std::string::npos) << fail;
    ASSERT_NE(module_gone, std::string::npos) << fail;
    ASSERT_NE(last_free, std::string::npos) << fail;
    EXPECT_LT(last_free, stream_gone) << fail;
    EXPECT_LT(stream_gone, module_gone) << fail;
    // A second unload would mean that the module's last reference had been released twice.
    EXPECT_EQ(r.out.find("cuModuleUnload", module_gone + 1), std::string::npos) << fail;
  }
}

TEST(SolverFailures, MissingKernelMakesNoBufferAndPrintsNoSettings) {
  ChildResult r = run_child([] {
    Rig rig;
    if (!rig.open(300, "omit=gather_sorted\n")) return 10;
    const std::uint64_t allocs = nembra_cpu_driver_call_count("cuMemAllocAsync");
    nembra_abi::ErrorReportBlock* e = rig.solve();
    if (e == nullptr) return 11;
    e->table->release(e);
    // Look-ups come before allocations, so a missing kernel must leave the allocation count
    // unchanged. The exact output below shows that the settings lines are printed later still.
    if (nembra_cpu_driver_call_count("cuMemAllocAsync") != allocs) return 12;
    support::flush_stdout();
    return 0;
  });
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, ">>> solve_challenge START\n");
}

TEST(SolverFailures, RefusedFirstHandOverComesBackUnchanged) {
  ChildResult r = run_child([] {
    Rig rig;
    if (!rig.open(300)) return 10;
    nembra_abi::ErrorReportBlock* refusal = nembra_algorithms::make_driver_error_report({2});
    // The store gives this prepared report as its answer to the first hand-over.
    rig.store.answer = refusal;
    const std::uint64_t lookups = nembra_cpu_driver_call_count("cuModuleGetFunction");
    nembra_abi::ErrorReportBlock* e = rig.solve();
    // Compares addresses, not texts: the solver has to return the very report it was given,
    // neither wrapped nor copied. Ownership comes back with it, so the test releases it.
    if (e != refusal) return 11;
    // No look-up may have been made, which fixes the first hand-over as the step before the
    // kernels are loaded.
    if (nembra_cpu_driver_call_count("cuModuleGetFunction") != lookups) return 12;
    if (!rig.references_back()) return 13;
    e->table->release(e);
    support::flush_stdout();
    return 0;
  });
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, ">>> solve_challenge START\n");
}

// The first hand-over, with the call stopped at the first look-up: node i in part i mod num_parts,
// no storage and no remainder for an empty instance, and the remainder fault before any hand-over.
TEST(SolverSetup, FirstHandOverIsRoundRobin) {
  struct Case {
    std::uint32_t nodes, parts;
    std::vector<std::uint32_t> partition;  // unused when the call faults
    bool faults;
  } cases[] = {
      {5, 2, {0, 1, 0, 1, 0}, false},
      {0, 0, {}, false},
      {3, 0, {}, true},
  };
  for (const Case& c : cases) {
    ChildResult r = run_child([&c] {
      Rig rig;
      if (!rig.open(300, "omit=hyperedge_clustering\n")) return 10;
      // The generated sizes are overwritten after the instance was made. This works because the
      // missing first kernel stops the solver before these numbers can be used with the instance's
      // device buffers.
      rig.instance->num_nodes = c.nodes;
      rig.instance->num_parts = c.parts;
      nembra_abi::ErrorReportBlock* e = nullptr;
      // A fault arrives here as a C++ exception. Catching it inside the child lets the test check
      // that nothing was handed over and that the references came back during unwinding.
      try {
        e = rig.solve();
      } catch (...) {
        if (!c.faults) return 11;
        if (!rig.store.partitions.empty()) return 12;
        if (!rig.references_back()) return 13;
        return 0;
      }
      // Cases without a fault still end in an error report, the one for the omitted kernel, so a
      // null result is a failure here as well.
      if (c.faults || e == nullptr) return 14;
      e->table->release(e);
      if (rig.store.partitions.size() != 1 || rig.store.partitions[0] != c.partition) return 15;
      // The capacity must equal the number of nodes: 5 for the first case, and 0 for the empty
      // instance, which may not reserve anything.
      if (rig.store.capacities[0] != c.nodes) return 16;
      if (!rig.references_back()) return 17;
      return 0;
    });
    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.exit_code, 0) << c.nodes << " " << c.parts << "\n" << r.err;
    if (c.faults) EXPECT_NE(r.err.find("attempt to calculate the remainder with a divisor of zero"), std::string::npos);
  }
}

// A save that accepts the first hand-over and refuses the second with a prepared report.
struct SecondSaveRefused {
  nembra_test::SaveStore store;
  nembra_abi::ErrorReportBlock* refusal = nullptr;
  static nembra_abi::ErrorReportBlock* call(const void* context, const nembra_abi::SolutionRaw* s) {
    // The interface passes the context as const, but recording a hand-over changes the store, so
    // the const is cast away. The object behind it must itself be non-const, as `save` is in the
    // test below.
    auto* self = static_cast<SecondSaveRefused*>(const_cast<void*>(context));
    nembra_test::save_call(&self->store, s);
    // The hand-over is recorded before it is judged, so the refused partition is the second entry
    // and can still be inspected.
    return self->store.partitions.size() == 2 ? self->refusal : nullptr;
  }
};

TEST(SolverFailures, RefusedFinalHandOverComesBackUnchangedWithoutTheReport) {
  ChildResult r = run_child([] {
    Rig rig;
    if (!rig.open(600)) return 10;
    SecondSaveRefused save;
    save.refusal = nembra_algorithms::make_driver_error_report({3});
    // The table and the context pointer passed beside it belong together: size, alignment and call
    // must describe the same type, because call casts the context back to it.
    const nembra_abi::SaveSolutionTable table{nembra_test::never_called, sizeof(SecondSaveRefused),
                                              alignof(SecondSaveRefused), nullptr, nullptr,
                                              SecondSaveRefused::call};
    support::print("-\n");  // the line buffer exists before the heap is measured
    // Measured after the refusal was made, and compared before it is released, so the report
    // counts the same on both sides.
    const std::int64_t live = nembra_test::heap_live_bytes();
    nembra_abi::ErrorReportBlock* e = solver::solve_challenge(
        reinterpret_cast<const nembra_abi::ChallengeRaw*>(rig.instance), &save, &table, nullptr,
        reinterpret_cast<nembra_abi::ModuleBlock*>(rig.module.clone().into_raw()),
        reinterpret_cast<nembra_abi::StreamBlock*>(rig.stream.clone().into_raw()), rig.props);
    if (e != save.refusal) return 11;
    if (nembra_test::heap_live_bytes() != live) return 12;
    if (!rig.references_back()) return 13;
    if (save.store.partitions.size() != 2) return 14;
    if (save.store.partitions[1].size() != rig.instance->num_nodes) return 15;
    if (save.store.capacities[1] != rig.instance->num_nodes) return 16;
    e->table->release(e);
    support::flush_stdout();
    return 0;
  });
  ASSERT_TRUE(r.exited()) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // The final hand-over comes before the report, so a refusal there suppresses both the report and
  // the end line, while the settings have already been printed.
  EXPECT_EQ(r.out.find("=== FULL PROFILING ==="), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(">>> solve_challenge END"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("edge_flag_cap: 256\n"), std::string::npos) << r.out;
}

// The final read-back is a solve's last device-to-host copy; a failing one ends the call with
// its error, after the first hand-over only and without the report.
TEST(SolverFailures, FailedFinalReadBackSavesNothingMoreAndPrintsNoReport) {
  ChildResult r = run_child([] {
    Rig rig;
    if (!rig.open(600)) return 10;
    const std::uint64_t before = nembra_cpu_driver_call_count("cuMemcpyDtoHAsync_v2");
    // A full first solve counts the copies back to the host. The second solve repeats it, so
    // failing that same number hits its last copy without a fixed figure in the test.
    if (rig.solve() != nullptr) return 11;
    const std::uint64_t copies = nembra_cpu_driver_call_count("cuMemcpyDtoHAsync_v2") - before;
    support::flush_stdout();
    std::printf("--- second\n");
    // The solver's text does not pass through stdio, so the marker has to be out before the second
    // run begins or it would land after that run's lines.
    std::fflush(stdout);
    nembra_cpu_driver_inject("cuMemcpyDtoHAsync_v2", copies, 1);
    const std::uint64_t again = nembra_cpu_driver_call_count("cuMemcpyDtoHAsync_v2");
    nembra_abi::ErrorReportBlock* e = rig.solve();
    if (e == nullptr) return 12;
    // The same solve up to its last copy: the failing one.
    if (nembra_cpu_driver_call_count("cuMemcpyDtoHAsync_v2") - again != copies) return 15;
    std::printf("ERR %s\n", text_of(e).c_str());
    e->table->release(e);
    // Two partitions from the complete first solve and one from the second, whose refined result
    // must not have been saved.
    if (rig.store.partitions.size() != 3) return 13;
    if (!rig.references_back()) return 14;
    support::flush_stdout();
    return 0;
  });
  ASSERT_TRUE(r.exited()) << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // Cuts away the first run, whose report and end line would otherwise be found by the checks for
  // their absence.
  const std::string second = r.out.substr(r.out.find("--- second"));
  EXPECT_NE(second.find("ERR DriverError(CUDA_ERROR_INVALID_VALUE"), std::string::npos) << second;
  EXPECT_NE(second.find("edge_flag_cap: 256"), std::string::npos) << second;
  EXPECT_EQ(second.find("=== FULL PROFILING ==="), std::string::npos) << second;
  EXPECT_EQ(second.find("END"), std::string::npos) << second;
}

TEST(SolverFaults, ZeroBlockWidthFaultsAfterTheLookupsAndBeforeAnyBuffer) {
  ChildResult r = run_child([] {
    Rig rig;
    if (!rig.open(300)) return 10;
    // A limit of zero makes the block width zero, and the division by it raises the fault whose
    // message is checked at the end.
    rig.set_threads(0);
    const std::uint64_t lookups = nembra_cpu_driver_call_count("cuModuleGetFunction");
    const std::uint64_t allocs = nembra_cpu_driver_call_count("cuMemAllocAsync");
    try {
      rig.solve();
      return 11;
    } catch (...) {
    }
    // All twelve look-ups done and no allocation made places the division between the two steps.
    if (nembra_cpu_driver_call_count("cuModuleGetFunction") != lookups + 12) return 12;
    if (nembra_cpu_driver_call_count("cuMemAllocAsync") != allocs) return 13;
    if (!rig.references_back()) return 14;
    support::flush_stdout();
    return 0;
  });
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("attempt to divide by zero"), std::string::npos) << r.err;
}

TEST(SolverSetup, BlockWidthFollowsMaxThreadsPerBlock) {
  // The width is 128 unless the limit is smaller: 1024 gives 128 and 64 gives 64. A limit of -1
  // also gives 128.
  struct Case {
    std::int32_t threads;
    const char* block;
  } cases[] = {{1024, "block=(128,1,1)"}, {64, "block=(64,1,1)"}, {-1, "block=(128,1,1)"}};
  for (const Case& c : cases) {
    ChildResult r = run_child([&c] {
      Rig rig;
      if (!rig.open(300)) return 10;
      rig.set_threads(c.threads);
      // The first launch, the clustering one, has to succeed so that its shape is in the log;
      // failing the second one ends the run soon after.
      nembra_cpu_driver_inject("cuLaunchKernel", 2, 700);
      nembra_cpu_driver_log_clear();
      nembra_cpu_driver_log_enable(1);
      nembra_abi::ErrorReportBlock* e = rig.solve();
      nembra_cpu_driver_log_enable(0);
      if (e == nullptr) return 11;
      e->table->release(e);
      std::fputs(nembra_cpu_driver_log_text(), stdout);
      return 0;
    });
    ASSERT_EQ(r.exit_code, 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(launch hyperedge_clustering grid=\((\d+),1,1\) (block=\(\d+,1,1\)))")))
        << r.out;
    EXPECT_EQ(m[2], c.block) << c.threads;
  }
}

}  // namespace
