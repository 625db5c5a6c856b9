// The metered solver inside the assembled library, driven by the host CLI: a valid partition
// clearly better than round robin, the settings honoured, and no metered heap bytes left behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "command.h"
#include "text_growth.h"

namespace {

using HostRun = nembra_test::CommandRun;

HostRun run_host(const std::string& args) {
  return nembra_test::run_command(std::string(NEMBRA_TEST_EMULATOR NEMBRA_HOST) + " " + args + " 2>&1");
}

std::uint64_t figure(const std::string& out, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(pattern))) return UINT64_MAX;
  return std::stoull(m[1]);
}

TEST(LibrarySolve, MeteredSolveIsValidBetterThanRoundRobinAndLeavesNoHeap) {
  HostRun r = run_host("--track num_hyperedges=3000 --seed 5 --hyperparameters '{\"refinement\": 50}'");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("refinement: Some(Number(50))\nedge_flag_cap: 256\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(">>> solve_challenge END\n"), std::string::npos);
  EXPECT_NE(r.out.find("valid: true"), std::string::npos);
  const std::uint64_t rounds = figure(r.out, R"(refine1 \((\d+) rounds\))");
  EXPECT_GE(rounds, 1u);
  EXPECT_LE(rounds, 50u);
  const std::uint64_t rr = figure(r.out, R"(round_robin_connectivity_metric: (\d+))");
  const std::uint64_t metric = figure(r.out, R"(\nconnectivity_metric: (\d+))");
  ASSERT_NE(rr, UINT64_MAX) << r.out;
  ASSERT_NE(metric, UINT64_MAX) << r.out;
  EXPECT_LT(metric * 10, rr * 7);
  // Only the kept standard-output line buffer remains counted, less what the library released
  // without having raised it: the hyperparameter text (18 bytes), which the host allocated, and
  // the solver's printed lines, which the formatting routines built from the label on.
  const char* const labels[] = {"refinement: ",         "edge_flag_cap: ",       "load_function:     ",
                                "alloc_zeros:       ",  "init (cluster+assign): ", "refine1 (",
                                "  - GPU kernels:   ",  "  - GPU sort:      ",   "  - CPU sort:      ",
                                "  - execute_moves: ",  "balance:           ",   "refine2 (24 rounds): ",
                                "TOTAL:             "};
  std::int64_t lines = 0;
  for (const std::string label : labels) {
    const std::size_t at = r.out.find("\n" + label);
    ASSERT_NE(at, std::string::npos) << label;
    const std::size_t length = r.out.find('\n', at + 1) - at;  // with its line end
    lines += static_cast<std::int64_t>(nembra_test::grown_text_capacity(label.size(), length));
  }
  EXPECT_EQ(static_cast<std::int64_t>(figure(r.out, R"(curr_memory_usage: (-?\d+))")), 1024 - 18 - lines) << r.out;
}

}  // namespace
