// The solver's kernels run on host memory with the launch shapes the solver uses: connectivity
// gains against a brute-force metric, the radix passes against a stable sort, the part-size
// limits of the assignment, execution and balancing kernels, and independence of block order.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "harness.h"
#include "nembra_kernels/solver.h"
#include "oracles.h"
#include "pipeline.h"

namespace {

using kt::Arg;
using kt::Bytes;
using nembra_kernels::solver::kNoMove;
namespace solver = nembra_kernels::solver;

// Checks the solver's kernels by launching them on small hypergraphs and comparing the results
// with plain host computations. Helpers wrap the stages: propose yields a target and a gain per
// node, radix_order sorts the nodes by gain, execute applies the moves in that order, and balance
// repairs part sizes. solve chains them after an initial assignment, as a full run would. State
// passes between stages as host vectors, except for the proposal working space, which a caller may
// keep so that round counts and neutral-move counts carry over. Many launches take an order seed,
// and results must not depend on it.
constexpr std::uint32_t kBlock = 128;

std::uint32_t grid_of(std::uint64_t count, std::uint32_t block) {
  // Rounds up, so 129 items in blocks of 128 need 2 blocks. A count of 0 gives 0 blocks, which
  // happens for the hyperedge launch of a graph without hyperedges. The 64-bit count keeps the
  // addition from wrapping.
  return static_cast<std::uint32_t>((count + block - 1) / block);
}

// A hypergraph held both ways, as the challenge holds it.
struct Graph {
  std::uint32_t num_nodes = 0, num_hyperedges = 0;
  // The members of hyperedge h are members[offsets[h]] up to, but not including, members[offsets[h
  // + 1]]. The node arrays use the same layout the other way round, and both pairs must describe
  // the same pins.
  std::vector<std::uint32_t> offsets, members, node_offsets, node_hyperedges;
};

// Flattens the edge lists into members while collecting each node's hyperedges on the side. Edges
// {0, 1} and {0, 3} give offsets 0, 2, 4 and members 0, 1, 0, 3. Hyperedges are visited in
// ascending order, so each node's list is ascending too. Every member must be below n, because
// of_node is indexed without a check, and a member repeated in one edge would be stored twice on
// both sides.
Graph from_members(std::uint32_t n, const std::vector<std::vector<std::uint32_t>>& edges) {
  Graph g;
  g.num_nodes = n;
  g.num_hyperedges = static_cast<std::uint32_t>(edges.size());
  std::vector<std::vector<std::uint32_t>> of_node(n);
  g.offsets.push_back(0);
  for (std::uint32_t h = 0; h < edges.size(); ++h) {
    for (std::uint32_t v : edges[h]) {
      g.members.push_back(v);
      of_node[v].push_back(h);
    }
    g.offsets.push_back(static_cast<std::uint32_t>(g.members.size()));
  }
  g.node_offsets.push_back(0);
  for (const auto& hs : of_node) {
    g.node_hyperedges.insert(g.node_hyperedges.end(), hs.begin(), hs.end());
    g.node_offsets.push_back(static_cast<std::uint32_t>(g.node_hyperedges.size()));
  }
  return g;
}

// Each edge takes the front of a freshly shuffled list of all nodes, so its members are distinct
// and its size lies between 1 and min(max_size, n). Both of those must be nonzero, since they feed
// a modulo. The standard fixes the output of mt19937 but not how std::shuffle uses it, so graphs
// may differ between standard libraries.
Graph random_graph(std::mt19937& rng, std::uint32_t n, std::uint32_t m, std::uint32_t max_size) {
  std::vector<std::vector<std::uint32_t>> edges(m);
  for (auto& e : edges) {
    const std::uint32_t size = 1 + rng() % std::min(max_size, n);
    std::vector<std::uint32_t> all(n);
    std::iota(all.begin(), all.end(), 0u);
    std::shuffle(all.begin(), all.end(), rng);
    e.assign(all.begin(), all.begin() + size);
  }
  return from_members(n, edges);
}

// Takes the kept node count and the node arrays built after the shuffle, so the graph has no trace
// of the removed nodes. The generation-numbered vectors of the instance are left behind on
// purpose, as their indices would not match.
Graph of_instance(const kt::Instance& in) {
  Graph g;
  g.num_nodes = in.num_nodes;
  g.num_hyperedges = in.num_hyperedges;
  g.offsets = in.offsets;
  g.members = in.members;
  g.node_offsets = in.node_offsets;
  g.node_hyperedges = in.node_hyperedges;
  return g;
}

std::uint64_t metric(const Graph& g, const std::vector<std::uint32_t>& partition) {
  return kt::connectivity_metric(g.num_hyperedges, g.offsets, g.members, partition);
}

// Entries outside the range are skipped rather than written past the end, so the counts add up to
// less than the node count when a partition holds invalid parts. The result is signed because the
// kernels keep part sizes as 32-bit signed integers.
std::vector<std::int32_t> counts_of(const std::vector<std::uint32_t>& partition, std::uint32_t num_parts) {
  std::vector<std::int32_t> c(num_parts, 0);
  for (std::uint32_t p : partition) {
    if (p < num_parts) ++c[p];
  }
  return c;
}

std::uint32_t max_part_size_of(std::uint32_t n, std::uint32_t parts) {
  // Three percent above the average, rounded up: 2000 nodes in 16 parts give 125 * 1.03 = 128.75,
  // so 129. With 64 nodes in 64 parts the limit is 2, not 1. Single precision is part of the rule,
  // since another precision could round differently near a whole number.
  const float q = float(n) / float(parts) * 1.03f;
  return static_cast<std::uint32_t>(std::ceil(q));
}

// Device buffers of a hypergraph, shared by the kernels of one run.
struct GraphBufs {
  // Filled once and reused over many rounds, as the kernels only need the partition renewed. The
  // node and hyperedge counts still come from the Graph, so the two must be passed together.
  Bytes offsets, members, node_offsets, node_hyperedges;
  explicit GraphBufs(const Graph& g)
      : offsets(Bytes::of(g.offsets)), members(Bytes::of(g.members)), node_offsets(Bytes::of(g.node_offsets)),
        node_hyperedges(Bytes::of(g.node_hyperedges)) {}
};

struct Proposals {
  // Both vectors are indexed by node. A node without a proposal has kNoMove as its target and gain
  // 0; a gain of 1 marks a neutral move and 2 or more an improving one, so gains are compared
  // through encode_gain and metric_reduction.
  std::vector<std::uint32_t> targets;
  std::vector<std::int32_t> gains;
  std::int32_t count = 0;
  bool fault = false;
};

// The proposal kernel's working space with every node's state entry (rounds seen, neutral moves
// made) set to state.
Bytes proposal_space(std::uint32_t n, std::uint32_t cap, std::uint64_t state = 0) {
  // There are cap words per node, and the first n of them are the state entries. The upper 32 bits
  // of an entry count rounds, so a state of 1 << 32 makes the next round an odd one. cap must be
  // at least 1 for the entries to fit.
  std::vector<std::uint64_t> space(std::uint64_t(n) * cap, 0);
  for (std::uint64_t v = 0; v < n; ++v) space[v] = state;
  return Bytes::of(space);
}

// One proposal step: precompute_edge_flags then compute_refinement_moves. The flag words and
// outputs start as garbage, since the solver never clears them between rounds. The working space
// is fresh (round 0, moves to higher parts) unless the caller keeps one across rounds.
Proposals propose(const Graph& g, GraphBufs& gb, const std::vector<std::uint32_t>& partition, std::uint32_t num_parts,
                  std::uint32_t max_size, std::uint32_t cap = 256, std::uint32_t order_seed = 0,
                  Bytes* space = nullptr) {
  Bytes fresh = space == nullptr ? proposal_space(g.num_nodes, cap) : Bytes{};
  // A space passed in must have been created with the same node count and cap as this call,
  // because the kernel receives cap as a separate argument. Its contents are updated in place,
  // which is how the next call knows the round.
  Bytes& samples = space == nullptr ? fresh : *space;
  Bytes part = Bytes::of(partition);
  // Counted from the partition of this very call, so the sizes the kernel tests against the limit
  // cannot lag behind the moves of an earlier round.
  Bytes sizes = Bytes::of(counts_of(partition, num_parts));
  Bytes flags_a = Bytes::of(std::vector<std::uint64_t>(g.num_hyperedges, ~0ull));
  Bytes flags_b = Bytes::of(std::vector<std::uint64_t>(g.num_hyperedges, 0x5555ull));
  // The filler values 7 and 99 make a node that the kernel skipped show up in the tests, where a
  // zero could pass for a real answer. The counter below is different: it starts from zero.
  Bytes targets = Bytes::of(std::vector<std::uint32_t>(g.num_nodes, 7));
  Bytes gains = Bytes::of(std::vector<std::int32_t>(g.num_nodes, 99));
  Bytes count = Bytes::zeros<std::int32_t>(1);
  Proposals out;
  out.fault |= kt::run("precompute_edge_flags", grid_of(g.num_hyperedges, kBlock), kBlock,
                       {Arg::u32(g.num_hyperedges), Arg::u32(g.num_nodes), Arg::of(gb.members), Arg::of(gb.offsets),
                        Arg::of(part), Arg::of(flags_a), Arg::of(flags_b)},
                       nullptr, order_seed)
                   .fault;
  // Must follow the flag launch, since it reads flags_a and flags_b, which hold garbage until
  // then.
  out.fault |= kt::run("compute_refinement_moves", grid_of(g.num_nodes, kBlock), kBlock,
                       {Arg::u32(g.num_nodes), Arg::u32(num_parts), Arg::u32(max_size), Arg::of(gb.node_hyperedges),
                        Arg::of(gb.node_offsets), Arg::of(part), Arg::of(sizes), Arg::of(flags_a), Arg::of(flags_b),
                        Arg::of(targets), Arg::of(gains), Arg::of(count), Arg::u32(cap), Arg::of(samples)},
                       nullptr, order_seed)
                   .fault;
  out.targets = targets.as<std::uint32_t>();
  out.gains = gains.as<std::int32_t>();
  out.count = count.as<std::int32_t>()[0];
  return out;
}

TEST(SolverProposals, GainsAreTheMetricReductionOfTheBestMoveWithRoom) {
  std::mt19937 rng(11);
  struct Case {
    std::uint32_t n, m, max_edge, parts;
    bool tight;  // max_part_size just above the average part, so some targets are full
  };
  const Case cases[] = {{30, 40, 6, 4, false}, {50, 80, 10, 8, true}, {200, 150, 12, 64, false},
                        {300, 400, 5, 64, true}, {12, 30, 12, 3, false}};
  std::int32_t neutral = 0;
  for (const Case& c : cases) {
    for (int trial = 0; trial < 4; ++trial) {
      const Graph g = random_graph(rng, c.n, c.m, c.max_edge);
      std::vector<std::uint32_t> partition(c.n);
      for (auto& p : partition) p = rng() % c.parts;
      const std::vector<std::int32_t> sizes = counts_of(partition, c.parts);
      // With max_size = n no target can be full: node v itself sits in another part, so a target
      // holds at most n - 1 nodes.
      const std::uint32_t max_size =
          c.tight ? *std::max_element(sizes.begin(), sizes.end()) : c.n;  // tight: the largest parts are full
      GraphBufs gb(g);
      // Even rounds move only to higher parts, odd rounds only to lower ones.
      const bool upwards = trial % 2 == 0;
      // The cap of 2048 is out of reach here. The largest case has at most 400 * 5 = 2000 pins in
      // total, so sampling cannot drop a candidate and the result can be held to the exact
      // brute-force best.
      Bytes space = proposal_space(c.n, 2048, upwards ? 0 : std::uint64_t(1) << 32);
      const Proposals pr = propose(g, gb, partition, c.parts, max_size, 2048, 0, &space);
      ASSERT_FALSE(pr.fault);
      const std::vector<std::uint64_t> after = space.as<std::uint64_t>();
      const std::uint64_t before = metric(g, partition);
      std::int32_t moves = 0;
      for (std::uint32_t v = 0; v < c.n; ++v) {
        const std::uint32_t p = partition[v];
        // The round count went up; a neutral proposal was counted.
        EXPECT_EQ(after[v] >> 32, upwards ? 1u : 2u);
        EXPECT_EQ(solver::neutral_moves_of(after[v]), pr.gains[v] == 1 ? 1u : 0u);
        // The best admissible gain by brute force.
        std::int64_t best = 0;
        for (std::uint32_t q = 0; q < c.parts; ++q) {
          // Mirrors the rules for an admissible move: another part, with room, in this round's
          // direction, and not leaving the source empty. If the kernel's rules change, this line
          // has to change with them.
          if (q == p || sizes[q] >= std::int32_t(max_size) || sizes[p] <= 1 || (q > p) != upwards) continue;
          std::vector<std::uint32_t> moved = partition;
          moved[v] = q;
          // Both metrics are unsigned, so they are converted before the subtraction; a move that
          // makes things worse would otherwise wrap to a huge gain. Starting from 0 means that
          // best never goes negative.
          best = std::max<std::int64_t>(best, std::int64_t(before) - std::int64_t(metric(g, moved)));
        }
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " parts=" << c.parts << " node " << v);
        // No proposal is correct only if no admissible move improves the metric. A neutral move
        // may still have been possible, as this branch does not rule one out.
        if (pr.targets[v] == kNoMove) {
          EXPECT_EQ(pr.gains[v], 0);
          EXPECT_LE(best, 0);
          continue;
        }
        ++moves;
        const std::uint32_t t = pr.targets[v];
        ASSERT_LT(t, c.parts);
        EXPECT_NE(t, p);
        EXPECT_EQ(t > p, upwards);
        EXPECT_LT(sizes[t], std::int32_t(max_size));
        EXPECT_GT(sizes[p], 1);
        std::vector<std::uint32_t> moved = partition;
        moved[v] = t;
        // Two separate checks: the reported gain is the true one for the chosen target, and below,
        // no other admissible target would have gained more. Ties between targets are left open.
        EXPECT_EQ(pr.gains[v], solver::encode_gain(std::int64_t(before) - std::int64_t(metric(g, moved))));
        EXPECT_EQ(solver::metric_reduction(pr.gains[v]), best);
        if (pr.gains[v] == 1) {
          EXPECT_LE(sizes[t], sizes[p]);  // a neutral move never grows a larger part
          ++neutral;
        }
      }
      EXPECT_EQ(pr.count, moves);
    }
  }
  // Makes sure the neutral branch above was reached at least once, as its checks would otherwise
  // prove nothing.
  EXPECT_GT(neutral, 0);
}

