// One coarsening level: rating-based clustering, then contraction with parallel hyperedges merged
// and single-member hyperedges dropped.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <numeric>
#include <vector>

#include "common.h"
#include "nembra_kernels/solver.h"
#include "partitioner.h"

namespace nembra_kernels::partitioner {
namespace {

// Cluster data that tasks read while another task writes it is read and written relaxed (each
// reader checks afterwards whether what it read still holds).
constexpr auto kRelaxed = std::memory_order_relaxed;

// A permutation of 0..n-1 fixed by seed (Fisher-Yates on a counter-based stream).
std::vector<std::uint32_t> permutation(std::uint32_t n, std::uint64_t seed) {
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  for (std::uint32_t i = n; i > 1; --i) {
    const std::uint64_t r = mix64(seed ^ mix64(i));
    const std::uint32_t j = static_cast<std::uint32_t>((static_cast<unsigned __int128>(r) * i) >> 64);
    std::swap(order[i - 1], order[j]);
  }
  return order;
}

// The clustering of one group of nodes: every node, or with a partition the nodes of one part.
// Clusters never leave their group, and a node's choice reads only its own group's clusters, so
// groups can be clustered one by one or side by side with the same result. visit holds the group's
// nodes in visiting order; slot numbers them within the group (used only when grouped, else nodes
// are their own slots). leader and joined are shared by all groups, each writing only its own
// nodes. Returns how many nodes joined another.
template <bool kGrouped>
std::uint32_t cluster_group(const Hypergraph& fine, const std::uint32_t* visit, std::uint32_t count,
                            const std::vector<std::uint32_t>& slot, const std::vector<std::uint32_t>* part,
                            std::uint64_t max_cluster_weight, std::uint64_t lightest, bool pairs,
                            std::vector<std::uint32_t>& leader, std::vector<char>& joined) {
  // What a rating scan reads of a cluster, in one place: its weight (on its leader), its summed
  // rating weight towards the node being rated, and the last scan (hyperedge) that rated it.
  struct Cluster {
    std::uint64_t score;
    std::uint32_t weight;
    std::uint32_t last_scan;
  };
  auto at = [&](std::uint32_t v) { return kGrouped ? slot[v] : v; };
  std::vector<Cluster> cl(kGrouped ? count : fine.num_nodes);
  for (std::uint32_t i = 0; i < count; ++i) cl[at(visit[i])] = {0, fine.node_weight[visit[i]], 0};
  std::uint32_t scan = 0, joins = 0;
  std::vector<std::uint32_t> touched, around;
  for (std::uint32_t idx = 0; idx < count; ++idx) {
    const std::uint32_t u = visit[idx];
    // The visit order is random, so each node's data is fetched a few visits ahead, one level of
    // the node -> hyperedges -> members chain per distance.
    if (idx + 12 < count) {
      const std::uint32_t v = visit[idx + 12];
      __builtin_prefetch(&fine.node_offsets[v]);
      __builtin_prefetch(&cl[at(v)]);
    }
    if (idx + 8 < count) __builtin_prefetch(fine.incidence.data() + fine.node_offsets[visit[idx + 8]]);
    if (idx + 4 < count) {
      const std::uint32_t v = visit[idx + 4];
      for (std::uint32_t i = fine.node_offsets[v], end = std::min(fine.node_offsets[v + 1], i + 8); i < end; ++i) {
        __builtin_prefetch(&fine.edge_offsets[fine.incidence[i]]);
        __builtin_prefetch(&fine.edge_rating[fine.incidence[i]]);
      }
    }
    if (idx + 2 < count) {
      const std::uint32_t v = visit[idx + 2];
      for (std::uint32_t i = fine.node_offsets[v], end = std::min(fine.node_offsets[v + 1], i + 8); i < end; ++i)
        __builtin_prefetch(fine.pins.data() + fine.edge_offsets[fine.incidence[i]]);
    }
    const std::uint64_t wu = cl[at(u)].weight;
    if (joined[u] || wu + lightest > max_cluster_weight) continue;
    touched.clear();
    const std::uint32_t pu = part != nullptr ? (*part)[u] : 0;
    std::uint32_t scanned = 0;
    for (std::uint32_t i = fine.node_offsets[u];
         i < fine.node_offsets[u + 1] && scanned < settings::kRatingScanCap; ++i) {
      const std::uint32_t e = fine.incidence[i];
      const std::uint32_t r = fine.edge_rating[e];
      if (r == 0) continue;
      ++scan;  // a hyperedge rates each cluster once
      // The members' clusters first, so their scattered reads overlap, then the ratings. Members
      // of other parts are left out before their clusters are read: another group owns those.
      around.clear();
      for (std::uint32_t j = fine.edge_offsets[e]; j < fine.edge_offsets[e + 1]; ++j) {
        const std::uint32_t w = fine.pins[j];
        if (part != nullptr && (*part)[w] != pu) continue;
        const std::uint32_t c = leader[w];
        __builtin_prefetch(&cl[at(c)]);
        around.push_back(c);
      }
      for (std::uint32_t c : around) {
        if (c == u || (pairs && joined[c])) continue;
        Cluster& x = cl[at(c)];
        if (x.last_scan == scan || wu + x.weight > max_cluster_weight) continue;
        x.last_scan = scan;
        if (x.score == 0) touched.push_back(c);
        x.score += r;
      }
      scanned += fine.edge_size(e);
    }
    std::uint32_t best = kNone;
    double best_rating = 0.0;
    for (std::uint32_t c : touched) {
      Cluster& x = cl[at(c)];
      const double rating = double(x.score) / (double(wu) * double(x.weight));
      // Equal ratings prefer a cluster that has not grown yet, then the lower index.
      if (best == kNone || rating > best_rating ||
          (rating == best_rating && (joined[c] < joined[best] || (joined[c] == joined[best] && c < best)))) {
        best = c;
        best_rating = rating;
      }
      x.score = 0;
    }
    if (best == kNone) continue;
    leader[u] = best;
    cl[at(best)].weight += cl[at(u)].weight;
    joined[u] = 1;
    joined[best] = 1;
    ++joins;
  }
  return joins;
}

// Rates one node's neighbouring free nodes as cluster_group does with pairs (same candidates, same
// order of preference), keeping their scores in an open-addressing table instead of on the nodes,
// so that several nodes can be rated at once. Weights are on the leaders.
class Rater {
 public:
  // The best free partner for u (kNone if none).
  // Reads of the clusters are atomic: while one task joins nodes, others rate ahead.
  std::uint32_t best(const Hypergraph& fine, std::uint32_t u, const std::vector<std::uint32_t>& weight,
                     const std::vector<std::uint32_t>& leader, const std::vector<char>& joined,
                     std::uint64_t max_cluster_weight) {
    const std::uint64_t wu = std::atomic_ref(weight[u]).load(kRelaxed);
    std::uint32_t scanned = 0;
    for (std::uint32_t i = fine.node_offsets[u];
         i < fine.node_offsets[u + 1] && scanned < settings::kRatingScanCap; ++i) {
      const std::uint32_t e = fine.incidence[i];
      const std::uint32_t r = fine.edge_rating[e];
      if (r == 0) continue;
      if (++scan_ == 0) scan_ = 1;  // entries are cleared after every node, so only 0 is taken
      for (std::uint32_t j = fine.edge_offsets[e]; j < fine.edge_offsets[e + 1]; ++j) {
        const std::uint32_t c = std::atomic_ref(leader[fine.pins[j]]).load(kRelaxed);
        if (c == u || std::atomic_ref(joined[c]).load(kRelaxed) ||
            wu + std::atomic_ref(weight[c]).load(kRelaxed) > max_cluster_weight)
          continue;
        Entry& x = find(c);
        if (x.last_scan == scan_) continue;
        x.last_scan = scan_;
        x.score += r;
      }
      scanned += fine.edge_size(e);
    }
    std::uint32_t best = kNone;
    double best_rating = 0.0;
    // Candidates are free nodes, so cluster_group's preference for a cluster that has not grown
    // yet never decides here: equal ratings go to the lower index.
    for (std::uint32_t at : used_) {
      const std::uint32_t c = table_[at].key;
      const double rating = double(table_[at].score) / (double(wu) * double(std::atomic_ref(weight[c]).load(kRelaxed)));
      if (best == kNone || rating > best_rating || (rating == best_rating && c < best)) {
        best = c;
        best_rating = rating;
      }
      table_[at] = Entry{};
    }
    used_.clear();
    return best;
  }

