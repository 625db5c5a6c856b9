// The order in which a round of flow refinement settles its pairs of parts. The pairs come as a
// list; the result must be that of refining them one after another in list order, each on the
// partition the pairs before it left. Pairs are refined ahead of their turn on the state as it
// stands, and a result is applied at its pair's turn only if neither of its parts changed since
// the refinement began; otherwise the pair is refined again at its turn, when nothing else changes
// its parts.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "partitioner.h"

namespace nembra_kernels::partitioner {

// Each moved node with its new part.
using Moves = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

struct PartPair {
  std::uint32_t a, b;
};

// What the scheduler refines pairs and applies their moves with.
class PairWork {
 public:
  // Refines pair i of the list on the state as it stands; several pairs are refined at once, from
  // the round's tasks. Returns whether a change was found, with its metric reduction in gain and
  // its moves in moves.
  virtual bool refine(std::uint32_t i, std::int64_t& gain, Moves& moves) = 0;
  // Applies moves to the partition state, while refinements of other pairs may read it.
  virtual void apply(const Moves& moves) = 0;

 protected:
  ~PairWork() = default;
};

class PairScheduler {
 public:
  explicit PairScheduler(std::uint32_t num_parts) : version_(num_parts, 0) {}

  // One round: refines and settles every pair of pairs over workers tasks. gained gets, per pair,
  // the reduction of the result applied at its turn (0 when it found none). When a refinement
  // throws, the round stops and the exception goes on once every task is done.
  void run(const std::vector<PartPair>& pairs, std::uint32_t workers, PairWork& work, const Tasks& tasks,
           std::vector<std::int64_t>& gained);

 private:
  // Per part: two steps for every change that moved its nodes (odd while one is being applied),
  // so that a pair refined ahead of its turn can tell whether the state it read is still the state
  // at its turn.
  std::vector<std::uint64_t> version_;
};

}  // namespace nembra_kernels::partitioner