TEST(SolverProposals, NodeAloneInItsPartStaysAndSmallerTargetWinsTies) {
  // Parts: 0 = {0}, 1 = {1, 2}, 2 = {3}, 3 = {4, 5}.
  const Graph g = from_members(6, {{0, 1}, {0, 3}, {4, 0, 3}, {4, 5}});
  const std::vector<std::uint32_t> partition = {0, 1, 1, 2, 3, 3};
  GraphBufs gb(g);
  Bytes odd = proposal_space(6, 256, std::uint64_t(1) << 32);  // an odd round: moves to lower parts
  // A limit of 6 equals the node count, so no target is refused for lack of room and only
  // direction and the emptying rule restrict the moves.
  const Proposals pr = propose(g, gb, partition, 4, 6, 256, 0, &odd);
  EXPECT_EQ(pr.targets[0], kNoMove);  // would empty part 0
  EXPECT_EQ(pr.targets[3], kNoMove);  // would empty part 2
  // Node 4: {4,0,3} would lose part 3 (+1) but {4,5} would gain a part (-1) for any target, so
  // at most a neutral move towards a part no larger than its own.
  EXPECT_TRUE(pr.targets[4] == kNoMove || pr.targets[4] == 0 || pr.targets[4] == 2);
  EXPECT_EQ(pr.gains[4], pr.targets[4] == kNoMove ? 0 : solver::encode_gain(0));
  // Node 1 moving to part 0 joins {0,1} (+1); node 2 has no hyperedge.
  EXPECT_EQ(pr.targets[1], 0u);
  EXPECT_EQ(pr.gains[1], solver::encode_gain(1));
  EXPECT_EQ(pr.targets[2], kNoMove);
  EXPECT_EQ(pr.targets[5], kNoMove);  // its only hyperedge lies in its own part
  // Node 1 always counts, and node 4 only if it took its optional neutral move.
  EXPECT_EQ(pr.count, 1 + (pr.targets[4] != kNoMove));

  // Equal gains: node 0 of part 0 (size 3) ties with parts 1 and 2; part 2 is smaller.
  const Graph t = from_members(7, {{0, 1}, {0, 4}, {1, 2}, {4, 5}});
  const std::vector<std::uint32_t> tp = {0, 1, 1, 0, 2, 3, 0};
  GraphBufs tb(t);
  // With no working space passed, this is round 0, and parts 1 and 2 both lie above part 0.
  // Choosing by lowest index would give part 1, so the expected 2 shows that size decides: part 1
  // holds two nodes, part 2 one.
  const Proposals tie = propose(t, tb, tp, 4, 7);
  EXPECT_EQ(tie.gains[0], solver::encode_gain(1));
  EXPECT_EQ(tie.targets[0], 2u);
}