 private:
  struct Entry {
    std::uint32_t key = kNone, last_scan = 0;
    std::uint64_t score = 0;
  };
  Entry& find(std::uint32_t c) {
    if (2 * (used_.size() + 1) > table_.size()) grow();
    const std::size_t mask = table_.size() - 1;
    std::size_t at = static_cast<std::size_t>((std::uint64_t(c) * 0x9E3779B97F4A7C15ull) >> 40) & mask;
    while (table_[at].key != kNone && table_[at].key != c) at = (at + 1) & mask;
    if (table_[at].key == kNone) {
      table_[at].key = c;
      used_.push_back(static_cast<std::uint32_t>(at));
    }
    return table_[at];
  }
  void grow() {
    std::vector<Entry> old(std::max<std::size_t>(1024, 2 * table_.size()));
    old.swap(table_);
    std::vector<std::uint32_t> was;
    was.swap(used_);
    for (std::uint32_t at : was) find(old[at].key) = old[at];
  }
  std::vector<Entry> table_;
  std::vector<std::uint32_t> used_;
  std::uint32_t scan_ = 0;
};

// cluster_group over all nodes with pairs, with the same result, rating many nodes at once: tasks
// rate chunks of the visiting order against the clusters as they stand, while one task at a time
// joins the rated chunks in order; a node whose pick has been joined meanwhile is rated again then.
// With pairs a free node never changes until it is joined, and free nodes only get fewer: so a
// pick that is still free at the node's turn is what rating it then would give. (Without pairs a
// cluster's rating changes as it grows; on the dense levels where that matters, so many picks
// would need a new rating that node after node is faster.)
std::uint32_t cluster_pairs_ahead(const Hypergraph& fine, const std::vector<std::uint32_t>& order,
                                  std::uint64_t max_cluster_weight, std::uint64_t lightest,
                                  std::vector<std::uint32_t>& leader, std::vector<char>& joined, const Tasks& tasks) {
  const std::uint32_t n = fine.num_nodes;
  const std::uint32_t chunks = (n + settings::kChunkNodes - 1) / settings::kChunkNodes;
  std::vector<std::uint32_t> weight(fine.node_weight);
  std::vector<std::uint32_t> pick(n);  // per position of the visiting order
  std::vector<char> rated(chunks, 0);
  // Under lock: the next chunk to rate, the first chunk not yet joined, and whether a task joins.
  std::mutex lock;
  std::condition_variable progress;
  std::uint32_t next = 0, done = 0;
  bool joining = false;
  Rater again;  // used by the joining task only
  std::uint32_t joins = 0;
  auto join = [&](std::uint32_t chunk) {
    const std::uint32_t lo = chunk * settings::kChunkNodes, hi = std::min(n, lo + settings::kChunkNodes);
    for (std::uint32_t idx = lo; idx < hi; ++idx) {
      const std::uint32_t u = order[idx];
      std::uint32_t c = pick[idx];
      // A node joined since it was rated is taken, as it would have been at its turn.
      if (c == kNone || joined[u]) continue;
      if (joined[c]) {
        c = again.best(fine, u, weight, leader, joined, max_cluster_weight);
        if (c == kNone) continue;
      }
      std::atomic_ref(leader[u]).store(c, kRelaxed);
      std::atomic_ref(weight[c]).store(weight[c] + weight[u], kRelaxed);
      std::atomic_ref(joined[u]).store(1, kRelaxed);
      std::atomic_ref(joined[c]).store(1, kRelaxed);
      ++joins;
    }
  };
  std::exception_ptr error;
  tasks.for_each(std::min<std::uint32_t>(chunks, settings::kAheadTasks), [&](std::uint64_t) {
    thread_local Rater rater;
    std::unique_lock<std::mutex> held(lock);
    try {
      while (done < chunks && error == nullptr) {
        if (!joining && done < next && rated[done]) {
          joining = true;
          std::uint32_t upto = done;
          while (upto < next && rated[upto]) ++upto;
          held.unlock();
          for (std::uint32_t chunk = done; chunk < upto; ++chunk) join(chunk);
          held.lock();
          done = upto;
          joining = false;
          progress.notify_all();
        } else if (next < chunks && next < done + settings::kAheadChunks) {
          const std::uint32_t chunk = next++;
          held.unlock();
          const std::uint32_t lo = chunk * settings::kChunkNodes, hi = std::min(n, lo + settings::kChunkNodes);
          for (std::uint32_t idx = lo; idx < hi; ++idx) {
            const std::uint32_t u = order[idx];
            if (idx + 4 < hi) __builtin_prefetch(fine.incidence.data() + fine.node_offsets[order[idx + 4]]);
            pick[idx] = std::atomic_ref(joined[u]).load(kRelaxed) ||
                                std::atomic_ref(weight[u]).load(kRelaxed) + lightest > max_cluster_weight
                            ? kNone
                            : rater.best(fine, u, weight, leader, joined, max_cluster_weight);
          }
          held.lock();
          rated[chunk] = 1;
        } else {
          progress.wait(held);
        }
      }
    } catch (...) {
      // A task that throws (out of memory) stops the others; the error goes on.
      if (!held.owns_lock()) held.lock();
      if (error == nullptr) error = std::current_exception();
      joining = false;
      progress.notify_all();
    }
  });
  if (error != nullptr) std::rethrow_exception(error);
  return joins;
}

std::vector<char> hubs(const Hypergraph& h);

// coarsen() with the clusters within the groups of part (none when null).
bool coarsen_within(const Hypergraph& fine, std::uint64_t max_cluster_weight, std::uint64_t seed, Hypergraph& coarse,
                    std::vector<std::uint32_t>& cluster_of, const std::vector<std::uint32_t>* part, bool pairs,
                    const Tasks& all_tasks, std::uint32_t* joins = nullptr);

}  // namespace

bool coarsen(const Hypergraph& fine, std::uint64_t max_cluster_weight, std::uint64_t seed, Hypergraph& coarse,
             std::vector<std::uint32_t>& cluster_of, const std::vector<std::uint32_t>* part, bool pairs,
             const Tasks& tasks) {
  // Without a partition or pairs (a bisection's own levels), this level's hubs stay alone first:
  // every other node is in group 0 and each hub in a group of its own. Degrees rise as the
  // clusters grow, so a hub left alone on one level may join a cluster on the next. A level that
  // removes too few nodes with its hubs apart ends the hierarchy there, unless hardly any node
  // found a partner (under 1 / kHubStallShare: the hubs' neighbours have no other), in which case
  // the hubs join clusters on this level.
  if (part == nullptr && !pairs) {
    const std::vector<char> hub = hubs(fine);
    if (std::find(hub.begin(), hub.end(), 1) != hub.end()) {
      std::vector<std::uint32_t> apart(fine.num_nodes, 0);
      std::uint32_t next = 1;
      for (std::uint32_t v = 0; v < fine.num_nodes; ++v)
        if (hub[v]) apart[v] = next++;
      std::uint32_t joins = 0;
      if (coarsen_within(fine, max_cluster_weight, seed, coarse, cluster_of, &apart, pairs, tasks, &joins)) return true;
      if (std::uint64_t(joins) * settings::kHubStallShare >= fine.num_nodes) return false;
    }
  }
  return coarsen_within(fine, max_cluster_weight, seed, coarse, cluster_of, part, pairs, tasks);
}

namespace {

bool coarsen_within(const Hypergraph& fine, std::uint64_t max_cluster_weight, std::uint64_t seed, Hypergraph& coarse,
                    std::vector<std::uint32_t>& cluster_of, const std::vector<std::uint32_t>* part, bool pairs,
                    const Tasks& all_tasks, std::uint32_t* joins) {
  const Tasks& tasks = tasks_for(fine, all_tasks);
  const std::uint32_t n = fine.num_nodes;
  // leader[v]: the node whose cluster v belongs to (itself for a leader).
  std::vector<std::uint32_t> leader(n);
  std::iota(leader.begin(), leader.end(), 0u);
  std::vector<char> joined(n, 0);  // v has joined a cluster or been joined
  // Clusters only grow, so a node at least this much below the limit is the lightest partner any
  // node can still find; a node heavier than that has no partner and is not rated.
  std::uint64_t lightest = ~std::uint64_t(0);
  for (std::uint32_t w : fine.node_weight) lightest = std::min<std::uint64_t>(lightest, w);
  std::vector<std::uint32_t> order = permutation(n, seed);
  std::uint32_t clusters = n;
  if (part == nullptr && pairs && n > settings::kAheadNodes) {
    clusters -= cluster_pairs_ahead(fine, order, max_cluster_weight, lightest, leader, joined, tasks);
  } else if (part == nullptr) {
    clusters -= cluster_group<false>(fine, order.data(), n, {}, nullptr, max_cluster_weight, lightest, pairs, leader, joined);
  } else {
    // Each part is its own group: its nodes in the visiting order, numbered in that order.
    std::uint32_t groups = 0;
    for (std::uint32_t v = 0; v < n; ++v) groups = std::max(groups, (*part)[v] + 1);
    std::vector<std::uint32_t> start(std::uint64_t(groups) + 1, 0), visit(n), slot(n);
    for (std::uint32_t v = 0; v < n; ++v) ++start[(*part)[v] + 1];
    for (std::uint32_t g = 0; g < groups; ++g) start[g + 1] += start[g];
    {
      std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
      for (std::uint32_t u : order) {
        const std::uint32_t g = (*part)[u];
        slot[u] = fill[g] - start[g];
        visit[fill[g]++] = u;
      }
    }
    // Consecutive groups of few nodes go to one task together.
    std::vector<std::uint32_t> run_start{0};
    for (std::uint32_t g = 0; g < groups; ++g)
      if (start[g + 1] - start[run_start.back()] >= settings::kGroupRunNodes || g + 1 == groups) run_start.push_back(g + 1);
    std::vector<std::uint32_t> joins(groups, 0);
    tasks.for_each(run_start.size() - 1, [&](std::uint64_t r) {
      for (std::uint32_t g = run_start[r]; g < run_start[r + 1]; ++g)
        joins[g] = cluster_group<true>(fine, visit.data() + start[g], start[g + 1] - start[g], slot, part,
                                       max_cluster_weight, lightest, pairs, leader, joined);
    });
    for (std::uint32_t j : joins) clusters -= j;
  }
  if (joins != nullptr) *joins = n - clusters;
  if (std::uint64_t(clusters) * settings::kMinRemovedShare > std::uint64_t(n) * (settings::kMinRemovedShare - 1))
    return false;

  // Number the clusters in order of their leaders.
  std::vector<std::uint32_t> id(n, kNone);
  std::uint32_t nc = 0;
  for (std::uint32_t v = 0; v < n; ++v)
    if (leader[v] == v) id[v] = nc++;
  cluster_of.resize(n);
  for (std::uint32_t v = 0; v < n; ++v) cluster_of[v] = id[leader[v]];
  release(id, leader, joined, order);

  coarse = Hypergraph{};
  coarse.num_nodes = nc;
  coarse.node_weight.assign(nc, 0);
  for (std::uint32_t v = 0; v < n; ++v) coarse.node_weight[cluster_of[v]] += fine.node_weight[v];

  // Contract every hyperedge: distinct coarse members, sorted; hyperedges left with one member go.
  // Runs of hyperedges contract as separate tasks into their own lists, joined in order after.
  struct Run {
    std::vector<std::uint32_t> sizes, pins, weights;
    std::vector<std::uint64_t> hashes;
  };
  std::vector<Run> runs((fine.num_hyperedges + settings::kContractRunEdges - 1) / settings::kContractRunEdges);
  tasks.for_each(runs.size(), [&](std::uint64_t r) {
    Run& run = runs[r];
    const std::uint32_t first = static_cast<std::uint32_t>(r * settings::kContractRunEdges);
    const std::uint32_t last = std::min(fine.num_hyperedges, first + settings::kContractRunEdges);
    for (std::uint32_t e = first; e < last; ++e) {
      const std::size_t start = run.pins.size();
      for (std::uint32_t j = fine.edge_offsets[e]; j < fine.edge_offsets[e + 1]; ++j)
        run.pins.push_back(cluster_of[fine.pins[j]]);
      std::sort(run.pins.begin() + static_cast<std::ptrdiff_t>(start), run.pins.end());
      run.pins.erase(std::unique(run.pins.begin() + static_cast<std::ptrdiff_t>(start), run.pins.end()), run.pins.end());
      if (run.pins.size() - start < 2) {
        run.pins.resize(start);
        continue;
      }
      std::uint64_t hsh = mix64(run.pins.size() - start);
      for (std::size_t j = start; j < run.pins.size(); ++j) hsh = mix64(hsh ^ run.pins[j]);
      run.sizes.push_back(static_cast<std::uint32_t>(run.pins.size() - start));
      run.weights.push_back(fine.edge_weight[e]);
      run.hashes.push_back(hsh);
    }
  });
  std::vector<std::uint32_t> offsets{0}, pins, weights;
  std::vector<std::uint64_t> hashes;
  std::size_t total_pins = 0, total_edges = 0;
  for (const Run& run : runs) {
    total_pins += run.pins.size();
    total_edges += run.sizes.size();
  }
  pins.reserve(total_pins);
  offsets.reserve(total_edges + 1);
  weights.reserve(total_edges);
  hashes.reserve(total_edges);
  for (Run& run : runs) {
    for (std::uint32_t size : run.sizes) offsets.push_back(offsets.back() + size);
    pins.insert(pins.end(), run.pins.begin(), run.pins.end());
    weights.insert(weights.end(), run.weights.begin(), run.weights.end());
    hashes.insert(hashes.end(), run.hashes.begin(), run.hashes.end());
    run = Run{};
  }
  // Parallel hyperedges (same member set) become one of their summed weight: the earliest of
  // them takes the others. Equal member sets hash alike, so the hyperedges are grouped by the top
  // bits of their hash, in order, and each group is merged as a separate task. Groups hold a few
  // thousand hyperedges at least (up to 256 groups): smaller ones cost more to hand out than to merge.
  const std::uint32_t m = static_cast<std::uint32_t>(weights.size());
  std::uint32_t hash_bits = 0;
  while (hash_bits < settings::kMergeGroupBits && (m >> (hash_bits + 1)) >= settings::kMergeGroupEdges) ++hash_bits;
  auto group_of = [&](std::uint32_t e) {
    return hash_bits == 0 ? std::size_t(0) : static_cast<std::size_t>(hashes[e] >> (64 - hash_bits));
  };
  std::vector<std::uint32_t> group_start((std::size_t(1) << hash_bits) + 1, 0), edge_order(m);
  for (std::uint32_t e = 0; e < m; ++e) ++group_start[group_of(e) + 1];
  for (std::size_t g = 1; g < group_start.size(); ++g) group_start[g] += group_start[g - 1];
  {
    std::vector<std::uint32_t> fill(group_start.begin(), group_start.end() - 1);
    for (std::uint32_t e = 0; e < m; ++e) edge_order[fill[group_of(e)]++] = e;
  }
  std::vector<std::uint32_t> merged_into(m, kNone);
  tasks.for_each(group_start.size() - 1, [&](std::uint64_t g) {
    const std::uint32_t begin = group_start[g], end = group_start[g + 1];
    std::sort(edge_order.begin() + begin, edge_order.begin() + end,
              [&](std::uint32_t a, std::uint32_t b) { return hashes[a] != hashes[b] ? hashes[a] < hashes[b] : a < b; });
    for (std::uint32_t i = begin; i < end;) {
      std::uint32_t j = i + 1;
      while (j < end && hashes[edge_order[j]] == hashes[edge_order[i]]) ++j;
      for (std::uint32_t a = i; a < j; ++a) {
        const std::uint32_t ea = edge_order[a];
        if (merged_into[ea] != kNone) continue;
        for (std::uint32_t b = a + 1; b < j; ++b) {
          const std::uint32_t eb = edge_order[b];
          if (merged_into[eb] != kNone) continue;
          const std::uint32_t sa = offsets[ea + 1] - offsets[ea], sb = offsets[eb + 1] - offsets[eb];
          if (sa != sb || !std::equal(pins.begin() + offsets[ea], pins.begin() + offsets[ea + 1], pins.begin() + offsets[eb]))
            continue;
          merged_into[eb] = ea;
          weights[ea] += weights[eb];
        }
      }
      i = j;
    }
  });
  release(hashes, edge_order, group_start);
  // The kept hyperedges move down over the merged ones in place, and the lists become the coarse
  // level's; the rest of the merge's lists go before the incidence is built.
  std::uint32_t kept = 0;
  for (std::uint32_t e = 0; e < m; ++e) kept += merged_into[e] == kNone ? 1 : 0;
  coarse.edge_offsets.reserve(std::size_t(kept) + 1);
  coarse.edge_weight.reserve(kept);
  coarse.edge_offsets.push_back(0);
  std::uint32_t end = 0;
  for (std::uint32_t e = 0; e < m; ++e) {
    if (merged_into[e] != kNone) continue;
    if (end != offsets[e]) std::copy(pins.begin() + offsets[e], pins.begin() + offsets[e + 1], pins.begin() + end);
    end += offsets[e + 1] - offsets[e];
    coarse.edge_offsets.push_back(end);
    coarse.edge_weight.push_back(weights[e]);
  }
  pins.resize(end);
  coarse.pins = std::move(pins);
  release(offsets, weights, merged_into);
  coarse.finish_edges();
  return true;
}

// The hubs of h: where nodes of more than kHubDegreeScale times the average degree of the nodes
// with pins hold at least 1 / kHubPinShare of the pins, those nodes; elsewhere none.
std::vector<char> hubs(const Hypergraph& h) {
  const std::uint32_t n = h.num_nodes;
  std::vector<char> hub(n, 0);
  std::uint64_t tied = 0;
  for (std::uint32_t v = 0; v < n; ++v) tied += h.node_offsets[v + 1] > h.node_offsets[v] ? 1 : 0;
  if (tied == 0) return hub;
  const std::uint64_t above = settings::kHubDegreeScale * h.pins.size() / tied;
  std::uint64_t hub_pins = 0;
  for (std::uint32_t v = 0; v < n; ++v) {
    const std::uint64_t degree = h.node_offsets[v + 1] - h.node_offsets[v];
    hub[v] = degree > above;
    hub_pins += hub[v] ? degree : 0;
  }
  if (hub_pins * settings::kHubPinShare < h.pins.size()) std::fill(hub.begin(), hub.end(), 0);
  return hub;
}

// communities() from start (every node alone when null).
std::vector<std::uint32_t> propagate_communities(const Hypergraph& h, const std::vector<std::uint32_t>* start,
                                                 std::uint64_t max_weight, std::uint64_t seed, const Tasks& all_tasks,
                                                 std::uint32_t rounds) {
  const std::uint32_t n = h.num_nodes;
  const std::uint32_t slice = (n + settings::kCommunitySlices - 1) / settings::kCommunitySlices;
  const Tasks& tasks = tasks_for(h, all_tasks);
  std::vector<std::uint32_t> label(n);
  std::iota(label.begin(), label.end(), 0u);
  std::vector<std::uint64_t> weight(h.node_weight.begin(), h.node_weight.end());
  // A node's strength is the rating it shares with all its neighbours; a community's volume sums
  // its members' strengths.
  std::vector<double> strength(n, 0.0), volume(n, 0.0);
  // The members each node's pick scans, summed and at most, per run of nodes.
  struct Scans {
    std::uint64_t sum = 0;
    std::uint32_t most = 0;
  };
  std::vector<Scans> run_scans((n + settings::kRateRunNodes - 1) / settings::kRateRunNodes);
  tasks.for_each(run_scans.size(), [&](std::uint64_t r) {
    const std::uint32_t lo = static_cast<std::uint32_t>(r * settings::kRateRunNodes);
    const std::uint32_t hi = std::min(n, lo + settings::kRateRunNodes);
    Scans scans;
    for (std::uint32_t u = lo; u < hi; ++u) {
      double s = 0.0;
      std::uint32_t scanned = 0;
      for (std::uint32_t i = h.node_offsets[u]; i < h.node_offsets[u + 1]; ++i) {
        const std::uint32_t e = h.incidence[i];
        s += double(h.edge_rating[e]) * double(h.edge_size(e) - 1);
        if (scanned < settings::kRatingScanCap && h.edge_rating[e] != 0) scanned += h.edge_size(e);
      }
      strength[u] = volume[u] = s;
      scans.sum += scanned;
      scans.most = std::max(scans.most, scanned);
    }
    run_scans[r] = scans;
  });
  if (start != nullptr) {
    label = *start;
    std::fill(weight.begin(), weight.end(), 0);
    std::fill(volume.begin(), volume.end(), 0.0);
    for (std::uint32_t v = 0; v < n; ++v) {
      weight[label[v]] += h.node_weight[v];
      volume[label[v]] += strength[v];
    }
  }
  // Hubs keep a community of their own that no other node joins, so that the cycle's clusters
  // never tie a hub to a few of its hundreds of neighbours (none when growing from a start).
  const std::vector<char> hub = start == nullptr ? hubs(h) : std::vector<char>(n, 0);
  double total = 0.0;
  for (const double s : strength) total += s;
  if (total <= 0.0) return label;
  // A run of picks holds about kCommunityRunScans scanned members: few nodes per run where each
  // scans many, so that a slice of a dense hypergraph still spreads over many tasks.
  Scans all;
  for (const Scans& s : run_scans) {
    all.sum += s.sum;
    all.most = std::max(all.most, s.most);
  }
  const std::uint32_t run_nodes = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
      settings::kCommunityRunScans * std::uint64_t(n) / std::max<std::uint64_t>(1, all.sum),
      settings::kCommunityMinRunNodes, settings::kCommunityRunNodes));
  // A node's pick touches at most this many communities.
  const std::uint32_t most_touched = std::min(n, all.most);
  const std::vector<std::uint32_t> order = permutation(n, seed);
  std::vector<std::uint32_t> choice(n);  // per position of the visiting order
  for (std::uint32_t round = 0; round < rounds; ++round) {
    std::uint32_t moves = 0;
    for (std::uint32_t first = 0; first < n; first += slice) {
      const std::uint32_t last = std::min(n, first + slice);
      // Every node of the slice picks against the labels as the slice began ...
      tasks.for_each((last - first + run_nodes - 1) / run_nodes, [&](std::uint64_t r) {
        thread_local std::vector<std::uint64_t> score;
        thread_local std::vector<std::uint32_t> seen, touched;
        thread_local std::uint32_t scan = 0;
        if (score.size() < n) {
          score.assign(n, 0);
          seen.assign(n, 0);
        }
        if (touched.size() <= most_touched) touched.resize(std::size_t(most_touched) + 1);
        const std::uint32_t lo = first + static_cast<std::uint32_t>(r * run_nodes);
        const std::uint32_t hi = std::min(last, lo + run_nodes);
        for (std::uint32_t idx = lo; idx < hi; ++idx) {
          const std::uint32_t u = order[idx], own = label[u];
          if (hub[u]) {
            choice[idx] = own;
            continue;
          }
          std::uint32_t count = 0;  // communities in touched
          std::uint32_t scanned = 0;
          for (std::uint32_t i = h.node_offsets[u];
               i < h.node_offsets[u + 1] && scanned < settings::kRatingScanCap; ++i) {
            const std::uint32_t e = h.incidence[i];
            const std::uint32_t rating = h.edge_rating[e];
            if (rating == 0) continue;
            // A hyperedge rates each community once. A hyperedge of two has one other member to
            // rate; larger ones mark the communities they have rated.
            if (h.edge_size(e) == 2) {
              const std::uint32_t j = h.edge_offsets[e];
              const std::uint32_t w = h.pins[j] == u ? h.pins[j + 1] : h.pins[j];
              scanned += 2;
              if (w == u) continue;
              const std::uint32_t c = label[w];
              if (score[c] == 0) touched[count++] = c;
              score[c] += rating;
              continue;
            }
            if (++scan == 0) {
              std::fill(seen.begin(), seen.end(), 0);
              scan = 1;
            }
            for (std::uint32_t j = h.edge_offsets[e]; j < h.edge_offsets[e + 1]; ++j) {
              const std::uint32_t w = h.pins[j];
              const std::uint32_t c = label[w];
              if (w == u || seen[c] == scan) continue;
              seen[c] = scan;
              if (score[c] == 0) touched[count++] = c;
              score[c] += rating;
            }
            scanned += h.edge_size(e);
          }
          // Modularity gain: the shared rating less the share expected from the volumes, so
          // among equal ratings the smaller community wins.
          const double expect = strength[u] / total;
          std::uint32_t best = own;
          double best_gain = double(score[own]) - expect * (volume[own] - strength[u]);
          for (std::uint32_t t = 0; t < count; ++t) {
            const std::uint32_t c = touched[t];
            const double gain = double(score[c]) - expect * volume[c];
            if (c != own && !hub[c] && weight[c] + h.node_weight[u] <= max_weight &&
                (gain > best_gain || (gain == best_gain && best != own && c < best))) {
              best = c;
              best_gain = gain;
            }
          }
          for (std::uint32_t t = 0; t < count; ++t) score[touched[t]] = 0;
          choice[idx] = best;
        }
      });
      // ... and the picks are applied in visiting order, each while it still fits.
      for (std::uint32_t idx = first; idx < last; ++idx) {
        const std::uint32_t u = order[idx], own = label[u], c = choice[idx];
        if (c == own || weight[c] + h.node_weight[u] > max_weight) continue;
        weight[own] -= h.node_weight[u];
        weight[c] += h.node_weight[u];
        volume[own] -= strength[u];
        volume[c] += strength[u];
        label[u] = c;
        ++moves;
      }
    }
    if (moves == 0) break;
  }
  // Number the communities in order of their first node.
  std::vector<std::uint32_t> id(n, kNone);
  std::uint32_t next = 0;
  for (std::uint32_t v = 0; v < n; ++v) {
    if (id[label[v]] == kNone) id[label[v]] = next++;
    label[v] = id[label[v]];
  }
  return label;
}

}  // namespace

