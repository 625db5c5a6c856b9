// cuRAND status names and the forms of CurandError.
#include "stravel/curand/error.h"

namespace stravel::curand::sys {

// Gives cuRAND statuses their printed form, from number to enumerator name to the
// `CurandError(...)` text. Display and to_text go through the debug form with the multi-line
// layout off, so 101 reads as CurandError(CURAND_STATUS_NOT_INITIALIZED). The numbering has gaps,
// and null is the normal answer for a number that is not listed.
const char* status_name(std::uint32_t status) noexcept {
  switch (status) {
    case 0: return "CURAND_STATUS_SUCCESS";
    case 100: return "CURAND_STATUS_VERSION_MISMATCH";
    case 101: return "CURAND_STATUS_NOT_INITIALIZED";
    case 102: return "CURAND_STATUS_ALLOCATION_FAILED";
    case 103: return "CURAND_STATUS_TYPE_ERROR";
    case 104: return "CURAND_STATUS_OUT_OF_RANGE";
    case 105: return "CURAND_STATUS_LENGTH_NOT_MULTIPLE";
    case 106: return "CURAND_STATUS_DOUBLE_PRECISION_REQUIRED";
    case 201: return "CURAND_STATUS_LAUNCH_FAILURE";
    case 202: return "CURAND_STATUS_PREEXISTING_FAILURE";
    case 203: return "CURAND_STATUS_INITIALIZATION_FAILED";
    case 204: return "CURAND_STATUS_ARCH_MISMATCH";
    case 999: return "CURAND_STATUS_INTERNAL_ERROR";
    default: return nullptr;
  }
}

// An unlisted number falls back to the numeric form: 107 becomes curandStatus_t(107).
void append_status_debug(support::Text& out, std::uint32_t status) {
  vendor::append_status_debug(out, status_name(status), "curandStatus_t", status);
}

}  // namespace stravel::curand::sys

namespace stravel::curand::result {

void CurandError::debug_fmt(support::Text& out, bool alternate) const {
  vendor::append_status_tuple(out, "CurandError", alternate, &sys::append_status_debug, status);
}

// Ignores the flag, which keeps display on a single line.
void CurandError::display_fmt(support::Text& out, bool) const { debug_fmt(out, false); }

support::Text CurandError::to_text() const {
  support::Text t;
  display_fmt(t);
  return t;
}

}  // namespace stravel::curand::result