TEST(SolverProposals, SamplingCapLimitsCandidateParts) {
  // Node 0 is alone in part 0 in its hyperedges {0,1} (part 1), {0,2} and {0,3} (part 2): with a
  // cap of 1 only part 1 is a candidate (gain 3 - 3 + 1); with the full cap part 2 gains 2.
  const Graph g = from_members(5, {{0, 1}, {0, 2}, {0, 3}});
  // Node 4 has no hyperedge; it is there so that part 0 holds two nodes and node 0 is allowed to
  // leave.
  const std::vector<std::uint32_t> partition = {0, 1, 2, 2, 0};
  GraphBufs gb(g);
  const Proposals one = propose(g, gb, partition, 3, 5, 1);
  EXPECT_EQ(one.targets[0], 1u);
  EXPECT_EQ(one.gains[0], solver::encode_gain(1));
  const Proposals full = propose(g, gb, partition, 3, 5, 3);
  // Moving to part 2 makes {0, 2} and {0, 3} whole and leaves {0, 1} cut, so the metric drops from
  // 3 to 1.
  EXPECT_EQ(full.targets[0], 2u);
  EXPECT_EQ(full.gains[0], solver::encode_gain(2));
}

std::vector<std::uint32_t> random_parts(std::mt19937& rng, std::uint32_t n, std::uint32_t parts) {
  // Parts are drawn independently, so some may be empty or above a size limit. Each call advances
  // the shared generator, and inserting one changes all random data drawn after it.
  std::vector<std::uint32_t> partition(n);
  for (auto& p : partition) p = rng() % parts;
  return partition;
}

TEST(SolverProposals, IndependentOfBlockOrder) {
  std::mt19937 rng(5);
  const Graph g = random_graph(rng, 1000, 1200, 8);
  const std::vector<std::uint32_t> partition = random_parts(rng, g.num_nodes, 64);
  GraphBufs gb(g);
  // Each call gets its own fresh working space, so both are round 0 and differ in block order
  // alone. The 1000 nodes fill 8 blocks and the 1200 hyperedges 10, enough for the order to
  // matter.
  const Proposals a = propose(g, gb, partition, 64, 40, 256, 0);
  const Proposals b = propose(g, gb, partition, 64, 40, 256, 77);
  EXPECT_EQ(a.targets, b.targets);
  EXPECT_EQ(a.gains, b.gains);
  EXPECT_EQ(a.count, b.count);
  // Two empty results would also be equal, so at least one proposal is required.
  EXPECT_GT(a.count, 0);
}