std::vector<std::uint32_t> communities(const Hypergraph& h, std::uint64_t max_weight, std::uint64_t seed,
                                       const Tasks& tasks, std::uint32_t rounds) {
  return propagate_communities(h, nullptr, max_weight, seed, tasks, rounds);
}

std::vector<std::uint32_t> communities(const Hypergraph& h, const std::vector<std::uint32_t>& start,
                                       std::uint64_t max_weight, std::uint64_t seed, const Tasks& tasks,
                                       std::uint32_t rounds) {
  return propagate_communities(h, &start, max_weight, seed, tasks, rounds);
}

Hierarchy community_hierarchy(const Hypergraph& h, std::uint64_t limit_nodes, std::uint64_t max_cluster_weight,
                              std::uint64_t max_community_weight, std::uint64_t seed, std::uint64_t community_seed,
                              std::uint64_t salt, std::uint32_t rounds, std::uint32_t level_rounds, const Tasks& tasks) {
  Hierarchy out;
  if (h.num_nodes <= limit_nodes) return out;
  const std::vector<std::uint32_t> first = communities(h, max_community_weight, community_seed, tasks, rounds);
  Hypergraph level;
  std::vector<std::uint32_t> map;
  if (!coarsen(h, max_cluster_weight, mix64(seed ^ salt), level, map, &first, true, tasks)) return out;
  // Every cluster lies within one community, so the level's nodes carry their communities up.
  std::vector<std::uint32_t> carried(level.num_nodes);
  for (std::uint32_t v = 0; v < h.num_nodes; ++v) carried[map[v]] = first[v];
  const std::vector<std::uint32_t> again =
      communities(level, carried, max_community_weight, community_seed ^ 1, tasks, level_rounds);
  Hierarchy rest = coarsen_hierarchy(level, limit_nodes, max_cluster_weight, seed, salt + 1, true, &again, tasks);
  out.levels.push_back(std::move(level));
  out.maps.push_back(std::move(map));
  for (Hypergraph& l : rest.levels) out.levels.push_back(std::move(l));
  for (std::vector<std::uint32_t>& m : rest.maps) out.maps.push_back(std::move(m));
  return out;
}

