// The partitioner's tuning values in one place, each with what it trades off. Where two values
// size the same kind of work differently, their names say for which step each holds.
#pragma once
#include <cstddef>
#include <cstdint>

namespace nembra_kernels::partitioner::settings {

// --- Spreading work over tasks --------------------------------------------------------------

// Work on hypergraphs with fewer pins than this stays on the calling thread: spreading it costs
// more than it takes, and more again on a busy machine.
inline constexpr std::size_t kTaskPins = 4000;

// Run sizes of work split into independent runs. Larger runs hand out fewer tasks; smaller ones
// spread uneven work better and start more of it at once on a small hypergraph.
// Nodes per run when every node is rated against one state: FM's pass start and each round of
// label propagation (enough rating work per task to pay for handing it out), but smaller runs on
// levels of fewer than kRateRuns such runs, down to kRateMinRunNodes: a small level's FM passes
// each start by rating it, and in 2-3 runs of 4,096 those ratings took a tenth of the solve of
// 10,000 generated hyperedges at 15 threads (41 ms; 13 ms in runs of n / 32).
inline constexpr std::uint32_t kRateRunNodes = 4096;
inline constexpr std::uint32_t kRateRuns = 32;
inline constexpr std::uint32_t kRateMinRunNodes = 256;
// Nodes per run, at least, when a coarsening level clusters groups (parts or communities) side
// by side: consecutive groups are handed out together until a run holds this many nodes, as
// thousands of communities of a few nodes each cost more to hand out one by one than to cluster.
inline constexpr std::uint32_t kGroupRunNodes = 256;
// Hyperedges per run when a coarsening level contracts its hyperedges (a sort per hyperedge).
inline constexpr std::uint32_t kContractRunEdges = 4096;
// Hyperedges and nodes per run when 2-way FM counts pins per side and computes its pass-start gains.
inline constexpr std::uint32_t kBisectionRunItems = 4096;
// Hyperedges per run when a partition state builds its (part, count) lists (one pass over each
// hyperedge's pins, no sort): twice the contraction's runs, so half as many tasks.
inline constexpr std::uint32_t kStateRunEdges = 8192;
// Hyperedges per run when a flow round lists its pairs: a round's listing is cheap next to its
// pairs, so small hypergraphs list theirs in one run on the calling thread.
inline constexpr std::uint32_t kPairListRunEdges = 16384;

// --- The multilevel cycle (partitioner.cpp) -------------------------------------------------

// Coarsening stops at this many nodes per part; clusters may weigh up to 1.5 times the average
// node weight at that size, so the coarsest level still balances within the limit.
inline constexpr std::uint64_t kCoarsestNodesPerPart = 40;
// The first cycle stops coarsening at a 1 / kCoarsestNodeShare of the nodes instead when that is
// more, up to kCoarsestNodesPerPartMax nodes per part: fewer levels cost less, and more nodes at
// the coarsest give recursive bisection more to choose from.
inline constexpr std::uint64_t kCoarsestNodesPerPartMax = 4 * kCoarsestNodesPerPart;
inline constexpr std::uint64_t kCoarsestNodeShare = 8;
// The first cycle's clusters weigh at most this: heavier clusters coarsen faster, lighter ones
// leave FM on the coarse levels finer moves.
inline constexpr std::uint64_t kMaxClusterWeight = 6;
// No cluster weighs more than this share of the part limit (max_part_size / 4), so that clusters
// still pack into parts.
inline constexpr std::uint64_t kClusterPartShare = 4;

// Per size class (up to max_pins): the independent cycles, of which the best is kept, and the
// partition-keeping V-cycles run on it afterwards. A second whole cycle costs as much as the first
// and gained less than V-cycles, which cost about half as much. Flow refinement runs at most
// flow_coarsest rounds on the coarsest level and flow_levels rounds on every other level of the
// cycle and of the first flow_v_cycles V-cycles (later ones found next to nothing). On larger
// hypergraphs it cost far more than it gained (+40% time for under 0.3% at 100,000 hyperedges),
// and on the smallest its networks cost several times the rest of the solve for under 1%.
// Where flow_coarsest is 0, flow_small_coarsest rounds run on a coarsest level of at most
// kSmallLevelPins pins: a large hypergraph whose coarsest level is that small has many pins on few
// nodes (large hyperedges, dense groups), and one round there cost under 6% of its solve and
// gained 1-1.5% (sparse-matrix and financial graphs, 500,000-600,000 pins). Where flow_v_cycles is
// 0, flow_small_v_levels rounds run on every coarse level of that size of the V-cycles: up to
// 2,000,000 pins one V-cycle so refined beat two without (sparse matrix -2.9%, financial graph
// +0.6%, generated 100,000 hyperedges -0.1%) and cost less or about the same.
// Where flow_small_coarsest is not 0 and a level gets no rounds by the rules above, two more:
// a level whose metric is at most 1 / flow_cut_share of its hyperedges' weight (0: none) gets
// flow_small_coarsest rounds with regions grown by kFlowWideScale, by kFlowFinestScale on the
// finest; otherwise a level of the first cycle of at most flow_small_nodes nodes gets them at the
// usual scale. Networks around a small cut stay small, and pairs there gained from regions as
// large as their parts: a financial graph of small dense groups (cut under 5% of its hyperedges)
// went from 1.053 to 1.023 of the reference (mean of five seeds) for 17% more time, while
// generated hypergraphs (cuts of 40-50%) are left as they were; its finest level so flowed reached
// 1.012, but at 50% more time. Levels of few nodes make small networks whatever their pins: on
// a sparse matrix of 14,000 nodes and 620,000 pins, one round on each level of at most 10,000
// nodes lowered the metric by 0.9% (mean of five seeds) for under 15% more time; its finest
// level, flowed too, gained nothing more for a third more time (see kFlowFinestNodes).
// Above 2,000,000 pins, three V-cycles: measured on 1,000,000 hyperedges (seeds 0 and 1), one
// V-cycle reached 0.9905 and 1.0047 of the baseline, two 0.9868 and 1.0016, three 0.9860 and
// 0.9999, four 0.9854 and 0.9995, six 0.9851 and 0.9992; at 15 threads (load 8-20) three took
// seed 0 from 7.9-10.0 s to 10.3 s, four to 12.7-14.4 s. Flows on the coarsest level there (two
// rounds) gained 0.05% for 25% more time, one round on every level 0.3% for three times the time;
// fewer localized FM passes (two) with more V-cycles lost on seed 1.
struct Schedule {
  std::uint64_t max_pins;
  std::uint32_t cycles, v_cycles;
  std::uint32_t flow_coarsest, flow_levels, flow_v_cycles, flow_small_coarsest, flow_small_v_levels;
  std::uint32_t flow_cut_share;
  std::uint64_t flow_small_nodes;
};
inline constexpr std::uint64_t kSmallLevelPins = 200000;
// Where flow_small_coarsest is not 0, the first cycle's finest level, when it has more than
// flow_small_nodes nodes but at most kFlowFinestNodes, gets flow_small_coarsest rounds too, with
// regions grown by kFlowFinestScale only: the sparse matrix above (13,992 nodes) went from 1.0301
// to 1.0269 of the reference (mean of twelve seeds; default seed 10,263 -> 10,203) for 2-3% more
// time on one thread; regions grown by 2 gave 1.0273, by 4 1.0280 (+11% time at 15 threads), by
// the usual 16 1.0272 at +17% at 15 threads and +37% on one. The same small regions serve the
// finest level of a small cut (flow_cut_share): the financial graph went from 0.9988 to 0.9969 of
// the reference (twelve seeds; default seed 10,666 -> 10,612) for about 2% more time on one
// thread; regions grown by 2 gave 0.9967, by 4 0.9971 (+3%), by 16 0.9968 (+7%, +14% at 15
// threads); by 32, 0.9989 -> 0.9954 on eight seeds, but +30% at 15 threads.
inline constexpr std::uint64_t kFlowFinestNodes = 20000;
inline constexpr std::uint32_t kFlowFinestScale = 1;
inline constexpr Schedule kSchedules[] = {{20000, 1, 3, 0, 0, 0, 0, 0, 0, 0},
                                          {200000, 1, 3, 4, 4, 1, 0, 0, 0, 0},
                                          {2000000, 1, 1, 0, 0, 0, 1, 1, 16, 10000},
                                          {~std::uint64_t(0), 1, 3, 0, 0, 0, 1, 0, 0, 0}};

// The V-cycles of a schedule stop early after one that lowers the metric by less than
// 1 / kVCycleStopShare: a V-cycle finds less than the one before it, and after so little the rest
// find next to nothing. Measured as the mean over 16 partition seeds, the real instances of at
// most 200,000 pins lost 0.00-0.05% (VLSI netlists, 2-D mesh, circuit graph), while their third
// V-cycle (7-11 ms at 15 threads, about a twentieth of their solves) mostly does not run; on
// generated 1,000,000 hyperedges seed 0 every V-cycle still gains more and all three run.
inline constexpr std::uint64_t kVCycleStopShare = 1000;

// k-way FM passes at most, per refinement (fewer when label propagation runs first, see
// kLocalFmPasses); passes also end at the first that gains nothing. The coarsest level, whose
// partition comes from recursive bisection's 2-way FM, gets one pass fewer than the levels on the
// way back and the V-cycles' levels. More passes find more where much is left to gain and cost
// time on passes that find little.
inline constexpr std::uint32_t kCoarsestFmPasses = 3;
inline constexpr std::uint32_t kLevelFmPasses = 4;

// Seed salts: each hierarchy mixes its own salt into its seed, so that hierarchies built from one
// seed visit the nodes in unrelated orders. Level i of a hierarchy is seeded mix64(seed ^ (salt + i)).
// The k-way cycles' and V-cycles' hierarchies (the V-cycles differ by their seeds, below).
inline constexpr std::uint64_t kCycleHierarchySalt = 0;
// V-cycle r is seeded mix64(seed ^ (kVCycleSeedSalt + r)).
inline constexpr std::uint64_t kVCycleSeedSalt = 0x7663;
// The hierarchy of each split of recursive bisection.
inline constexpr std::uint64_t kBisectionHierarchySalt = 0x6269;
// The first cycle's communities.
inline constexpr std::uint64_t kCommunitySalt = 0x636f6d;

// Placing nodes in no hyperedge of two or more pins last: the tied nodes are also packed into the
// fewest parts that hold them with this share of the limit left free (1/32) for the balancing:
// a larger margin packs into more parts, a smaller one leaves the rebalancing less room.
inline constexpr std::uint64_t kPackMarginShare = 32;

// --- Coarsening (partitioner_coarsen.cpp) ---------------------------------------------------

// At most this many members are rated per node, so a node in many large hyperedges costs a
// bounded scan.
inline constexpr std::uint32_t kRatingScanCap = 2048;
// A level that would remove fewer than 1 / kMinRemovedShare of the nodes is not made: such levels
// cost a full contraction for little change.
inline constexpr std::uint64_t kMinRemovedShare = 20;
// Hyperedges per group, at least, when parallel hyperedges are merged group by group, and at most
// 2^kMergeGroupBits groups: smaller groups cost more to hand out than to merge.
inline constexpr std::uint32_t kMergeGroupEdges = 4096;
inline constexpr std::uint32_t kMergeGroupBits = 8;
// Levels with pairs of more than this many nodes are clustered by rating ahead on several tasks:
// rating ahead adds coordination between the tasks and re-ratings of stale picks, which pays only
// on enough nodes.
inline constexpr std::uint32_t kAheadNodes = 2048;
// Rating ahead: nodes are rated in chunks of the visiting order, at most kAheadChunks chunks ahead
// of the joins, on at most kAheadTasks tasks. Further ahead, more picks are joined meanwhile and
// must be rated again; less far, the tasks wait on the joins.
inline constexpr std::uint32_t kChunkNodes = 64, kAheadChunks = 32, kAheadTasks = 64;

// The first cycle's clusters stay within communities (communities()) on hypergraphs of at most
// kCommunityMaxPins pins: kCommunityRounds rounds of label propagation by modularity gain, each
// community weighing at most max_part_size / kCommunityPartShare, each round in kCommunitySlices
// slices of the visiting order. Without them, pairing lets hubs and chains of pairs merge across
// loosely tied groups. Measured as the mean over 16 partition seeds: circuit graph with
// high-degree nodes 1.057 -> 1.030 of the reference, VLSI netlist 1.026 -> 1.023 (and 0.984 ->
// 0.981, 8 against 16 seeds), 2-D mesh 0.989 both; generated 10,000 hyperedges (seeds 0-9, two
// partition seeds) 0.858 -> 0.854 of the baseline, for 15-35 ms of propagation there (about 7%
// of its solve). Above 200,000 pins they gained on a sparse matrix and a financial graph (1.039 ->
// 1.013, 1.018 -> 1.005, 8 seeds) but lost 1% on generated 100,000 hyperedges and made the sparse
// matrix's hierarchy a level deeper (+75% time); on 1,000,000 (10 serial rounds) they lost
// 0.3-1.7%. More rounds make larger communities: 6 and 10 rounds lost 8-20% on the financial
// graph; a cap of 2 to 3 cluster weights, or a rating discount across communities instead of a
// bound, kept less of the gain.
inline constexpr std::size_t kCommunityMaxPins = 200000;
// Larger hypergraphs get communities too when they have at most kCommunityMaxNodes nodes:
// kCommunityLargeRounds rounds at up to kCommunityDensePinsPerNode pins per node on average. Above
// that, community_hierarchy: kCommunityDenseRounds rounds on the hypergraph, then
// kCommunityDenseLevelRounds more on its first level of pairs. Measured as the mean over 16
// partition seeds: a financial graph (74,752 nodes, 8 pins a node) 1.0068 of the reference without
// them, 1.0029 with 2 rounds, 0.9997 with 1 (default seed 10,705 -> 10,666) for 0.302 -> 0.319 s at
// 15 threads (load 2-3). A sparse matrix (13,992 nodes, 44 pins a node, about 2,000 members scanned
// per node and round): 1.0344 without them (default seed 10,263), 1.0084 with 1 round on the
// hypergraph, 1.0023 with 2 (9,965), 1.0044 with 3, 1.0055 with 4; 1 round and then 1, 2 or 3 on
// the first level: 1.0059, 1.0004 (10,147), 1.0048. Communities of one round there hold 2.4 nodes
// on average and the coarsening stalls at their count (5,793 nodes at the coarsest against 3,556
// without, 4,569 after 2 rounds), which costs recursive bisection and a level more of flows; grown
// on the first level (8,526 nodes, 201,117 pins, a fifth of the members to scan) they let it go
// down to 2,967. At 15 threads, fastest of 8 runs beside the build without them: 2 rounds on the
// hypergraph +14 to +23% (load 11-13), the first level's rounds -3 to -12% (0.147 -> 0.131-0.143 s);
// peak memory 41 -> 48 MB at 15 threads (each thread's rating arrays and allocations), the same
// on one. Fewer slices in either round of 2 (4, 2) lost 0.3-1%; leaving out a level that removes
// under a fifth of the nodes lost 0.6%, clusters growing freely within communities instead of
// pairs 0.3% (default seed 1.0196). On the financial graph the first level's rounds gave 1.0003
// against 0.9999 (16 seeds), and on the smaller hypergraphs they lost (8 seeds: circuit graph 1.0269
// -> 1.0415, VLSI netlist 1.0200 -> 1.0257). Generated 100,000 hyperedges (about 96,600 nodes) lost
// 1% with communities.
inline constexpr std::uint64_t kCommunityMaxNodes = 80000;
inline constexpr std::uint64_t kCommunityDensePinsPerNode = 10;
inline constexpr std::uint32_t kCommunityLargeRounds = 1;
inline constexpr std::uint32_t kCommunityDenseRounds = 1, kCommunityDenseLevelRounds = 2;
inline constexpr std::uint32_t kCommunityRounds = 2;
inline constexpr std::uint64_t kCommunityPartShare = 4;
// Hubs: where nodes of more than kHubDegreeScale times the average degree (of the nodes with
// pins) hold at least 1 / kHubPinShare of the pins, each of them keeps a community of its own
// that no other node joins, and on each level of a bisection's own hierarchy where that holds,
// they stay out of that level's clusters (levels judge by their own degrees, which rise as
// clusters grow, so hubs join clusters further up). Such a level that removes too few nodes ends
// the split's hierarchy, so the split grows where its hubs are still single nodes, unless under
// 1 / kHubStallShare of its nodes found a partner (stars of leaves tied to nothing but their
// hub), in which case the level clusters hubs too. On a circuit graph with high-degree nodes
// (17,758 nodes, 151 of degree 100-573; nodes above 3x the average hold 36% of the pins) pairing
// had tied each hub to one of its hundreds of neighbours per level, which locked it in place.
// Means over 48 partition seeds (1-48; 49-96 in brackets), of the reference: 1.0322 [1.0284]
// before; with communities only 1.0253; with the bisection levels too 1.0148 [1.0166] (share
// 1/3); clustering hubs on every level where they stall (not only on star-like levels) kept
// little: 1.0242 [1.0227]; share 1/4 1.0181 [1.0195] but changed generated 10,000 hyperedges
// (mean 0.8451 -> 0.8456); share 1/2 1.0369 (the first split level, at 0.497, was left out while
// the levels above it were not); hubs kept alone on every level of a split once its first level
// had them 1.0345 [1.0351]. The share gate leaves every other benchmark instance's partition as it
// was (VLSI netlists 6-7%, financial graph 12.5%, generated 10,000 hyperedges 4-14% at the top);
// on a VLSI netlist hubs at 3x without the gate lost 0.4% (16 seeds). Communities only: hubs above
// 2x gave 1.0263, 4x 1.0282, 8x 1.0289, 16x 1.0297; the same hubs kept out of the V-cycles'
// clusters gained nothing.
inline constexpr std::uint64_t kHubDegreeScale = 3;
inline constexpr std::uint64_t kHubPinShare = 3;
inline constexpr std::uint64_t kHubStallShare = 100;
inline constexpr std::uint32_t kCommunitySlices = 8;
// Nodes per run when a slice's nodes pick their communities: a slice of a small hypergraph is
// still spread over a few tasks.
inline constexpr std::uint32_t kCommunityRunNodes = 512;
// Where each node scans many members, a run holds fewer nodes, about kCommunityRunScans scanned
// members and at least kCommunityMinRunNodes nodes: on the sparse matrix above (about 2,000
// members scanned per node) runs of 512 nodes spread each slice over 4 tasks, and a round took
// 28 ms at 15 threads; runs of 8 nodes took it to 8 ms. Runs do not change the result. (Rating
// hyperedges of more than two members without branches, and those of two without the check for
// a community rated twice, then took propagation on one thread from 130 to 108 ms there, and
// from 6.3 to 4.7 ms on the VLSI netlist, 13.3 to 11.9 on the financial graph and 4.1 to 3.6 on
// the circuit graph.)
inline constexpr std::uint64_t kCommunityRunScans = 16384;
inline constexpr std::uint32_t kCommunityMinRunNodes = 8;

// --- Recursive bisection (partitioner_initial.cpp) ------------------------------------------

// A split coarsens its sub-hypergraph until at most this many nodes are left; clusters may weigh up
// to 1.5 times the average node weight at that size. It is grown there, and grown again on the
// coarsest finer level of at least kBisectionSecondGrowing nodes, where the better of the two (the
// projected one among equals) goes on. The two sizes suit different shapes: growing on 50 nodes
// alone beat 100 by 1.1% of the k-way metric on a circuit graph with high-degree nodes and lost
// 3.5% on a financial graph of small dense groups. Growing on both, measured as the mean over 6 to
// 12 partition seeds against 100 alone: financial graph -3.0%, sparse matrix -1.8%, VLSI netlists
// -1.0% and 0.0%, 2-D mesh -0.4%, circuit graph -0.1%, generated 10,000 hyperedges -0.4% and
// 100,000 0.0%, for 5-15% more solve time on the real instances (the small splits grow twice).
// Growing on every level up to 400 nodes as well lost 1.4% on the circuit graph.
inline constexpr std::uint64_t kBisectionCoarsest = 50;
inline constexpr std::uint64_t kBisectionSecondGrowing = 100;
// How often a split's coarsening may double that cluster-weight limit where it stalls: on a
// circuit graph with high-degree nodes it stopped at 150-270 nodes, and the k-way metric fell by
// 8% once it could go on. One doubling was enough there; on generated hypergraphs of 1,000,000
// hyperedges more let single clusters grow to several times the limit, and their metric rose 2.5%.
inline constexpr std::uint32_t kBisectionCapRaises = 1;
// Greedy growings per split, and 2-way FM passes on each before the best is chosen: more trials
// find a better start at the cost of a growing and its FM each (6 instead of 12 raised the real
// instances' mean metric by 0.25% and saved 10% of their solve time on one thread; 24 gained nothing).
// Breadth-first growings join them, refined the same way: they grow compact regions where the
// greedy gain order follows high-degree nodes across the hypergraph. kBreadthFirstTrials of them
// on hypergraphs of at least kTaskPins pins, whose trials run as parallel tasks, and
// kInlineBreadthFirstTrials on smaller ones, whose trials run one after another. Measured as the
// mean over 16 partition seeds against greedy alone: circuit graph with high-degree nodes -2.1%,
// financial graph -1.4%, sparse matrix -0.4%, VLSI netlists -0.1% and -0.35%, 2-D mesh 0.0%;
// generated 10,000 hyperedges 0.0% (30 runs), 100,000 -0.03% (15 runs), 1,000,000 seed 0 +0.02%
// (6 runs) and seed 1 -0.04% (3 runs); at 15 threads the real instances' solve times within 4%,
// the circuit graph's 24% less (its later refinement has less to do). 8 everywhere made the VLSI
// netlist of 50,000 pins 15% slower at 15 threads (all its splits are small); 4 everywhere left
// 1,000,000 seed 1 0.2% worse (3 runs). With 8, a breadth-first growing was kept in 11%
// (generated) to 59% (circuit graph) of the splits. Random splits refined the same way were kept
// too rarely to pay for their time.
inline constexpr std::uint32_t kGrowingTrials = 12;
inline constexpr std::uint32_t kBreadthFirstTrials = 8;
inline constexpr std::uint32_t kInlineBreadthFirstTrials = 4;
// A split grown on its sub-hypergraph itself (see kDirectNodesPerPart) makes as many trials as
// greedy growing alone did, 4 of them breadth-first: on these large sub-hypergraphs 8 more trials
// cost 10% of the solve time on 100,000 generated hyperedges (1 thread) for nothing there, and the
// mix kept what they gained on the financial graph.
inline constexpr std::uint32_t kDirectGreedyTrials = 8;
inline constexpr std::uint32_t kDirectBreadthFirstTrials = 4;
inline constexpr std::uint32_t kTrialPasses = 2;
// A multilevel split goes down its hierarchy as its kBisectionCandidates best growings, each
// projected and 2-way refined on every level (the second growing's best join them there, and the
// best of all go on); the one of the lowest cut on the split's own hypergraph is kept. The growing
// chosen on 50 nodes is often not the best once refined on the finer levels, and FM on the levels
// costs far less than the growings. Measured against one candidate (both with kVCycleStopShare
// against neither), as the mean over 16 partition seeds of the metric over the reference: VLSI
// netlists 1.0077 -> 1.0044 and 0.9704 -> 0.9693, sparse matrix 0.9975 -> 0.9927, financial
// graph 0.9971 -> 0.9955, circuit graph 1.0318 -> 1.0297, 2-D mesh 0.9783 -> 0.9797 (geometric
// mean 0.9969 -> 0.9950); generated hyperedges over the baseline: 10,000 (seeds 0-9) 0.8451 ->
// 0.8461, 100,000 (seeds 0-4) 0.9655 -> 0.9601, 1,000,000 seeds 0 and 1 0.9858 -> 0.9845 and
// 0.9993 -> 0.9989. The candidates' refinement costs time: at 15 threads (load 6-15) 6-11% more
// on the smaller VLSI netlist, the sparse matrix and the financial graph, 8% on 100,000
// hyperedges, none measurable on 10,000. 4 and 6 candidates kept less of the gain (16 seeds, on
// the partitioner before communities on dense hypergraphs: real instances' geometric mean 1.0041
// and 1.0031 against 1.0025 with 8 and 1.0058 with one; 100,000 0.9629 and 0.9623 against 0.9604)
// for about half and three quarters of the time; carrying 8 to the second growing and 2 from
// there, or dropping candidates more than 2-5% above the best, saved little time and kept less of
// the gain; halving the growing trials with 8 candidates lost on the sparse matrix (1.0362).
inline constexpr std::size_t kBisectionCandidates = 8;
// Splits of at least kCandidateMaxPins pins go down their hierarchy as one candidate: their
// finer levels are large, so the candidates' FM there costs most, and eight 2-way FM states of
// that size side by side add to the peak memory. Only the first splits of large hypergraphs are
// this large: on 100,000 generated hyperedges (the first split of 335,000 pins) the cap kept
// 0.9601 of the baseline against 0.9588 without it, for 0.82 against 0.93 s in one run each at
// 15 threads (load 11); 2^17 pins kept 0.9611; on 1,000,000 it kept 0.9845 and 0.9989 against
// 0.9874 and 0.9975 without it. No real instance has a split that large.
inline constexpr std::size_t kCandidateMaxPins = std::size_t(1) << 18;
// 2-way FM passes at most on every level of a split on the way back: twice a trial's
// kTrialPasses, since only the chosen split is refined there, not every trial.
inline constexpr std::uint32_t kBisectionLevelPasses = 4;
// When the hypergraph holds at least this many nodes per part, the splits below the first two
// levels also grow and refine on their sub-hypergraph itself: with hundreds of nodes per part these
// are still large, and on generated hypergraphs coarsening them again lost more cut than the finer
// growing costs (on a financial graph of small dense groups it was the other way by 1.8x).
inline constexpr std::uint64_t kDirectNodesPerPart = 100;
// The splits into at most k / kDirectPartsShare parts are those tried direct as well.
inline constexpr std::uint32_t kDirectPartsShare = 4;
// The splits allocate and free much short-lived memory on many threads at once. The C library
// keeps what a thread frees in that thread's arena, where work on other threads does not reuse it,
// so over the splits of a large hypergraph the resident memory kept growing (by up to a fifth of
// the whole solve's peak at 1,000,000 hyperedges). It is handed back after every split of at least
// kReleasePins pins (a few a solve, about a millisecond each) and once all splits are done.
inline constexpr std::size_t kReleasePins = std::size_t(1) << 19;

// --- FM, label propagation and rebalancing (partitioner_refine.cpp, partitioner_fm_local.cpp,
//     partitioner_propagate.cpp) ---

// Above this size a hyperedge's members are not re-rated after a move of one of them: such
// hyperedges rarely change a member's best move, and rating them would make a pass quadratic.
inline constexpr std::uint32_t kUpdateEdgeCap = 200;
// After an FM move, members of its hyperedges up to this size are re-rated, at most
// kRerateBudget of them: a move's effect on members of larger hyperedges is small, and on coarse
// levels, whose nodes lie in hundreds of hyperedges, unbounded re-rating makes a pass quadratic.
// Gains that were not re-rated are corrected when their entry comes up.
inline constexpr std::uint32_t kRerateEdgeCap = 32;
inline constexpr std::uint32_t kRerateBudget = 96;
// Nodes in more hyperedges than this are not re-rated after a neighbour's move either: a rating
// scans all of a node's hyperedges, so re-rating a hub after each of its neighbours' moves would
// make a pass quadratic in its degree. Its entry is corrected when it comes up.
inline constexpr std::uint32_t kRerateDegreeCap = 1024;
// FM's pass start fetches the data of the node this many ahead while rating one.
inline constexpr std::uint32_t kRatePrefetchAhead = 4;
// A 2-way FM pass within a split stops after max(50, n / 32) moves that do not improve on the best
// prefix: a longer run climbs out of deeper local minima, at the cost of moves that are mostly
// rolled back.
inline constexpr std::size_t kBisectionStopMinimum = 50, kBisectionStopShare = 32;

// On hypergraphs with at least this many pins, FM starts from label propagation rounds: they take
// the moves that gain on their own, and FM makes at most kLocalFmPasses passes. What is left for
// FM there is mostly runs of moves of gain zero.
inline constexpr std::size_t kPropagatePins = 200000;
inline constexpr std::uint32_t kPropagateRounds = 8;
// A propagation round that moves at most 1 / kPropagateStopShare of the nodes is the last: the
// few moves left are cheaper for FM than another round rating every node.
inline constexpr std::uint32_t kPropagateStopShare = 1024;

// k-way FM is localized (partitioner_fm_local.cpp) on every size: at most kLocalFmPasses passes
// after label propagation. A round grows up to kLocalSearches searches side by side, each from
// kLocalSeeds nodes of gain 0 or more (the best-rated first); a search stops after kLocalIdleStop
// moves while it has found no improvement, after kLocalStop moves that do not improve on its best
// prefix once it has, or after kLocalMaxMoves moves. Measured on 1,000,000 hyperedges (seeds 0 and 1, three partition seeds
// each; the serial passes: 0.9971 of the baseline on average, 15-thread solves of seed 0 in
// 12.7-12.9 s and of seed 1 in 8.7 s at load 11-12, 1 thread 46.5 s): as set, 0.9972, 9.4-10.8 s
// and 6.3 s. Two passes stopping only after 100 moves reached 0.9970 but gained no time over the
// serial passes (12.3-13.2 s for seed 0) and took 53% longer on 1 thread; two passes with these
// stops 0.9976; stopping after 10 moves lost 0.5%; 32 searches of 32 seeds lost 0.1%; seeding
// nodes of negative gain too gained under 0.1% at several times the work; seeds of gain 1 or more
// only lost 0.1%; not seeding nodes that an earlier search of the pass moved lost 0.2%.
inline constexpr std::uint32_t kLocalFmPasses = 3;
inline constexpr std::uint32_t kLocalSearches = 256;
inline constexpr std::uint32_t kLocalSeeds = 8;
inline constexpr std::uint32_t kLocalIdleStop = 20;
inline constexpr std::uint32_t kLocalStop = 100;
inline constexpr std::uint32_t kLocalMaxMoves = 1000;
// Below kLocalPlateauPins pins, searches and their application keep moves of zero gain: a kept
// prefix runs to the last move at its best total, also where that total is 0, where elsewhere it
// ends at the first. Runs of gain zero are most of what is left to find after the first pass,
// and moves across a plateau open gains to the next pass, as a serial pass's long walks did (it
// kept every zero move before a later gain anywhere). Each round takes at most 1 / kLocalMinRounds
// of the pass's seeds, so that the searches of a small level do not all start from one state.
// Against the serial FM passes that levels below 600,000 pins had before (means over 8 partition
// seeds; generated instances over 2 partition seeds each): real instances' geometric mean 1.0057
// -> 1.0014 of the references (default seed 1.0057 -> 0.9999; the circuit graph with high-degree
// nodes 1.028 -> 1.031, the others better), generated 10,000 hyperedges 0.8502 -> 0.8468 of the
// baseline, 100,000 0.9645 -> 0.9633; 1,000,000 seed 0 0.9833 -> 0.9834 (three partition seeds),
// seed 1 0.9994 -> 0.9993. Localized without the plateau moves it had lost (1.0065, 0.8510,
// 0.9676): its searches rolled zero-gain runs back, and its second pass on the finest level of
// 100,000 hyperedges found a third of what the serial one did. Serial passes keeping their
// plateau moves gained less (1.0043, 0.8501, 0.9641). At most an eighth of the seeds per round
// reached 1.0018, 0.8457 and 0.9631 (1,000,000 seed 0: 0.9813), but its many short rounds, each
// waiting for its slowest search, made 10,000 hyperedges 4% slower at 15 threads (seeds 0-9,
// fastest of two: 258 ms against 248 ms before, 243 ms with a half; load 11-14); all seeds in one
// round lost 0.1% on the real instances. More passes (6 and 8), stops after 200 moves, a larger
// queueing budget, neighbours queued whether or not their gain rose, and seeds of negative gain
// gained nothing; keeping zero moves only after a gain lost most of the effect (real 1.0054,
// 100,000 0.9658). On 1,000,000 hyperedges (three partition seeds of seed 0) plateau moves on
// every level lost 0.2% (0.9833 -> 0.9851) for 10% more time, so its large levels end their
// prefixes at the first best total, as before. Its coarse levels of under 1,200,000 pins (seed
// 0: 2,300-24,000 nodes of 30-300 pins each, 734,000-1,040,000 pins) gain from them as the
// smaller levels do: with the bound at 1,200,000 instead of 600,000, seed 0 went from 0.9845 to
// 0.9826 of the baseline (three partition seeds, each better: 0.9858 -> 0.9835, 0.9856 ->
// 0.9846, 0.9823 -> 0.9798), seed 1 unchanged (no level in between); at 900,000 seed 0 reached
// 0.9833, and at 1,600,000, which takes in seed 1's level of 1,316,000 pins and 63,000 nodes,
// seed 1 lost 0.01%. The only real instance with such a level, a sparse matrix whose finest level
// has 619,488 pins, went from 0.9997 to 0.9995 of the reference (16 partition seeds). At 15
// threads (fastest of six, load 4-11) seed 0 took 10.47 s against 10.55 s, the sparse matrix
// 128 ms as before; peak memory of seed 0 524-557 MB against 547-586 MB.
inline constexpr std::size_t kLocalPlateauPins = 1200000;
inline constexpr std::uint32_t kLocalMinRounds = 2;
// There a search stops kLocalPlateauStop moves after its last improvement instead of kLocalStop:
// most of a small level's search work went into moves past it that are rolled back (10,000
// generated hyperedges at 15 threads: searches 76 -> 49 ms with 30), for a metric within 0.1%
// (measured with an eighth of the seeds per round: real instances 1.0012 with 100, 1.0018 with
// 50, 1.0023 with 30; generated the same).
inline constexpr std::uint32_t kLocalPlateauStop = 50;

// --- Flow refinement (partitioner_flow.cpp) -------------------------------------------------

// Hyperedges larger than this neither seed nor grow regions and stay out of the networks; the
// exact gain check still counts them.
inline constexpr std::uint32_t kFlowEdgeCap = 1000;
// A hyperedge spanning more parts than this adds no pairs (it is cut between all of them anyway).
inline constexpr std::uint32_t kPairLambdaCap = 16;
// Regions let the other side take in up to its limit plus this many times its slack over an even
// share; an attempt that finds a lighter cut but none within the limits retries with half.
inline constexpr std::uint32_t kFlowRegionScale = 16;
// The same for the levels of a small cut (see flow_cut_share): there regions as large as the parts
// still make small networks.
inline constexpr std::uint32_t kFlowWideScale = 32;
// A flow round refines its pairs on at most k / kFlowPartsPerWorker tasks: k parts make at most
// k / 2 disjoint pairs, and only disjoint pairs settle side by side.
inline constexpr std::uint32_t kFlowPartsPerWorker = 2;
// A flow search goes on after each path it finds, but each path after its first may scan only
// this many times the arcs the first took before the search gives up and the next starts afresh;
// a node the search re-enters after a path scans its arcs again from the first when it has at most
// kFlowRescanArcs of them, and goes on from its next arc otherwise. Against searches that always
// went on to the end and rescanned every node (one thread, minimum of 3 runs, load 8): ws_memplus
// 840 -> 640 ms (its hyperedges are large: many arcs per node), the other five real instances
// within +-3%, same partitions. Budget 1 cost ibm04 3%; keeping every node's next arc cost it 5-10%.
inline constexpr std::uint64_t kFlowPathBudget = 3;
inline constexpr std::uint32_t kFlowRescanArcs = 16;

}  // namespace nembra_kernels::partitioner::settings