TEST(SolverProposals, NeutralProposalsRunOutAndOppositeMovesAlternateByRound) {
  // Rounds on one unchanging partition with the working space kept: each node is offered at most
  // the budget of neutral moves, after which only improving moves remain and a partition without
  // any proposes nothing, so the phase ends.
  std::mt19937 rng(17);
  const Graph g = random_graph(rng, 400, 500, 6);
  const std::vector<std::uint32_t> partition = random_parts(rng, g.num_nodes, 16);
  GraphBufs gb(g);
  Bytes space = proposal_space(g.num_nodes, 4);
  std::vector<std::uint32_t> neutral_seen(g.num_nodes, 0);
  // last_neutral starts at -1 so that the final check for 0 can pass only if the loop has run.
  std::int32_t first_neutral = 0, last_neutral = -1;
  // Directions alternate, so a node whose neutral moves all point one way is offered one in every
  // second round and needs 2 * kNeutralMoveBudget rounds to use up its budget. The 6 extra rounds
  // leave some margin.
  for (std::uint32_t round = 0; round < 2 * solver::kNeutralMoveBudget + 6; ++round) {
    const Proposals pr = propose(g, gb, partition, 16, g.num_nodes, 4, 0, &space);
    std::int32_t neutral = 0, improving = 0;
    for (std::uint32_t v = 0; v < g.num_nodes; ++v) {
      neutral += pr.gains[v] == 1;
      improving += pr.gains[v] >= 2;
      neutral_seen[v] += pr.gains[v] == 1;
      if (pr.targets[v] != kNoMove) EXPECT_EQ(pr.targets[v] > partition[v], round % 2 == 0);
    }
    // Every counted proposal must have gain 1 or more, so a target handed out with gain 0 or below
    // would break this sum.
    EXPECT_EQ(pr.count, neutral + improving);
    if (round == 0) first_neutral = neutral;
    last_neutral = neutral;
  }
  EXPECT_GT(first_neutral, 0);
  EXPECT_EQ(last_neutral, 0);
  for (std::uint32_t seen : neutral_seen) EXPECT_LE(seen, solver::kNeutralMoveBudget);

  // Nodes 0 and 1 each gain by joining the other's part. An even round proposes only 0 -> 1, an
  // odd one only 1 -> 0, so one round's moves never just trade their places.
  const Graph pair = from_members(4, {{0, 1}});
  // Nodes 2 and 3 have no hyperedge but keep each part at two nodes, so neither 0 nor 1 would
  // empty its part by leaving. The limit of 3 leaves room for one arrival.
  const std::vector<std::uint32_t> split = {0, 1, 0, 1};
  GraphBufs pb(pair);
  Bytes even_space = proposal_space(4, 1), odd_space = proposal_space(4, 1, std::uint64_t(1) << 32);
  const Proposals even = propose(pair, pb, split, 2, 3, 1, 0, &even_space);
  EXPECT_EQ(even.targets[0], 1u);
  EXPECT_EQ(even.targets[1], kNoMove);
  const Proposals odd = propose(pair, pb, split, 2, 3, 1, 0, &odd_space);
  EXPECT_EQ(odd.targets[0], kNoMove);
  EXPECT_EQ(odd.targets[1], 0u);
  EXPECT_EQ(odd.gains[1], solver::encode_gain(1));
}

// ---- radix ordering ---------------------------------------------------------------------------

struct Ordered {
  // nodes lists all nodes by descending gain, and targets[i] belongs to nodes[i], not to node i.
  std::vector<std::uint32_t> nodes, targets;
  std::uint32_t scratch = 0;
  bool fault = false;
};

// The GPU ordering as the solver issues it.
Ordered radix_order(const std::vector<std::int32_t>& gains, const std::vector<std::uint32_t>& targets,
                    std::uint32_t order_seed = 0) {
  const std::uint32_t n = static_cast<std::uint32_t>(gains.size());
  // gains must not be empty, since the iterator is dereferenced straight away. The maximum decides
  // how many 8-bit digits are sorted.
  const std::int32_t max_gain = *std::max_element(gains.begin(), gains.end());
  const std::uint32_t passes = nembra_kernels::solver::radix_pass_count(max_gain);
  const std::uint32_t blocks = static_cast<std::uint32_t>((std::uint64_t(n) + 255) / 256);
  Bytes d_gains = Bytes::of(gains), d_targets = Bytes::of(targets);
  Bytes keys = Bytes::zeros<std::uint32_t>(n), keys_alt = Bytes::zeros<std::uint32_t>(n);
  Bytes values = Bytes::zeros<std::uint32_t>(n), values_alt = Bytes::zeros<std::uint32_t>(n);
  Bytes sorted = Bytes::zeros<std::uint32_t>(n);
  // Each block has its own row of 256 counters, so 1000 nodes in 4 blocks need 1024. The rows
  // start with junk and are reused in each pass, so the histogram kernel has to reset them itself.
  Bytes hist = Bytes::of(std::vector<std::uint32_t>(256 * blocks, 12345));  // stale rows
  Bytes offs = Bytes::zeros<std::uint32_t>(256 * blocks), scratch = Bytes::zeros<std::uint32_t>(1);
  Ordered out;
  const std::uint32_t ng = grid_of(n, kBlock);
  out.fault |= kt::run("invert_keys", ng, kBlock, {Arg::u32(n), Arg::u32(max_gain), Arg::of(d_gains), Arg::of(keys)},
                       nullptr, order_seed)
                   .fault;
  // The values start as 0, 1, 2 and so on, which makes the sorted values node numbers and leaves
  // nodes of equal gain in ascending order as long as each pass is stable.
  out.fault |= kt::run("init_indices", ng, kBlock, {Arg::u32(n), Arg::of(values)}, nullptr, order_seed).fault;
  for (std::uint32_t p = 0; p < passes; ++p) {
    // The two buffer pairs swap roles in each pass: pass 0 reads keys and writes keys_alt, pass 1
    // does the reverse. Digits go from lowest to highest, with shifts 0, 8 and 16, so each pass
    // must keep the order made by the one before.
    Bytes& kin = p % 2 == 0 ? keys : keys_alt;
    Bytes& vin = p % 2 == 0 ? values : values_alt;
    Bytes& kout = p % 2 == 0 ? keys_alt : keys;
    Bytes& vout = p % 2 == 0 ? values_alt : values;
    // Cleared before every pass, so the value returned at the end belongs to the last pass alone
    // and can be compared with n.
    scratch = Bytes::zeros<std::uint32_t>(1);
    out.fault |= kt::run("radix_histogram_chunked", blocks, 256,
                         {Arg::u32(n), Arg::u32(blocks), Arg::of(kin), Arg::u32(8 * p), Arg::of(hist)}, nullptr,
                         order_seed)
                     .fault;
    out.fault |= kt::run("radix_prefix_and_scatter", blocks, 256,
                         {Arg::u32(n), Arg::u32(blocks), Arg::of(kin), Arg::of(vin), Arg::u32(8 * p), Arg::of(hist),
                          Arg::of(offs), Arg::of(kout), Arg::of(vout), Arg::of(scratch)},
                         nullptr, order_seed)
                     .fault;
  }
  // The last pass wrote to the alternate buffer if the number of passes is odd: one or three
  // passes end in values_alt, two in values.
  Bytes& final_values = passes % 2 == 0 ? values : values_alt;
  out.fault |= kt::run("gather_sorted", ng, kBlock,
                       {Arg::u32(n), Arg::of(final_values), Arg::of(d_targets), Arg::of(sorted)}, nullptr, order_seed)
                   .fault;
  out.nodes = final_values.as<std::uint32_t>();
  out.targets = sorted.as<std::uint32_t>();
  out.scratch = scratch.as<std::uint32_t>()[0];
  return out;
}

