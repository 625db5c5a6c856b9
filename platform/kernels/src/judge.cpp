// Kernels that judge a partition. All three are launched with one thread per hyperedge and cover
// every index in a grid-stride loop, so node counts above the launched threads are judged too.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "common.h"
#include "kernels.h"

namespace nembra_kernels {
namespace {

// (num_nodes, num_parts, partition, error_flag): the flag becomes non-zero when some node's part
// index is not below num_parts.
void validate_partition(const Launch& l, std::uint32_t bx, std::uint32_t, std::uint32_t) {
  const std::uint32_t n = l.u32(0);
  const std::uint32_t num_parts = l.u32(1);
  const Span<std::uint32_t> partition = l.buf<std::uint32_t>(2);
  const Span<std::uint32_t> flag = l.buf<std::uint32_t>(3);
  bool bad = false;
  for_each_thread_index(l, bx, n, [&](std::uint64_t v) { bad |= partition.load(v) >= num_parts; });
  if (bad) flag.atomic_or(0, 1);
}

// (num_nodes, num_parts, partition, counts): counts[p] = number of nodes in part p; indices at or
// above num_parts are not counted.
void count_nodes_in_part(const Launch& l, std::uint32_t bx, std::uint32_t, std::uint32_t) {
  const std::uint32_t n = l.u32(0);
  const std::uint32_t num_parts = l.u32(1);
  const Span<std::uint32_t> partition = l.buf<std::uint32_t>(2);
  const Span<std::uint32_t> counts = l.buf<std::uint32_t>(3);
  constexpr std::uint32_t kLocalParts = 1u << 16;
  if (num_parts > kLocalParts) {
    for_each_thread_index(l, bx, n, [&](std::uint64_t v) {
      const std::uint32_t p = partition.load(v);
      if (p < num_parts) counts.atomic_add(p, 1);
    });
    return;
  }
  // Count the block's nodes locally, then add the block's totals once per part.
  thread_local std::vector<std::uint32_t> local;
  local.assign(num_parts, 0);
  bool any = false;
  for_each_thread_index(l, bx, n, [&](std::uint64_t v) {
    const std::uint32_t p = partition.load(v);
    if (p < num_parts) {
      ++local[p];
      any = true;
    }
  });
  if (!any) return;
  for (std::uint32_t p = 0; p < num_parts; ++p)
    if (local[p] != 0) counts.atomic_add(p, local[p]);
}

// Adds v to a 32-bit cell, stopping at the largest 32-bit value instead of wrapping.
void saturating_add(const Span<std::uint32_t>& cell, std::uint64_t v) {
  if (v == 0) return;
  std::uint32_t seen = cell.load(0);
  for (;;) {
    const std::uint64_t sum = std::min<std::uint64_t>(std::uint64_t(seen) + v, 0xFFFFFFFFu);
    if (cell.atomic_cas(0, seen, static_cast<std::uint32_t>(sum))) return;
    if (!cell.in_range(0)) return;
  }
}

// (num_hyperedges, hyperedge_offsets, hyperedge_nodes, partition, metric): adds to the metric, per
// hyperedge with members, the number of distinct parts among its members minus one. Part indices
// are compared as they are, whatever their range.
void calc_connectivity_metric(const Launch& l, std::uint32_t bx, std::uint32_t, std::uint32_t) {
  const std::uint32_t m = l.u32(0);
  const Span<std::uint32_t> offsets = l.buf<std::uint32_t>(1);
  const Span<std::uint32_t> members = l.buf<std::uint32_t>(2);
  const Span<std::uint32_t> partition = l.buf<std::uint32_t>(3);
  const Span<std::uint32_t> metric = l.buf<std::uint32_t>(4);
  thread_local std::vector<std::uint32_t> parts;
  std::uint64_t sum = 0;
  for_each_thread_index(l, bx, m, [&](std::uint64_t h) {
    const std::uint64_t begin = offsets.load(h), end = offsets.load(h + 1);
    if (end <= begin) return;
    parts.clear();
    for (std::uint64_t p = begin; p < end; ++p) parts.push_back(partition.load(members.load(p)));
    std::sort(parts.begin(), parts.end());
    const std::uint64_t distinct = std::unique(parts.begin(), parts.end()) - parts.begin();
    sum += distinct - 1;
  });
  saturating_add(metric, sum);
}

constexpr Param B = Param::Buf, U = Param::U32;
constexpr Param kValidate[] = {U, U, B, B};
constexpr Param kCount[] = {U, U, B, B};
constexpr Param kMetric[] = {U, B, B, B, B};

constexpr KernelDesc kJudge[] = {
    {"validate_partition", kValidate, 4, validate_partition},
    {"count_nodes_in_part", kCount, 4, count_nodes_in_part},
    {"calc_connectivity_metric", kMetric, 5, calc_connectivity_metric},
};

}  // namespace

KernelList judge_kernels() { return {kJudge, sizeof(kJudge) / sizeof(kJudge[0])}; }

}  // namespace nembra_kernels
