// The fault barrier's ErrorReport: a 72-byte block (alignment 8) whose inner error is the fixed
// message "Panic occurred calling solve_challenge". Its routines are metered library code, also
// when the host calls them after entry_point has returned.
#pragma once
#include <string_view>

#include "nembra_abi/entry.h"

namespace nembra_entry {

inline constexpr std::string_view kPanicMessage = "Panic occurred calling solve_challenge";

// Type identities of the inner message error and of the whole error object.
inline constexpr nembra_abi::TypeId128 kMessageErrorTypeId{0x3c9a1e5b7d2f4608ull, 0xa41f6e0c93b85d27ull};
inline constexpr nembra_abi::TypeId128 kReportTypeId{0x71d04be29c6a3f85ull, 0x0e5b9372c4a8d16full};

// Allocates (counted) and fills a new barrier error.
nembra_abi::ErrorReportBlock* make_panic_report();

}  // namespace nembra_entry
