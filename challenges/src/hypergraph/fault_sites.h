// The source positions that the challenge's fault reports name, all in one place: fixed values
// that reports and tests rely on, not the positions of the raising code in this tree, so moving
// code never moves them. Each is the entry-0 read of a one-entry read-back, which cannot fail.
#pragma once

#include "support/fault.h"

namespace nembra_challenges::hypergraph::sites {

using support::Location;

inline constexpr const char* kFile = "nembra-challenges/src/hypergraph/mod";

// Generation: the pin count, the removed-node count, the baseline metric.
inline constexpr Location kPinCount{kFile, 172, 74};
inline constexpr Location kRemovedCount{kFile, 302, 58};
inline constexpr Location kBaselineMetric{kFile, 352, 78};
// The judge: the error flag, then the metric.
inline constexpr Location kErrorFlag{kFile, 416, 46};
inline constexpr Location kMetric{kFile, 461, 78};

}  // namespace nembra_challenges::hypergraph::sites