TEST(SolverRadix, SortsLikeAStableSortByDescendingGain) {
  std::mt19937 rng(3);
  struct Case {
    std::uint32_t n;
    std::int32_t max_gain;  // gains drawn from [max_gain - span, max_gain]
    std::int32_t span;
  };
  // Each span fits in the digits its pass count sorts, for example 255 in one pass and 65535 in
  // two, so distinct gains keep distinct keys and the exact stable order can be demanded. The
  // maxima sit on both sides of the points where another pass is needed.
  const Case cases[] = {
      {1, 5, 0},          {1000, 255, 255},        {1000, 30, 40},  // one pass, some non-positive
      {3000, 256, 256},   {777, 65535, 65535},      {4096, 40000, 5},  // two passes, many ties
      {2500, 65536, 65536}, {1300, 16777215, 16777215},                 // three passes
      {600, -1, 255},                                                   // every gain negative
  };
  for (const Case& c : cases) {
    for (std::uint32_t order_seed : {0u, 9u}) {
      std::vector<std::int32_t> gains(c.n);
      for (auto& g : gains) g = c.max_gain - static_cast<std::int32_t>(rng() % (std::uint32_t(c.span) + 1));
      // Plants the maximum, since random draws might miss it, and a smaller maximum could lower
      // the number of passes the case is meant to test.
      gains[rng() % c.n] = c.max_gain;
      std::vector<std::uint32_t> targets(c.n);
      for (auto& t : targets) t = rng();
      std::vector<std::uint32_t> expect(c.n);
      std::iota(expect.begin(), expect.end(), 0u);
      std::stable_sort(expect.begin(), expect.end(), [&](std::uint32_t a, std::uint32_t b) { return gains[a] > gains[b]; });
      const Ordered got = radix_order(gains, targets, order_seed);
      SCOPED_TRACE(testing::Message() << "n=" << c.n << " max_gain=" << c.max_gain);
      ASSERT_FALSE(got.fault);
      EXPECT_EQ(got.nodes, expect);
      // Targets are random 32-bit values, so a target gathered from the wrong node is all but
      // certain to differ.
      for (std::uint32_t i = 0; i < c.n; ++i) ASSERT_EQ(got.targets[i], targets[got.nodes[i]]);
      EXPECT_EQ(got.scratch, c.n);
    }
  }
}

TEST(SolverRadix, GainsBelowTheKeyRangeStillFollowEveryPositiveGain) {
  // max_gain 200 sorts on one digit; gains far below max_gain - 255 share the last key.
  std::mt19937 rng(8);
  std::vector<std::int32_t> gains(1500);
  // About a third of the gains fall in 0 to 200, the rest between -99999 and 0, far beyond what
  // one 8-bit digit can tell apart.
  for (auto& g : gains) g = static_cast<std::int32_t>(rng() % 3 == 0 ? rng() % 201 : -int(rng() % 100000));
  gains[17] = 200;
  const Ordered got = radix_order(gains, std::vector<std::uint32_t>(gains.size(), 0));
  ASSERT_FALSE(got.fault);
  std::vector<std::uint32_t> sorted_nodes = got.nodes;
  std::sort(sorted_nodes.begin(), sorted_nodes.end());
  std::vector<std::uint32_t> all(gains.size());
  std::iota(all.begin(), all.end(), 0u);
  EXPECT_EQ(sorted_nodes, all);  // a permutation
  std::size_t positives = 0;
  for (std::int32_t g : gains) positives += g >= 1;
  // The smallest positive gain, 1, is 199 below the maximum and so within the 255 steps of one
  // digit. Positive gains must therefore be fully ordered at the front, while the rest need only
  // come after them, in any order.
  for (std::size_t i = 0; i < got.nodes.size(); ++i) {
    if (i < positives) {
      ASSERT_GE(gains[got.nodes[i]], 1);
      if (i > 0) ASSERT_LE(gains[got.nodes[i]], gains[got.nodes[i - 1]]);
    } else {
      ASSERT_LE(gains[got.nodes[i]], 0);
    }
  }
}

TEST(SolverRadix, AHistogramShorterThanItsRowsIsAnIllegalAccess) {
  Bytes keys = Bytes::of(std::vector<std::uint32_t>{3, 1, 2}), values = Bytes::of(std::vector<std::uint32_t>{0, 1, 2});
  Bytes kout = Bytes::zeros<std::uint32_t>(3), vout = Bytes::zeros<std::uint32_t>(3);
  Bytes offs = Bytes::zeros<std::uint32_t>(256), scratch = Bytes::zeros<std::uint32_t>(1);
  // One entry short of the single row that one block needs. The keys 3, 1 and 2 do not use digit
  // 255, so a fault shows that the kernel touches the whole row. All other buffers have their full
  // size, and each kernel is launched on its own, so neither result can hide the other.
  Bytes hist = Bytes::zeros<std::uint32_t>(255);
  EXPECT_TRUE(kt::run("radix_histogram_chunked", 1, 256,
                      {Arg::u32(3), Arg::u32(1), Arg::of(keys), Arg::u32(0), Arg::of(hist)})
                  .fault);
  EXPECT_TRUE(kt::run("radix_prefix_and_scatter", 1, 256,
                      {Arg::u32(3), Arg::u32(1), Arg::of(keys), Arg::of(values), Arg::u32(0), Arg::of(hist),
                       Arg::of(offs), Arg::of(kout), Arg::of(vout), Arg::of(scratch)})
                  .fault);
}

// ---- execution and balancing --------------------------------------------------------------------

struct Applied {
  std::vector<std::uint32_t> partition;
  std::vector<std::int32_t> sizes;
  // Counts moved nodes, so a swap adds 2. balance has no such count to read and fills in 0.
  std::int32_t moved;
};

Applied execute(const std::vector<std::uint32_t>& nodes, const std::vector<std::uint32_t>& targets,
                std::vector<std::uint32_t> partition, std::uint32_t num_parts, std::uint32_t max_size) {
  Bytes d_nodes = Bytes::of(nodes), d_targets = Bytes::of(targets), part = Bytes::of(partition);
  // The kernel updates these sizes as it moves nodes. They start exact, so the tests can compare
  // the returned ones with a fresh count of the returned partition.
  Bytes sizes = Bytes::of(counts_of(partition, num_parts)), moved = Bytes::zeros<std::int32_t>(1);
  // One thread handles the list from front to back, which is why the order of nodes decides who
  // gets the last free place. EXPECT is used because the ASSERT macros of GoogleTest need a
  // function that returns void.
  EXPECT_FALSE(kt::run("execute_refinement_moves", 1, 1,
                       {Arg::u32(static_cast<std::uint32_t>(nodes.size())), Arg::of(d_nodes), Arg::of(d_targets),
                        Arg::u32(max_size), Arg::of(part), Arg::of(sizes), Arg::of(moved)})
                   .fault);
  return {part.as<std::uint32_t>(), sizes.as<std::int32_t>(), moved.as<std::int32_t>()[0]};
}

