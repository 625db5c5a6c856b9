// The source positions that stravel's faults report, all in one place. A fault report names a
// file, a line and a column; these are fixed values that reports, callers and tests rely on, not
// the positions of the raising code in this tree, so moving code never moves them. The binding
// tables' lookup positions are the other fixed ones: they ride with their name lists (the `line`
// of each sys/names.def row; file and column where the table is filled, stravel/src/<lib>/sys/).
// A fault raised with __LINE__ reports its own line and is not fixed.
#pragma once

#include "support/fault.h"

namespace stravel::sites {

using support::Location;

// The package root: a library file that none of the candidate names opens.
inline constexpr Location kLibraryLoad{"stravel/src/lib", 106, 5};

namespace driver_result {
// A device name of 128 bytes without a NUL byte.
inline constexpr Location kDeviceNameNoNul{"stravel/src/driver/result", 169, 53};
}  // namespace driver_result

// The device layer's owning handles; every position here is a poisoned lock, a failed assertion
// or a failed result taken out.
namespace core {
inline constexpr const char* kFile = "stravel/src/driver/safe/core";
// The memory counters' readers (host and device alike).
inline constexpr Location kMemoryUsageRead{kFile, 1126, 40};
// A buffer allocation: the limit check's read, then the count's update (also when it is undone).
inline constexpr Location kAllocLimitRead{kFile, 1236, 46};
inline constexpr Location kAllocTrackWrite{kFile, 1250, 44};
// A buffer release: the count's read, then its update.
inline constexpr Location kReleaseCountRead{kFile, 531, 88};
inline constexpr Location kReleaseUntrackWrite{kFile, 533, 39};
// A buffer shorter than what is copied into it: from the host, then from another buffer.
inline constexpr Location kHostCopyDstShorter{kFile, 1309, 9};
inline constexpr Location kCloneDstShorter{kFile, 1347, 9};
// A host vector whose byte size exceeds the largest allocation.
inline constexpr Location kCapacityOverflow{kFile, 1320, 23};
// A buffer's clone whose copy failed.
inline constexpr Location kCloneFailed{kFile, 580, 26};
// Module loading: a NUL byte in source text; a path that is no text, or holds a NUL byte.
inline constexpr Location kModuleSourceNul{kFile, 1768, 47};
inline constexpr Location kModulePathNotText{kFile, 1772, 57};
inline constexpr Location kModulePathNul{kFile, 1772, 67};
// A kernel name with a NUL byte.
inline constexpr Location kFunctionNameNul{kFile, 1797, 47};
}  // namespace core

namespace external_memory {
inline constexpr const char* kFile = "stravel/src/driver/safe/external_memory";
// A mapped range whose start, then whose end, lies beyond the memory.
inline constexpr Location kRangeStart{kFile, 98, 9};
inline constexpr Location kRangeEnd{kFile, 99, 9};
}  // namespace external_memory

// A vendor handle's destroy that fails where it must succeed.
namespace cublas {
inline constexpr const char* kFile = "stravel/src/cublas/safe";
// The handle made by a create whose stream binding failed.
inline constexpr Location kCreateDestroy{kFile, 46, 49};
inline constexpr Location kHandleRelease{kFile, 104, 49};
}  // namespace cublas

namespace cublaslt {
inline constexpr const char* kFile = "stravel/src/cublaslt/safe";
// The workspace a create could not make.
inline constexpr Location kWorkspaceCreate{kFile, 38, 31};
inline constexpr Location kHandleRelease{kFile, 52, 52};
inline constexpr Location kLayoutRelease{kFile, 75, 14};
inline constexpr Location kDescRelease{kFile, 131, 14};
inline constexpr Location kPrefRelease{kFile, 187, 14};
}  // namespace cublaslt

}  // namespace stravel::sites