Hierarchy coarsen_hierarchy(const Hypergraph& h, std::uint64_t limit_nodes, std::uint64_t max_cluster_weight,
                            std::uint64_t seed, std::uint64_t salt, bool pairs, const std::vector<std::uint32_t>* part,
                            const Tasks& tasks, std::uint32_t cap_raises) {
  Hierarchy out;
  while (out.coarsest(h).num_nodes > limit_nodes) {
    const Hypergraph& current = out.coarsest(h);
    const std::vector<std::uint32_t>* current_part =
        part == nullptr ? nullptr : out.parts.empty() ? part : &out.parts.back();
    Hypergraph coarse;
    std::vector<std::uint32_t> map;
    if (!coarsen(current, max_cluster_weight, mix64(seed ^ (salt + out.levels.size())), coarse, map, current_part, pairs, tasks)) {
      if (cap_raises > 0 && 2 * std::uint64_t(current.num_nodes) > 3 * limit_nodes) {
        --cap_raises;
        max_cluster_weight *= 2;
        continue;
      }
      break;
    }
    if (part != nullptr) {
      std::vector<std::uint32_t> coarse_part(coarse.num_nodes);
      for (std::uint32_t v = 0; v < current.num_nodes; ++v) coarse_part[map[v]] = (*current_part)[v];
      out.parts.push_back(std::move(coarse_part));
    }
    out.levels.push_back(std::move(coarse));
    out.maps.push_back(std::move(map));
  }
  return out;
}

std::vector<std::uint32_t> project(const std::vector<std::uint32_t>& map, const std::vector<std::uint32_t>& coarse_part) {
  std::vector<std::uint32_t> part(map.size());
  for (std::size_t v = 0; v < map.size(); ++v) part[v] = coarse_part[map[v]];
  return part;
}

void Hypergraph::finish_edges() {
  num_hyperedges = static_cast<std::uint32_t>(edge_weight.size());
  edge_rating.resize(num_hyperedges);
  for (std::uint32_t e = 0; e < num_hyperedges; ++e)
    edge_rating[e] = solver::hyperedge_rating(edge_size(e), edge_weight[e]);
  build_incidence();
}

}  // namespace nembra_kernels::partitioner
