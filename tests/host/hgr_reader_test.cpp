// The hMETIS file reader: what it accepts (comments, blanks, line ends, a real circuit file) and
// that every refusal names the line at fault.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hgr_reader.h"

namespace {

using nembra_host::HgrHypergraph;
using nembra_host::parse_hgr;

// Each row spells the same hypergraph in a different layout, so one set of expected lists serves
// them all. A new row must keep three hyperedges over four nodes, with the pins in the same order.
TEST(HgrReader, ReadsCommentsBlanksAndLineEndsIntoZeroBasedLists) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"plain", "3 4\n1 2\n2 3 4\n4\n"},
      {"comments, tabs, trailing blanks, no final line end",
       "% a comment\n  % indented comment\n3\t4 \n1  2\t\n% between\n2 3 4\n4"},
      {"CRLF and trailing empty lines", "3 4\r\n1 2\r\n2 3 4\r\n4\r\n\r\n\n% done\n"},
      {"lone CRs", "% c\r3 4\r1 2\r2 3 4\r4\r\r% done\r"},
      {"CR, CRLF and LF mixed", "3 4\r1 2\r\n2 3 4\n4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HgrHypergraph g;
    std::string error;
    // ASSERT leaves the whole test at the first row that fails to parse, since the lists below
    // would mean nothing then; later rows are not tried.
    ASSERT_TRUE(parse_hgr(c.text, g, error)) << error;
    EXPECT_EQ(g.num_hyperedges, 3u);
    EXPECT_EQ(g.num_nodes, 4u);
    // Pins of hyperedge h sit at offsets[h] up to, not including, offsets[h + 1]. The second line,
    // "2 3 4", fills positions 2 to 4 and is stored as 1, 2, 3, because file nodes count from 1.
    EXPECT_EQ(g.hyperedge_offsets, (std::vector<std::uint32_t>{0, 2, 5, 6}));
    EXPECT_EQ(g.hyperedge_nodes, (std::vector<std::uint32_t>{0, 1, 1, 2, 3, 3}));
  }
  // Nodes that no hyperedge names are still nodes.
  HgrHypergraph g;
  std::string error;
  ASSERT_TRUE(parse_hgr("1 7\n3\n", g, error)) << error;
  EXPECT_EQ(g.num_nodes, 7u);
  EXPECT_EQ(g.hyperedge_nodes, (std::vector<std::uint32_t>{2}));
}

