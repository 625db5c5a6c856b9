// Host-side parts of the challenge that need no driver: the seed's random draws and generation
// parameters, the size rules, the Solution record, the text forms and the error value.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nembra_challenges/chacha.h"
#include "nembra_challenges/hypergraph.h"

namespace {

using namespace nembra_challenges;              // NOLINT
using namespace nembra_challenges::hypergraph;  // NOLINT

// Compares the host-side helpers with fixed tables, so that a change in rounding, draw order or
// layout shows up as a changed bit. Floats pass through bits(), which copies their four bytes into
// an integer, because an ordinary float comparison would treat 0.0 and -0.0 as equal. Seeds go
// through generation_params, while fixed words go straight to generation_params_from_draws, which
// separates the generator from the arithmetic. Text output is collected by a Sink whose callback
// can also report failure.
std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

TEST(ChaCha12, ZeroKeyKeystreamInWordOrderAcrossBlocks) {
  const std::uint8_t key[32] = {};
  ChaCha12 rng(key);
  const std::uint32_t block0[16] = {0x6a9af49b, 0x53f95507, 0x12ce1f81, 0xd583265f, 0xbbc32904, 0x1474e049,
                                    0xa589007e, 0x5f15ae2e, 0x79f86405, 0xc0e37ad2, 0x3428e82c, 0x798cfaac,
                                    0x2c9f623a, 0x1969dea0, 0x2fe80b61, 0xbe261341};
  for (std::uint32_t w : block0) EXPECT_EQ(rng.next_u32(), w);
  // A block holds 16 words, so this 17th draw makes the generator refill; a block counter that did
  // not advance would repeat word 0.
  EXPECT_EQ(rng.next_u32(), 0x4188d50bu) << "block 1 follows block 0";
}

struct SeedCase {
  const char* name;
  std::uint8_t seed[32];
  std::uint32_t params[7];
};

TEST(GenerationParams, MatchTheReferenceBitForBit) {
  SeedCase cases[3] = {
      {"all 00", {}, {0x41AD535E, 0x41BCBD15, 0x41A386A6, 0x41582AF4, 0x3E615098, 0x3C02EC00, 0x3BD3E28F}},
      {"00 01 .. 1f", {}, {0x41BFFF26, 0x41C176D6, 0x41A71D91, 0x412F9CDA, 0x3D1699F5, 0x3D969EFF, 0x3BFA9D22}},
      {"all ff", {}, {0x41BDDF27, 0x41E77308, 0x41A57D52, 0x41721906, 0x3E833586, 0x3C8DF70D, 0x3BF30087}},
  };
  // The comma keeps both assignments in the loop body. Case 0 needs no filling, since its empty
  // initialiser already zeroes the seed.
  for (int i = 0; i < 32; ++i) cases[1].seed[i] = static_cast<std::uint8_t>(i), cases[2].seed[i] = 0xff;
  for (const SeedCase& c : cases) {
    SCOPED_TRACE(c.name);
    support::Vec<float> p = generation_params(c.seed);
    ASSERT_EQ(p.size(), 20u);
    EXPECT_EQ(bits(p[0]), 0x41A00000u);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(bits(p[i + 1]), c.params[i]) << "entry " << i + 1;
    for (int i = 8; i < 20; ++i) EXPECT_EQ(bits(p[i]), 0u) << "entry " << i;
  }
}

TEST(GenerationParams, SameWordInEveryDraw) {
  struct Case {
    std::uint32_t word;
    std::uint32_t params[7];
  };
  // Word 0 gives the lower bounds (20, 19, 20, 1 and three zeros) and 0x80000000 the midpoints,
  // such as 20 + 0.5 * 4 = 22. The row 0x000000ff equals row 0, so the low eight bits must not
  // reach the result.
  const Case cases[] = {
      {0x00000000, {0x41A00000, 0x41980000, 0x41A00000, 0x3F800000, 0, 0, 0}},
      {0x000000ff, {0x41A00000, 0x41980000, 0x41A00000, 0x3F800000, 0, 0, 0}},
      {0x80000000, {0x41B00000, 0x41D00000, 0x41B80000, 0x41080000, 0x3E19999A, 0x3D4CCCCD, 0x3BA3D70A}},
      // The sums round to the bounds 24, 33 and 26.
      {0xffffffff, {0x41C00000, 0x42040000, 0x41D00000, 0x417FFFFF, 0x3E999999, 0x3DCCCCCC, 0x3C23D709}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const std::uint32_t draws[7] = {c.word, c.word, c.word, c.word, c.word, c.word, c.word};
    support::Vec<float> p = generation_params_from_draws(draws);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(bits(p[i + 1]), c.params[i]) << "entry " << i + 1;
  }
}

TEST(SizeRules, MaxPartSizeGenGridAndBitsetWords) {
  // The values agree with 1.03 * nodes / 64 rounded up: 63 nodes give 1.01 and so 2, 1000 give
  // 16.09 and so 17.
  const std::pair<std::uint32_t, std::uint32_t> mps[] = {{0, 0},     {1, 1},      {63, 2},     {64, 2},
                                                         {65, 2},    {128, 3},    {964, 16},   {1000, 17},
                                                         {10000, 161}, {100000, 1610}, {200000, 3219}};
  for (auto [nodes, expected] : mps) EXPECT_EQ(max_part_size(nodes, 64), expected) << nodes;

  const std::pair<std::uint32_t, std::uint32_t> grids[] = {{0, 0}, {1, 1}, {1024, 1}, {1025, 2}, {2048, 2}, {2049, 3}};
  for (auto [m, expected] : grids) EXPECT_EQ(gen_grid(m), expected) << m;

  // The count is the 64-bit words per node set, shifted left by the level: at level 3, 64 nodes
  // take 8 words and 65 take 16.
  for (std::uint32_t level = 1; level <= 5; ++level) {
    EXPECT_EQ(bipartition_words(1, level), 1u << level);
    EXPECT_EQ(bipartition_words(64, level), 1u << level);
    EXPECT_EQ(bipartition_words(65, level), 2u << level);
  }
}

TEST(Solution, SharesTheHostLayoutAndReadsOnlyItsLength) {
  std::uint32_t entries[5] = {3, 1, 4, 1, 5};
  // The fields are capacity, pointer and length, in that order. The view must report three entries
  // although five are readable, and must point at the same array.
  const nembra_abi::SolutionRaw raw{5, entries, 3};  // spare capacity
  const Solution& s = Solution::view(raw);
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(s.capacity(), 5u);
  EXPECT_EQ(s.data(), entries);
  EXPECT_EQ(s[2], 4u);

  support::Vec<std::uint32_t> v;
  for (std::uint32_t i = 0; i < 5; ++i) v.push(i);
  Solution owned(std::move(v));
  EXPECT_EQ(owned.size(), 5u);
  EXPECT_EQ(owned.capacity(), 8u);
  EXPECT_EQ(owned[4], 4u);
  EXPECT_EQ(Solution().size(), 0u);
}

struct Sink {
  // Must stay the first member: write() receives a pointer to head and casts it back to the whole
  // Sink.
  nembra_abi::TextSink head{&Sink::write};
  std::string text;
  int calls = 0;
  int answer = 0;
  static int write(nembra_abi::TextSink* self, const char* b, std::size_t n) {
    Sink* s = reinterpret_cast<Sink*>(self);
    ++s->calls;
    s->text.append(b, n);
    return s->answer;
  }
};

TEST(TextForms, EachNamesItsExpectedInputOnceAndPassesTheSinkResultOn) {
  struct Case {
    int (*op)(nembra_abi::TextSink*);
    const char* text;
  };
  const Case cases[] = {
      {expecting_track, "a string of the form 'key=value,key=value'"},
      {expecting_solution, "a base64 string of a compressed, binary-serialised Solution"},
      {expecting_solution_data, "struct SolutionData"},
      {expecting_solution_data_field, "field identifier"},
  };
  for (const Case& c : cases) {
    Sink ok;
    EXPECT_EQ(c.op(&ok.head), 0);
    EXPECT_EQ(ok.text, c.text);
    EXPECT_EQ(ok.calls, 1);
    // A non-zero answer from the sink has to come back unchanged, or a caller could not tell that
    // its output failed.
    Sink failing;
    failing.answer = 1;
    EXPECT_EQ(c.op(&failing.head), 1);
  }
}

TEST(ErrorReport, MessageChainAndDriverErrors) {
  ErrorReport e = ErrorReport::msg("inner");
  // Each context goes in front of the text so far, and e itself is changed, since the returned
  // value is dropped.
  e.context("middle").context("outer");
  EXPECT_EQ(std::string(e.to_text().view()), "outer: middle: inner");
  EXPECT_FALSE(e.is_driver_error());
  ErrorReport d = ErrorReport::from(DriverError{1000});
  ASSERT_TRUE(d.is_driver_error());
  EXPECT_EQ(d.driver_error().code, 1000u);
  EXPECT_EQ(std::string(d.to_text().view()), "DriverError(NEMBRA_ERROR_OUT_OF_FUEL, \"ran out of fuel\")");
}

}  // namespace
