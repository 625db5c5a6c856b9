// The library's metered copy of the challenge: its heap requests are counted (the parameter
// vector, the read-back vectors and the launch builders' lists), all of them are given back, and
// fuel is charged.
#include "device_fixture.h"
#include "support/metering.h"

namespace challenge_test {
namespace {

TEST_F(ChallengeDeviceTest, MeteredGenerationAndJudgeCountTheirHeapAndGiveItBack) {
  __fuel_remaining = std::int64_t(1) << 60;
  ModuleRef module = load();
  StreamRef stream = ctx->default_stream();
  const std::int64_t fuel0 = __fuel_remaining, curr0 = __curr_memory_usage, total0 = __total_memory_usage;
  auto r = Challenge::generate_instance(seed_of(6).bytes, Track{300}, module.clone(), stream.clone());
  ASSERT_TRUE(r.ok()) << r.error().to_text().view();
  // 80 bytes of parameters, three 4-byte read-backs, and per launch its argument list: 4 entries
  // of 8 bytes, doubled by a resize whenever full (6, 6, 4, 10, 8, 4, 5 x 11, 3, 17, 5, 8, 5
  // arguments).
  EXPECT_EQ(__total_memory_usage - total0, 80 + 12 + 1504);
  EXPECT_EQ(__curr_memory_usage, curr0);
  EXPECT_LT(__fuel_remaining, fuel0);

  const Challenge& ch = r.value();
  support::Vec<std::uint32_t> rr;
  for (std::uint32_t v = 0; v < ch.num_nodes; ++v) rr.push(v % 64);
  const Solution round_robin(std::move(rr));
  const std::int64_t total1 = __total_memory_usage;
  auto judged = ch.evaluate_connectivity_metric(round_robin, module.clone(), stream.clone());
  ASSERT_TRUE(judged.ok()) << judged.error().to_text().view();
  // The error flag, the 64 part counts and the metric read back; lists of 4, 4 and 5 arguments.
  EXPECT_EQ(__total_memory_usage - total1, 4 + 256 + 4 + 32 + 32 + 64);
  EXPECT_EQ(__curr_memory_usage, curr0) << "the test's own vector is not metered code";
}

}  // namespace
}  // namespace challenge_test