TEST(HgrReader, RefusesWeightedAndMalformedFilesAtTheirLine) {
  const struct {
    // A std::string, not a char pointer, so that a row can hold a zero byte: the row with "\0"
    // passes its length, 11, or the text would end after "1 2".
    std::string text;
    const char* error;
  } cases[] = {
      {"", "line 1: the file ends before the header"},
      {"% only a comment\n", "line 2: the file ends before the header"},
      {"2 3 1\n1 2 5\n1 3 2\n", "line 1: weighted hypergraphs (format 1) are not supported"},
      {"2 3 10\n1 2\n1 3\n5\n5\n5\n", "line 1: weighted hypergraphs (format 10)"},
      {"% c\n2 3 11\n", "line 2: weighted hypergraphs (format 11)"},
      {"2 3 7\n", "line 1: unknown format field 7 in the header"},
      {"2 3 11 1\n", "line 1: the header has more than three fields"},
      {"% none\n0 5\n", "line 2: the header has 0 hyperedges; an instance needs at least one"},
      {"2 3\r1 2\r1 4\r", "line 3: node 4 is outside 1..3"},
      {"2 3\r\n\r1 2\r\n", "line 2: hyperedge 1 has no nodes"},
      {"2\n", "line 1: the header needs two counts"},
      {"\n2 3\n", "line 1: the header needs two counts"},
      {"x 3\n", "line 1: in the header: unexpected character 'x'"},
      {"1 3\n1 -2\n", "line 2: unexpected character '-'"},
      {"1 3\n1 +2\n", "line 2: unexpected character '+'"},
      {"1 3\n1 2.0\n", "line 2: unexpected character '.'"},
      {std::string("1 3\n1 2\0 3\n", 11), "line 2: unexpected character 0x00"},
      {"1 3\n1\v2\n", "line 2: unexpected character 0x0b"},
      {"1 3\n1 4\n", "line 2: node 4 is outside 1..3"},
      {"1 3\n0 1\n", "line 2: node 0 is outside 1..3"},
      {"1 3\n1 4294967296\n", "line 2: a count above 4294967295"},
      {"4294967296 3\n", "line 1: in the header: a count above 4294967295"},
      {"1 3\n2 3 2\n", "line 2: node 2 appears twice in this hyperedge"},
      {"2 3\n1 2\n\n", "line 3: hyperedge 2 has no nodes"},
      {"2 3\n1 2\n   \n1\n", "line 3: hyperedge 2 has no nodes"},
      {"2 3\n1 2\n", "line 3: the file ends after 1 of the header's 2 hyperedges"},
      {"3 3\n1 2\n% c\n2", "line 5: the file ends after 2 of the header's 3 hyperedges"},
      {"1 3\n1 2\n\n3\n", "line 4: more lines than the header's 1 hyperedges"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HgrHypergraph g;
    std::string error;
    EXPECT_FALSE(parse_hgr(c.text, g, error));
    // rfind at position 0 tests for a prefix, so a row may give only the start of the message, as
    // the format 10 row does.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

TEST(HgrReader, HeaderCountsAboveTheCallersLimitAreRefusedBeforeAnyAllocation) {
  HgrHypergraph g;
  std::string error;
  // 4000000000 still fits in 32 bits, so it is the caller's limit that refuses it here and not the
  // check for counts above 4294967295.
  EXPECT_FALSE(parse_hgr("1 4000000000\n1\n", g, error, 1000));
  EXPECT_EQ(error, "line 1: the header asks for 4000000000 nodes, more than the 1000 that can be read here");
  EXPECT_FALSE(parse_hgr("1001 3\n1\n", g, error, 1000));
  EXPECT_EQ(error, "line 1: the header asks for 1001 hyperedges, more than the 1000 that can be read here");
  // The limit is inclusive: exactly 1000 nodes pass, and the highest one, 1000, is a valid pin.
  EXPECT_TRUE(parse_hgr("1 1000\n1000\n", g, error, 1000)) << error;
}

TEST(HgrReader, ReadsTheCircuitFile) {
  if (std::string(NEMBRA_IBM01).empty()) GTEST_SKIP() << "ibm01.hgr not found beside the checkout";
  HgrHypergraph g;
  std::string error;
  ASSERT_TRUE(nembra_host::read_hgr_file(NEMBRA_IBM01, g, error)) << error;
  EXPECT_EQ(g.num_hyperedges, 14111u);
  EXPECT_EQ(g.num_nodes, 12752u);
  EXPECT_EQ(g.hyperedge_nodes.size(), 50566u);
  // One offset more than there are hyperedges, 14111 + 1. ASSERT because the offsets are indexed
  // next.
  ASSERT_EQ(g.hyperedge_offsets.size(), 14112u);
  // Its first net is "12704 8118".
  EXPECT_EQ(g.hyperedge_offsets[1], 2u);
  // 12704 becomes 12703 and stays ahead of 8117: pins keep the file's order and are not sorted.
  EXPECT_EQ(g.hyperedge_nodes[0], 12703u);
  EXPECT_EQ(g.hyperedge_nodes[1], 8117u);
}

TEST(HgrReader, AMissingFileIsRefusedWithItsPath) {
  HgrHypergraph g;
  std::string error;
  EXPECT_FALSE(nembra_host::read_hgr_file("/nonexistent/x.hgr", g, error));
  // No "line N: " prefix here, as no text was read; the ending is the system's own wording for a
  // missing file.
  EXPECT_EQ(error, "cannot open /nonexistent/x.hgr: No such file or directory");
}

}  // namespace
