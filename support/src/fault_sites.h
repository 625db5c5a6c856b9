// The source positions that the support package's own fault and abort reports name, all in one
// place: fixed values that reports and tests rely on, not the positions of the raising code in
// this tree, so moving code never moves them.
#pragma once

#include "support/fault.h"

namespace support::sites {

// A release faulting while a fault unwinds; a fault reaching a frame that cannot unwind.
inline constexpr Location kCleanupPanic{"support/src/fault", 211, 5};
inline constexpr Location kNoUnwindPanic{"support/src/fault", 218, 5};
// A print that standard output refuses.
inline constexpr Location kPrintFailure{"support/src/print", 64, 9};

}  // namespace support::sites
