// An ErrorReport whose inner error is a DriverError: the form in which the solver hands a failed
// device-layer operation to the host. Its display form is the DriverError's
// ("DriverError(CUDA_ERROR_..., \"...\")").
#pragma once
#include <cstdint>

#include "nembra_abi/entry.h"
#include "stravel/driver/result.h"

namespace nembra_algorithms {

// Type identities of the inner DriverError and of the whole error object.
inline constexpr nembra_abi::TypeId128 kDriverErrorTypeId{0x5e13c07a9b2d4f61ull, 0x8c7f02d5e4a1b936ull};
inline constexpr nembra_abi::TypeId128 kDriverReportTypeId{0x29b8f4d17e6c0a53ull, 0xd3a6e1085b7c4f92ull};

// The block: the common head, then the 32-bit driver status.
struct DriverErrorBlock {
  nembra_abi::ErrorReportBlock head;
  std::uint32_t code;
  std::uint32_t unused_;
};
static_assert(sizeof(DriverErrorBlock) == 64);

// Allocates (counted) and fills a new report carrying the error.
nembra_abi::ErrorReportBlock* make_driver_error_report(stravel::driver::result::DriverError error);

}  // namespace nembra_algorithms
