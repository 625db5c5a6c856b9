// Plain host-side oracles the kernel tests share: the connectivity metric of a partition and the
// check that every part's load lies within its bounds.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace kt {

// Sum over the hyperedges of their weight (1 without weights) times the number of distinct parts
// among their members, minus one; a hyperedge without members adds nothing.
inline std::uint64_t connectivity_metric(std::uint64_t num_edges, const std::vector<std::uint32_t>& offsets,
                                         const std::vector<std::uint32_t>& members,
                                         const std::vector<std::uint32_t>& partition,
                                         const std::vector<std::uint32_t>* weights = nullptr) {
  std::uint64_t sum = 0;
  std::vector<std::uint32_t> parts;
  for (std::uint64_t e = 0; e < num_edges; ++e) {
    parts.clear();
    for (std::uint32_t i = offsets[e]; i < offsets[e + 1]; ++i) parts.push_back(partition[members[i]]);
    if (parts.empty()) continue;
    std::sort(parts.begin(), parts.end());
    const std::uint64_t distinct = std::unique(parts.begin(), parts.end()) - parts.begin();
    sum += (weights != nullptr ? (*weights)[e] : 1) * (distinct - 1);
  }
  return sum;
}

// Whether every part's load (node count or weight) lies in [min_load, max_load]; on failure names
// the first part outside.
template <class Load>
::testing::AssertionResult parts_within(const std::vector<Load>& loads, std::uint64_t min_load,
                                        std::uint64_t max_load) {
  for (std::size_t p = 0; p < loads.size(); ++p) {
    bool outside = false;
    if constexpr (std::is_signed_v<Load>) outside = loads[p] < 0;
    outside = outside || static_cast<std::uint64_t>(loads[p]) < min_load ||
              static_cast<std::uint64_t>(loads[p]) > max_load;
    if (outside)
      return ::testing::AssertionFailure()
             << "part " << p << " holds " << +loads[p] << ", outside [" << min_load << ", " << max_load << "]";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kt
