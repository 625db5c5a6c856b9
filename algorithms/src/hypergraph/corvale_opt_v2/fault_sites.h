// The source positions that the solver's fault reports name, all in one place: fixed values that
// reports and tests rely on, not the positions of the raising code in this tree, so moving code
// never moves them. Most are index checks that cannot fail; they carry a position all the same.
#pragma once

#include "support/fault.h"

namespace nembra_algorithms::hypergraph::corvale_opt_v2::sites {

using support::Location;

inline constexpr const char* kFile = "nembra-algorithms/src/hypergraph/corvale_opt_v2/mod";

// A position that differs between the two refinement phases.
struct PhaseSites {
  Location first, second;
  constexpr const Location& in(bool first_phase) const { return first_phase ? first : second; }
};

// A block width of 0 (the node grid's division); a part count of 0 (the round-robin remainder).
inline constexpr Location kDivide{kFile, 166, 25};
inline constexpr Location kRemainder{kFile, 120, 24};
// Initial assignment: the priority sort's two key reads, the preferred-part gather.
inline constexpr Location kPriorityKeyLeft{kFile, 220, 49};
inline constexpr Location kPriorityKeyRight{kFile, 220, 71};
inline constexpr Location kPreferredPart{kFile, 228, 40};
// A round: the proposal count, the gain sort's two key reads, the target gather, the moved count.
inline constexpr PhaseSites kProposalCount{{kFile, 248, 70}, {kFile, 480, 70}};
inline constexpr PhaseSites kGainKeyLeft{{kFile, 379, 47}, {kFile, 608, 47}};
inline constexpr PhaseSites kGainKeyRight{{kFile, 379, 69}, {kFile, 608, 69}};
inline constexpr PhaseSites kTargetGather{{kFile, 384, 82}, {kFile, 613, 82}};
inline constexpr PhaseSites kMovedCount{{kFile, 412, 68}, {kFile, 637, 68}};

}  // namespace nembra_algorithms::hypergraph::corvale_opt_v2::sites
