// Every pair is refined after the pairs before it in the list that share one of its parts, and
// sees their changes, as if the list were refined in order; the others do not change what it
// finds. Tasks take the pairs in list order and refine each on the state as it stands. A pair's
// turn comes when the earlier pairs sharing a part with it have applied their results: its result
// is applied then if no change to its two parts came in since it began, else it is refined again
// first (at its turn nothing else changes its parts). Whichever comes second, the pair's
// refinement or its turn, settles it, so no task ever waits for another: pairs whose turn comes at
// the same time change disjoint parts and are settled side by side.
#include "partitioner_flow_schedule.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

namespace nembra_kernels::partitioner {
namespace {

// A pair's result, with the versions of its parts when its refinement began.
struct Result {
  bool found = false;
  std::uint64_t version_a = 0, version_b = 0;
  std::int64_t gain = 0;
  Moves moves;
};

// Per pair: whether it was refined, and whether its turn came.
constexpr std::uint8_t kRefined = 1, kTurn = 2;

// The state of one round, shared by its tasks.
class Round {
 public:
  Round(const std::vector<PartPair>& pairs, std::vector<std::uint64_t>& version, PairWork& work,
        std::vector<std::int64_t>& gained)
      : pairs_(pairs), version_(version), work_(work), gained_(gained), after_(pairs.size()), waiting_(pairs.size(), 0),
        stage_(pairs.size(), 0), results_(pairs.size()) {
    gained_.assign(pairs.size(), 0);
    // The pairs each pair's turn waits for: the last earlier pair on each of its parts.
    std::vector<std::uint32_t> last(version.size(), kNone);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const auto [a, b] = pairs[i];
      const std::uint32_t pa = last[a], pb = last[b];
      std::uint32_t before_count = 0;
      for (const std::uint32_t before : {pa, pb == pa ? kNone : pb}) {
        if (before == kNone) continue;
        after_[before].push_back(static_cast<std::uint32_t>(i));
        ++before_count;
      }
      waiting_[i] = before_count;
      stage_[i] = before_count == 0 ? kTurn : 0;
      last[a] = last[b] = static_cast<std::uint32_t>(i);
    }
  }

  // One task's share of the round: settles the pairs at their turn that others left,
  // else refines the next pair of the list, and settles it when its turn has come already.
  void task() {
    std::vector<std::uint32_t> to_settle;
    try {
      while (!failed_.load(std::memory_order_relaxed)) {
        std::uint32_t i;
        if (take_ready(i)) {
          settle(i, to_settle);
          continue;
        }
        const std::size_t taken = next_.fetch_add(1, std::memory_order_relaxed);
        if (taken >= pairs_.size()) break;
        i = static_cast<std::uint32_t>(taken);
        refine_now(i);
        if (std::atomic_ref(stage_[i]).fetch_or(kRefined, std::memory_order_acq_rel) & kTurn) settle(i, to_settle);
      }
    } catch (...) {
      std::lock_guard<std::mutex> held(ready_lock_);
      if (error_ == nullptr) error_ = std::current_exception();
      failed_.store(true, std::memory_order_relaxed);
    }
  }

  void rethrow() const {
    if (error_ != nullptr) std::rethrow_exception(error_);
  }

 private:
  std::uint64_t version_of(std::uint32_t p) const {
    return std::atomic_ref(version_[p]).load(std::memory_order_acquire);
  }
  // Whether pair i's result was found on the state of its parts as it is now.
  bool holds(std::uint32_t i) const {
    return results_[i].version_a == version_of(pairs_[i].a) && results_[i].version_b == version_of(pairs_[i].b);
  }

  // Refines pair i on the state as it stands.
  void refine_now(std::uint32_t i) {
    Result& r = results_[i];
    r.version_a = version_of(pairs_[i].a);
    r.version_b = version_of(pairs_[i].b);
    r.found = work_.refine(i, r.gain, r.moves);
    if (!r.found) {
      r.gain = 0;
      r.moves.clear();
    }
    // Orders the reads of the state before the version check at the pair's turn.
    std::atomic_thread_fence(std::memory_order_acquire);
  }

  // Applies pair i's result at its turn. Parts only change at their pairs' turns, which come one
  // at a time per part, so each part has one writer; refinements running ahead read the state
  // meanwhile and tell by the versions whether they saw a change.
  void apply(std::uint32_t i) {
    const Result& r = results_[i];
    if (!r.found) return;
    gained_[i] = r.gain;
    if (r.moves.empty()) return;
    const auto [a, b] = pairs_[i];
    std::atomic_ref(version_[a]).store(version_[a] + 1, std::memory_order_relaxed);
    std::atomic_ref(version_[b]).store(version_[b] + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    work_.apply(r.moves);
    std::atomic_ref(version_[a]).store(version_[a] + 1, std::memory_order_release);
    std::atomic_ref(version_[b]).store(version_[b] + 1, std::memory_order_release);
  }

  // Settles pair first at its turn, then the pairs whose turn that brings.
  void settle(std::uint32_t first, std::vector<std::uint32_t>& to_settle) {
    to_settle.assign(1, first);
    while (!to_settle.empty() && !failed_.load(std::memory_order_relaxed)) {
      const std::uint32_t i = to_settle.back();
      to_settle.pop_back();
      if (!holds(i)) refine_now(i);
      apply(i);
      for (const std::uint32_t j : after_[i]) {
        if (std::atomic_ref(waiting_[j]).fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
        if ((std::atomic_ref(stage_[j]).fetch_or(kTurn, std::memory_order_acq_rel) & kRefined) == 0) continue;
        // Kept here: one pair, and every pair whose result holds (applying it is cheap); the
        // other stale ones go to the tasks that are free.
        if (holds(j) || to_settle.empty()) {
          to_settle.push_back(j);
        } else {
          std::lock_guard<std::mutex> held(ready_lock_);
          ready_.push_back(j);
          ready_count_.fetch_add(1, std::memory_order_release);
        }
      }
    }
  }

  bool take_ready(std::uint32_t& i) {
    if (ready_count_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> held(ready_lock_);
    if (ready_.empty()) return false;
    i = ready_.back();
    ready_.pop_back();
    ready_count_.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }

  const std::vector<PartPair>& pairs_;
  std::vector<std::uint64_t>& version_;
  PairWork& work_;
  std::vector<std::int64_t>& gained_;
  std::vector<std::vector<std::uint32_t>> after_;  // per pair: the later pairs whose turn waits for it
  std::vector<std::uint32_t> waiting_;             // per pair: the earlier pairs it still waits for
  std::vector<std::uint8_t> stage_;                // per pair: kRefined | kTurn
  std::vector<Result> results_;
  std::atomic<std::size_t> next_{0};
  // Pairs at their turn that a task settling several at once leaves to the others.
  std::mutex ready_lock_;
  std::vector<std::uint32_t> ready_;
  std::atomic<std::size_t> ready_count_{0};
  // A pair that throws (out of memory) stops the round for every task, then the error goes on.
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;
};

}  // namespace

void PairScheduler::run(const std::vector<PartPair>& pairs, std::uint32_t workers, PairWork& work, const Tasks& tasks,
                        std::vector<std::int64_t>& gained) {
  Round round(pairs, version_, work, gained);
  tasks.for_each(workers, [&](std::uint64_t) { round.task(); });
  round.rethrow();
}

}  // namespace nembra_kernels::partitioner
