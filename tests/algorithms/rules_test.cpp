// The solver's host-side rules: settings values, ordering path, stall rule, the millisecond form,
// the seeded hasher and the driver-error report.
#include <gtest/gtest.h>

#include <string>

#include "nembra_algorithms/driver_error_report.h"
#include "nembra_algorithms/seeded_hasher.h"
#include "rules.h"

namespace {

using namespace nembra_algorithms::hypergraph::corvale_opt_v2;  // NOLINT
using nembra_entry::json::Str;
using nembra_entry::json::Value;

// One input and what each of the two settings makes of it. make is a plain function pointer, so
// every case builds its Value only when the loop reaches it.
struct SettingCase {
  const char* what;
  Value (*make)();
  std::uint64_t edge_flag_cap;
  std::uint64_t refinement;  // with a default of 400
};

// An integer that fits a signed 64-bit number is clamped to the setting's range: 6000 becomes 2048
// for the cap and 5000 for the refinement. Everything else, including 2^63 and the whole-valued
// double 300.0, counts as no setting and gives the default.
TEST(Settings, ValueRulesForBothKeys) {
  const SettingCase cases[] = {
      {"0", [] { return Value::u64(0); }, 1, 50},
      {"49", [] { return Value::u64(49); }, 49, 50},
      {"1000", [] { return Value::u64(1000); }, 1000, 1000},
      {"5000", [] { return Value::u64(5000); }, 2048, 5000},
      {"6000", [] { return Value::u64(6000); }, 2048, 5000},
      {"2^63-1", [] { return Value::u64(9223372036854775807ull); }, 2048, 5000},
      {"2^63", [] { return Value::u64(9223372036854775808ull); }, 256, 400},
      {"2^64-1", [] { return Value::u64(18446744073709551615ull); }, 256, 400},
      {"-5", [] { return Value::i64(-5); }, 1, 50},
      {"300.0", [] { return Value::f64(300.0); }, 256, 400},
      {"-0.0", [] { return Value::f64(-0.0); }, 256, 400},
      {"true", [] { return Value::boolean(true); }, 256, 400},
      {"null", [] { return Value::null(); }, 256, 400},
      {"\"300\"", [] { return Value::string(Str("300")); }, 256, 400},
  };
  for (const SettingCase& c : cases) {
    Value v = c.make();
    EXPECT_EQ(setting_value(&v, kEdgeFlagCapMin, kEdgeFlagCapMax, kEdgeFlagCapDefault), c.edge_flag_cap) << c.what;
    EXPECT_EQ(setting_value(&v, kRefinementMin, kRefinementMax, 400), c.refinement) << c.what;
  }
  // A null pointer stands for a key that is absent, which gives the default as well.
  EXPECT_EQ(setting_value(nullptr, kEdgeFlagCapMin, kEdgeFlagCapMax, kEdgeFlagCapDefault), 256u);
}

// Both choices change at the same size, so 19999 and 20000 are tested on either side of it. The
// large instance gets more rounds by default but a stall rule that starts earlier and tolerates a
// shorter run.
TEST(Settings, DefaultRefinementAndStallThresholdsSwitchAt20000Hyperedges) {
  EXPECT_EQ(default_refinement(0), 400u);
  EXPECT_EQ(default_refinement(19999), 400u);
  EXPECT_EQ(default_refinement(20000), 500u);
  StallRule small = StallRule::for_instance(19999);
  StallRule large = StallRule::for_instance(20000);
  EXPECT_EQ(small.after_round, 90u);
  EXPECT_EQ(small.limit, 30);
  EXPECT_EQ(large.after_round, 70u);
  EXPECT_EQ(large.limit, 20);
}

// One pass sorts 8 bits of the key, so the pass count is the number of bytes the largest gain
// needs: 255 fits one, 256 needs two, 65536 three. Zero and gains from 2^24 up go to the host with
// no passes, while a negative maximum still takes one.
TEST(Ordering, PathAndPassCountByLargestGain) {
  struct Case {
    std::int32_t max_gain;
    bool host;
    std::uint32_t passes;
  } cases[] = {{0, true, 0},          {1, false, 1},         {255, false, 1},      {256, false, 2},
               {65535, false, 2},     {65536, false, 3},     {16777215, false, 3}, {16777216, true, 0},
               {2147483647, true, 0}, {-1, false, 1},        {INT32_MIN, false, 1}};
  for (const Case& c : cases) {
    OrderingChoice got = choose_ordering(c.max_gain);
    EXPECT_EQ(got.host, c.host) << c.max_gain;
    EXPECT_EQ(got.passes, c.passes) << c.max_gain;
  }
}

// Feeds one-move rounds from `first_one_move_round` on (rounds before move two nodes); returns the
// index of the round that stalls, or -1 when none does before `rounds`.
std::int64_t stall_round(StallRule rule, std::uint64_t first_one_move_round, std::uint64_t rounds) {
  // rule arrived by value, so its count builds up in this call alone and the caller's rule is
  // untouched.
  for (std::uint64_t i = 0; i < rounds; ++i) {
    if (rule.stalls(i >= first_one_move_round ? 1 : 2, i)) return static_cast<std::int64_t>(i);
  }
  return -1;
}

// Small instances count rounds after 90: round 91 makes the count 1, round 120 makes it 30, and
// round 121 exceeds the limit of 30. Large ones count from 71, so the 21st one-move round is 91.
TEST(StallRule, EndsAfterTheRunPassesItsLimit) {
  // Every round moves one node: counting starts above the threshold round.
  EXPECT_EQ(stall_round(StallRule::for_instance(100), 0, 400), 121);
  EXPECT_EQ(stall_round(StallRule::for_instance(30000), 0, 400), 91);
  // Moving two nodes in rounds 0 to 90 changes nothing, because those rounds are not counted
  // anyway.
  EXPECT_EQ(stall_round(StallRule::for_instance(100), 91, 400), 121);
  // Never within the smallest round limit.
  EXPECT_EQ(stall_round(StallRule::for_instance(100), 0, 121), -1);
}

TEST(StallRule, AnotherCountRestartsTheRun) {
  StallRule rule = StallRule::for_instance(100);
  // Rounds 91 to 120 are thirty rounds, which reaches the limit without passing it.
  for (std::uint64_t i = 91; i < 121; ++i) ASSERT_FALSE(rule.stalls(1, i));
  EXPECT_EQ(rule.count, 30);
  EXPECT_FALSE(rule.stalls(2, 121));
  EXPECT_EQ(rule.count, 0);
  // The run starts again from 0: rounds 122 to 151 bring it back to 30 and round 152 is the one
  // too many.
  for (std::uint64_t i = 122; i < 152; ++i) ASSERT_FALSE(rule.stalls(1, i));
  EXPECT_TRUE(rule.stalls(1, 152));
  // A one-move round at the threshold itself does not count.
  StallRule at = StallRule::for_instance(100);
  // The count is set by hand to show that round 90 resets a run rather than just leaving it alone.
  at.count = 5;
  EXPECT_FALSE(at.stalls(1, 90));
  EXPECT_EQ(at.count, 0);
}

// Rounding works on the binary value of the milliseconds. 0.125 and 0.375 are exact ties and go to
// the even digit, giving 0.12 and 0.38, while 0.135 is stored slightly above the tie and gives
// 0.14.
TEST(Report, MillisecondsWithTwoDecimalsHalfToEven) {
  struct Case {
    std::uint64_t micros;
    const char* text;
  } cases[] = {{0, "0.00"},       {4, "0.00"},          {5, "0.01"},  // 0.005 is a little above
               {125, "0.12"},     {135, "0.14"},        {375, "0.38"},     {999, "1.00"},
               {1000, "1.00"},    {1234567, "1234.57"}, {1000000000000ull, "1000000000.00"}};
  for (const Case& c : cases) {
    support::Text t;
    append_ms(t, c.micros);
    EXPECT_EQ(std::string(t.view()), c.text) << c.micros;
  }
  // 1 s and 234567891 ns are 1234567.891 microseconds; the fraction is cut off, not rounded.
  EXPECT_EQ((Duration{1, 234567891}.micros()), static_cast<u128>(1234567));
}

// An all-zero seed leaves the bare constants in the state, which gives the base that the second
// half compares against.
TEST(SeededHasher, BigEndianWordsXoredWithTheConstants) {
  std::uint8_t seed[32] = {};
  nembra_algorithms::HashState zero = nembra_algorithms::seeded_hasher(seed);
  EXPECT_EQ(zero.k0, 0x452821E638D01377ull);
  EXPECT_EQ(zero.k1, 0xBE5466CF34E90C6Cull);
  EXPECT_EQ(zero.k2, 0xC0AC29B7C97C50DDull);
  EXPECT_EQ(zero.k3, 0x3F84D5B5B5470917ull);
  // Byte 0 must land in the top byte of k0 and byte 31 in the lowest byte of k3; a little-endian
  // read would swap these places.
  seed[0] = 0x01;
  seed[31] = 0xFF;
  nembra_algorithms::HashState s = nembra_algorithms::seeded_hasher(seed);
  EXPECT_EQ(s.k0, 0x452821E638D01377ull ^ 0x0100000000000000ull);
  EXPECT_EQ(s.k1, zero.k1);
  EXPECT_EQ(s.k3, 0x3F84D5B5B5470917ull ^ 0xFFull);
}

// Renders a report through its own function table. The callback receives only the base pointer and
// casts it back to Sink, so base has to stay the first member.
std::string display(nembra_abi::ErrorReportBlock* r, bool debug) {
  struct Sink {
    nembra_abi::TextSink base;
    std::string text;
  } sink{{[](nembra_abi::TextSink* self, const char* p, std::size_t n) {
           reinterpret_cast<Sink*>(self)->text.append(p, n);
           return 0;
         }},
         {}};
  nembra_abi::ErrorRef e = r->table->view(r);
  (debug ? e.table->debug : e.table->display)(e.object, &sink.base);
  return sink.text;
}

TEST(DriverErrorReport, ShowsTheDriverErrorAndAnswersItsType) {
  nembra_abi::ErrorReportBlock* r = nembra_algorithms::make_driver_error_report({1000});
  EXPECT_EQ(display(r, false), "DriverError(NEMBRA_ERROR_OUT_OF_FUEL, \"ran out of fuel\")");
  // The query answers with a pointer to the stored code when both id halves match and with null
  // otherwise. The code is read before release gives the report up.
  auto* code = static_cast<std::uint32_t*>(r->table->type_query(r, nembra_algorithms::kDriverErrorTypeId.lo,
                                                                nembra_algorithms::kDriverErrorTypeId.hi));
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(*code, 1000u);
  EXPECT_EQ(r->table->type_query(r, 1, 2), nullptr);
  r->table->release(r);
}

}  // namespace