TEST(SolverExecute, AppliesInOrderWithinTheLimitsPairingRefusedMovesIntoSwaps) {
  // Parts: 0 = {0, 1, 2}, 1 = {3}, 2 = {4, 5}; max 3.
  const std::vector<std::uint32_t> start = {0, 0, 0, 1, 2, 2};
  // Parts: 0 = {0, 1, 2}, 1 = {3, 4, 5}, 2 = {6}; max 3: parts 0 and 1 are full.
  const std::vector<std::uint32_t> full = {0, 0, 0, 1, 1, 1, 2};
  struct Case {
    const char* what;
    const std::vector<std::uint32_t>& start;
    // nodes and targets are parallel lists, and a node may occur twice. In the last case node 3 is
    // refused by part 0 and waits, then moves to part 2; when node 0 is later refused by part 1,
    // node 3 is no longer there to swap with, so node 0 stays.
    std::vector<std::uint32_t> nodes, targets, partition;
    std::int32_t moved;
  };
  // In the swap case parts 0 and 1 both hold 3 nodes, so 0 to 1 and 3 to 0 are each refused, yet
  // together they leave the sizes at 3, 3, 1 and count as 2 moves. In the retry case node 4 finds
  // part 0 full, node 1 then leaves it for part 2, and the second try of node 4 succeeds.
  const Case cases[] = {
      {"plain moves", start, {0, 4}, {1, 1}, {1, 0, 0, 1, 1, 2}, 2},
      {"target full after earlier moves", start, {0, 4, 1}, {1, 1, 1}, {1, 0, 0, 1, 1, 2}, 2},
      {"target full from the start", start, {3}, {0}, {0, 0, 0, 1, 2, 2}, 0},
      {"source would be emptied", start, {3, 4}, {2, 1}, {0, 0, 0, 1, 1, 2}, 1},
      {"no-move entries, own part and parts out of range skipped", start, {0, 1, 5, 2, 3},
       {kNoMove, 0, 2, 2, 7}, {0, 0, 2, 1, 2, 2}, 1},
      {"earlier move frees room", start, {4, 0}, {1, 2}, {2, 0, 0, 1, 1, 2}, 2},
      {"a full target is retried after the list once room frees", start, {4, 1}, {0, 2}, {0, 2, 0, 1, 0, 2}, 2},
      {"opposite refused moves become a swap", full, {0, 3}, {1, 0}, {1, 0, 0, 0, 1, 1, 2}, 2},
      {"the oldest waiting move is paired, the rest wait", full, {0, 1, 4}, {1, 1, 0}, {1, 0, 0, 1, 0, 1, 2}, 2},
      {"same-direction refusals never pair", full, {0, 1}, {1, 1}, {0, 0, 0, 1, 1, 1, 2}, 0},
      {"a swap partner that moved elsewhere is passed over", full, {3, 3, 6, 0}, {0, 2, 1, 1},
       {0, 0, 0, 2, 1, 1, 1}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Applied a = execute(c.nodes, c.targets, c.start, 3, 3);
    EXPECT_EQ(a.partition, c.partition);
    EXPECT_EQ(a.moved, c.moved);
    EXPECT_EQ(a.sizes, counts_of(a.partition, 3));
    EXPECT_TRUE(kt::parts_within(a.sizes, 0, 3));
  }
}

TEST(SolverExecute, TheWholeNodeListOfTheGpuPathIsSafe) {
  // Every node in the list, most with no move; the limit holds and the counts stay exact.
  std::mt19937 rng(4);
  // The start has exactly 125 nodes in each part and the limit is 129, so each part can take a net
  // 4 more before it refuses.
  const std::uint32_t n = 2000, parts = 16, max_size = max_part_size_of(n, parts);
  std::vector<std::uint32_t> partition(n), nodes(n), targets(n);
  for (std::uint32_t v = 0; v < n; ++v) partition[v] = v % parts;
  std::iota(nodes.begin(), nodes.end(), 0u);
  std::shuffle(nodes.begin(), nodes.end(), rng);
  // About a quarter of the nodes get a target, and some of these name the part the node is already
  // in, which must not count as a move.
  for (auto& t : targets) t = rng() % 4 == 0 ? rng() % parts : kNoMove;
  const Applied a = execute(nodes, targets, partition, parts, max_size);
  EXPECT_EQ(a.sizes, counts_of(a.partition, parts));
  std::int32_t changed = 0;
  for (std::uint32_t v = 0; v < n; ++v) changed += a.partition[v] != partition[v];
  // Each node is listed once, so the nodes whose part changed must match the count the kernel
  // reports.
  EXPECT_EQ(changed, a.moved);
  EXPECT_GT(a.moved, 0);
  EXPECT_TRUE(kt::parts_within(a.sizes, 1, max_size));
}

Applied balance(std::vector<std::uint32_t> partition, std::uint32_t num_parts, std::uint32_t max_size,
                std::vector<std::int32_t> stale_sizes = {}) {
  Bytes part = Bytes::of(partition);
  // Without stale sizes the kernel gets zeros, which are just as wrong for a nonempty partition.
  // Either way it has to count the parts for itself.
  Bytes sizes = Bytes::of(stale_sizes.empty() ? std::vector<std::int32_t>(num_parts, 0) : stale_sizes);
  EXPECT_FALSE(kt::run("balance_final", 1, 1,
                       {Arg::u32(static_cast<std::uint32_t>(partition.size())), Arg::u32(num_parts), Arg::u32(1),
                        Arg::u32(max_size), Arg::of(part), Arg::of(sizes)})
                   .fault);
  return {part.as<std::uint32_t>(), sizes.as<std::int32_t>(), 0};
}

void expect_valid(const std::vector<std::uint32_t>& partition, const std::vector<std::int32_t>& sizes,
                  std::uint32_t num_parts, std::uint32_t max_size) {
  // Comes first because counts_of silently skips invalid parts. A failed ASSERT leaves only this
  // helper, so the calling test carries on.
  for (std::uint32_t p : partition) ASSERT_LT(p, num_parts);
  EXPECT_EQ(sizes, counts_of(partition, num_parts));
  EXPECT_TRUE(kt::parts_within(sizes, 1, max_size));
}

TEST(SolverBalance, YieldsAValidPartition) {
  std::mt19937 rng(6);
  struct Case {
    const char* what;
    std::uint32_t n, parts;
    int layout;  // 0 all in part 0, 1 random in few parts, 2 invalid indices mixed in, 3 already valid
  };
  // The last case is the tightest from below: 64 nodes for 64 parts, all starting in part 0, so
  // the only valid result has one node in each part although the limit is 2.
  const Case cases[] = {{"everything in one part", 1000, 64, 0},
                        {"a few crowded parts", 640, 64, 1},
                        {"indices out of range", 300, 8, 2},
                        {"already valid", 256, 16, 3},
                        {"one node per part", 64, 64, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint32_t max_size = max_part_size_of(c.n, c.parts);
    std::vector<std::uint32_t> partition(c.n, 0);
    for (std::uint32_t v = 0; v < c.n; ++v) {
      if (c.layout == 1) partition[v] = rng() % 5;
      // A third of the entries, roughly, lie within 5 of the largest 32-bit value. A kernel that
      // used them as an index would read far outside the sizes.
      if (c.layout == 2) partition[v] = rng() % 3 == 0 ? 0xFFFFFFFFu - rng() % 5 : rng() % c.parts;
      if (c.layout == 3) partition[v] = v % c.parts;
    }
    // Sizes as the refinement left them are not trusted: pass wrong ones.
    const Applied a = balance(partition, c.parts, max_size, std::vector<std::int32_t>(c.parts, 3));
    expect_valid(a.partition, a.sizes, c.parts, max_size);
    // A partition that already meets the limits must come back unchanged, so balancing may not
    // move nodes without need.
    if (c.layout == 3) EXPECT_EQ(a.partition, partition);
  }
}

// ---- initial assignment and the whole solve -----------------------------------------------------

struct Assigned {
  // partition and sizes stay empty after preferences and are filled by initial_assignment.
  // preferred and priority are indexed by node.
  std::vector<std::uint32_t> partition;
  std::vector<std::int32_t> sizes;
  std::vector<std::uint32_t> preferred;
  std::vector<std::int32_t> priority;
};

// The clustering and preference launches with a chosen shape, for the same result under any grid.
Assigned preferences(const Graph& g, GraphBufs& gb, std::uint32_t parts, std::uint32_t grid, std::uint32_t block,
                     std::uint32_t order_seed) {
  Bytes clusters = Bytes::zeros<std::uint32_t>(g.num_hyperedges);
  Bytes preferred = Bytes::zeros<std::uint32_t>(g.num_nodes), priority = Bytes::zeros<std::int32_t>(g.num_nodes);
  // Only the block width follows the caller here; the block count is derived from the hyperedges,
  // and the grid argument applies to the node launch alone. This launch goes first because the
  // next one reads clusters.
  EXPECT_FALSE(kt::run("hyperedge_clustering", grid_of(g.num_hyperedges, block), block,
                       {Arg::u32(g.num_hyperedges), Arg::u32(64), Arg::of(gb.offsets), Arg::of(clusters)}, nullptr,
                       order_seed)
                   .fault);
  EXPECT_FALSE(kt::run("compute_node_preferences", grid, block,
                       {Arg::u32(g.num_nodes), Arg::u32(parts), Arg::u32(64), Arg::of(gb.node_hyperedges),
                        Arg::of(gb.node_offsets), Arg::of(clusters), Arg::of(gb.offsets), Arg::of(preferred),
                        Arg::of(priority)},
                       nullptr, order_seed)
                   .fault);
  Assigned out;
  out.preferred = preferred.as<std::uint32_t>();
  out.priority = priority.as<std::int32_t>();
  return out;
}

// Clustering, preferences, the host's ordering by descending priority, and the assignment.
Assigned initial_assignment(const Graph& g, GraphBufs& gb, std::uint32_t parts, std::uint32_t max_size,
                            std::uint32_t order_seed = 0) {
  Assigned out = preferences(g, gb, parts, grid_of(g.num_nodes, kBlock), kBlock, order_seed);
  std::vector<std::uint32_t> order(g.num_nodes);
  std::iota(order.begin(), order.end(), 0u);
  // Equal priorities may come out in any order, since std::sort is not stable. That can change the
  // placement only when a preferred part fills up.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return out.priority[a] > out.priority[b]; });
  std::vector<std::uint32_t> assign_parts(g.num_nodes);
  // Puts the preferred parts into the sorted order, so that entry k of both lists speaks of the
  // same node.
  for (std::uint32_t k = 0; k < g.num_nodes; ++k) assign_parts[k] = out.preferred[order[k]];
  Bytes d_nodes = Bytes::of(order), d_parts = Bytes::of(assign_parts);
  Bytes part = Bytes::zeros<std::uint32_t>(g.num_nodes), sizes = Bytes::zeros<std::int32_t>(parts);
  EXPECT_FALSE(kt::run("execute_node_assignments", 1, 1,
                       {Arg::u32(g.num_nodes), Arg::u32(parts), Arg::u32(max_size), Arg::of(d_nodes), Arg::of(d_parts),
                        Arg::of(part), Arg::of(sizes)})
                   .fault);
  out.partition = part.as<std::uint32_t>();
  out.sizes = sizes.as<std::int32_t>();
  return out;
}

TEST(SolverAssignment, HandsOverAMultilevelPartitionWithinTheLimitWhateverTheGrid) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 21;
  const kt::Instance in = kt::generate(seed, 3000, kt::zero_seed_params());
  ASSERT_FALSE(in.fault);
  const Graph g = of_instance(in);
  GraphBufs gb(g);
  const std::uint32_t max_size = max_part_size_of(g.num_nodes, 64);
  // The limit computed by this file must agree with the solver's own, or the checks below would
  // test against the wrong bound.
  ASSERT_EQ(solver::initial_part_limit(g.num_nodes, 64), max_size);
  const Assigned a = initial_assignment(g, gb, 64, max_size);
  // Every node gets the part it prefers: the preferred parts already respect the limit.
  EXPECT_EQ(a.partition, a.preferred);
  EXPECT_EQ(a.sizes, counts_of(a.partition, 64));
  EXPECT_TRUE(kt::parts_within(a.sizes, 1, max_size));
  // A real partition: below the generator's baseline before any refinement round.
  EXPECT_LT(metric(g, a.partition), in.baseline);
  // The same partition and priorities for any grid, block width and block order.
  for (auto [grid, block, order] : {std::array<std::uint32_t, 3>{1, 1, 0}, {7, 32, 5}}) {
    // The shapes are 1 thread in all and 7 blocks of 32 with a permuted order, both far fewer
    // threads than nodes, so each thread has to handle many nodes.
    const Assigned other = preferences(g, gb, 64, grid, block, order);
    EXPECT_EQ(other.preferred, a.preferred);
    EXPECT_EQ(other.priority, a.priority);
  }

  // {0,1,2,3} cannot stay whole beside both pairs within 4 nodes a part; the best split cuts only
  // it (metric 1). Priority counts the hyperedges shared with another node of the same part.
  const Graph pair = from_members(6, {{0, 1, 2, 3}, {0, 4}, {1, 5}});
  GraphBufs pb(pair);
  const Assigned pa = initial_assignment(pair, pb, 2, 4);
  // Keeping nodes 0 to 3 together fills a part and cuts both pairs, for a metric of 2. Splitting
  // that hyperedge over two parts and keeping the pairs whole costs 1.
  EXPECT_EQ(metric(pair, pa.partition), 1u);
  // Parts {0, 1, 4, 5} and {2, 3} would also have metric 1, so this line asks for more than the
  // one above: the two pairs land in different parts.
  EXPECT_NE(pa.preferred[0], pa.preferred[1]);
  for (std::uint32_t v = 0; v < pair.num_nodes; ++v) {
    // Recounts the priority from the final partition. A hyperedge adds 1 however many of its
    // members share the node's part, and the node itself does not count.
    std::int32_t shared = 0;
    for (std::uint32_t i = pair.node_offsets[v]; i < pair.node_offsets[v + 1]; ++i) {
      const std::uint32_t h = pair.node_hyperedges[i];
      bool with_other = false;
      for (std::uint32_t j = pair.offsets[h]; j < pair.offsets[h + 1]; ++j)
        with_other |= pair.members[j] != v && pa.partition[pair.members[j]] == pa.partition[v];
      shared += with_other;
    }
    EXPECT_EQ(pa.priority[v], shared) << "node " << v;
  }
}

TEST(SolverAssignment, TinyAndDegenerateInstancesStayWithinTheirParts) {
  struct Case {
    const char* what;
    std::uint32_t n, parts;
    std::vector<std::vector<std::uint32_t>> edges;
  };
  const Case cases[] = {
      {"fewer nodes than parts", 3, 8, {{0, 1}, {1, 2}}},
      {"one part", 5, 1, {{0, 1, 2, 3, 4}}},
      {"no hyperedges", 20, 4, {}},
      {"single-member hyperedges and isolated nodes", 12, 3, {{0}, {1}, {2, 3}, {4, 5, 6}}},
      {"one hyperedge holding every node", 50, 4, {std::vector<std::uint32_t>(50)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<std::uint32_t>> edges = c.edges;
    // The table holds 50 zeros as a placeholder for the hyperedge over all nodes, recognised here
    // by its size and filled with 0 to 49. Another edge of 50 members would be overwritten as
    // well.
    for (auto& e : edges)
      if (e.size() == 50) std::iota(e.begin(), e.end(), 0u);
    const Graph g = from_members(c.n, edges);
    GraphBufs gb(g);
    const std::uint32_t max_size = solver::initial_part_limit(c.n, c.parts);
    const Assigned a = initial_assignment(g, gb, c.parts, max_size);
    for (std::uint32_t p : a.preferred) ASSERT_LT(p, c.parts);
    EXPECT_EQ(a.partition, a.preferred);
    const std::vector<std::int32_t> sizes = counts_of(a.partition, c.parts);
    // A lower bound of 1 is possible only with enough nodes: 3 nodes in 8 parts leave at least 5
    // parts empty.
    EXPECT_TRUE(kt::parts_within(sizes, c.n >= c.parts ? 1 : 0, max_size));
  }
}

TEST(SolverAssignment, FullPreferredPartsSpillIntoTheLeastLoaded) {
  // Every node prefers part 0 and the order is fixed, so the placement is exact.
  const std::uint32_t n = 10, parts = 3, max_size = 4;
  std::vector<std::uint32_t> nodes(n);
  std::iota(nodes.begin(), nodes.end(), 0u);
  Bytes d_nodes = Bytes::of(nodes), d_parts = Bytes::of(std::vector<std::uint32_t>(n, 0));
  Bytes part = Bytes::zeros<std::uint32_t>(n), sizes = Bytes::zeros<std::int32_t>(parts);
  ASSERT_FALSE(kt::run("execute_node_assignments", 1, 1,
                       {Arg::u32(n), Arg::u32(parts), Arg::u32(max_size), Arg::of(d_nodes), Arg::of(d_parts),
                        Arg::of(part), Arg::of(sizes)})
                   .fault);
  // Nodes 0 to 3 fill part 0 to its limit of 4. Node 4 then finds parts 1 and 2 both empty and
  // takes the lower index, node 5 takes part 2, and the remaining nodes alternate, ending at sizes
  // 4, 3, 3.
  EXPECT_EQ(part.as<std::uint32_t>(), (std::vector<std::uint32_t>{0, 0, 0, 0, 1, 2, 1, 2, 1, 2}));
  EXPECT_EQ(sizes.as<std::int32_t>(), (std::vector<std::int32_t>{4, 3, 3}));
}

// The solver's rounds with the host's choice of ordering: refinement, balancing, refinement.
struct Solved {
  // partition and sizes are replaced together after each stage. initial_metric is taken before the
  // first round and serves as the mark that refinement has to beat.
  std::vector<std::uint32_t> partition;
  std::vector<std::int32_t> sizes;
  std::uint64_t initial_metric = 0;
};

Solved solve(const Graph& g, std::uint32_t parts, std::uint32_t rounds1, std::uint32_t order_seed = 0) {
  GraphBufs gb(g);
  const std::uint32_t max_size = max_part_size_of(g.num_nodes, parts);
  Assigned a = initial_assignment(g, gb, parts, max_size, order_seed);
  Solved s{a.partition, a.sizes, metric(g, a.partition)};
  // One working space serves both refinement phases, so the direction keeps alternating and
  // neutral moves used before balancing still count against the budget after it.
  Bytes space = proposal_space(g.num_nodes, 256);
  // Proposes, orders and applies the moves once, and returns false when there is nothing to gain
  // from another round: no proposals, no positive gain, or no move that could be carried out.
  auto round = [&]() -> bool {
    const Proposals pr = propose(g, gb, s.partition, parts, max_size, 256, order_seed, &space);
    EXPECT_FALSE(pr.fault);
    if (pr.count == 0) return false;
    const std::int32_t max_gain = *std::max_element(pr.gains.begin(), pr.gains.end());
    if (max_gain == 0) return false;
    // The whole node list is sorted, including nodes without a proposal. Their gain of 0 puts them
    // last, and execute skips their kNoMove entries.
    const Ordered o = radix_order(pr.gains, pr.targets, order_seed);
    const Applied ap = execute(o.nodes, o.targets, s.partition, parts, max_size);
    s.partition = ap.partition;
    s.sizes = ap.sizes;
    return ap.moved != 0;
  };
  // The bound is tested before round() is called, so with rounds1 = 0 no proposal is made. The
  // work happens in the condition, which is why the body is empty.
  for (std::uint32_t r = 0; r < rounds1 && round(); ++r) {
  }
  const Applied b = balance(s.partition, parts, max_size, s.sizes);
  s.partition = b.partition;
  s.sizes = b.sizes;
  // Balancing may have worsened the metric to meet the limits, so up to 24 more rounds try to win
  // it back. execute respects the same limit and does not empty a part, so the partition stays
  // valid.
  for (std::uint32_t r = 0; r < 24 && round(); ++r) {
  }
  return s;
}

TEST(SolverPipeline, RefinesAGeneratedInstanceIntoAValidBetterPartition) {
  // An instance whose multilevel partition still leaves single moves that gain (on some, such as
  // seed 4, it leaves none, and the rounds have nothing to improve).
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 1;
  const kt::Instance in = kt::generate(seed, 2000, kt::zero_seed_params());
  ASSERT_FALSE(in.fault);
  const Graph g = of_instance(in);
  const Solved s = solve(g, 64, 60);
  expect_valid(s.partition, s.sizes, 64, max_part_size_of(g.num_nodes, 64));
  const std::uint64_t final_metric = metric(g, s.partition);
  EXPECT_LT(final_metric, s.initial_metric);
  // Spreading nodes by index ignores the hyperedges altogether, which gives a second mark besides
  // the initial metric.
  std::vector<std::uint32_t> round_robin(g.num_nodes);
  for (std::uint32_t v = 0; v < g.num_nodes; ++v) round_robin[v] = v % 64;
  EXPECT_LT(final_metric, metric(g, round_robin));
  // Written to the test report for comparison only; the final metric is not checked against the
  // baseline here.
  RecordProperty("final_metric", std::to_string(final_metric));
  RecordProperty("baseline", std::to_string(in.baseline));
  EXPECT_EQ(solve(g, 64, 60, 13).partition, s.partition);  // block order changes nothing
}

}  // namespace
