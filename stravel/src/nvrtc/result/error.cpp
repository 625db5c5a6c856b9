// NVRTC result-code names and the forms of NvrtcError.
#include "stravel/nvrtc/error.h"

namespace stravel::nvrtc::sys {

namespace {
// The index is the numeric result code, so the order must match nvrtcResult: entry 6 is
// NVRTC_ERROR_COMPILATION.
constexpr const char* kNames[] = {
    "NVRTC_SUCCESS",
    "NVRTC_ERROR_OUT_OF_MEMORY",
    "NVRTC_ERROR_PROGRAM_CREATION_FAILURE",
    "NVRTC_ERROR_INVALID_INPUT",
    "NVRTC_ERROR_INVALID_PROGRAM",
    "NVRTC_ERROR_INVALID_OPTION",
    "NVRTC_ERROR_COMPILATION",
    "NVRTC_ERROR_BUILTIN_OPERATION_FAILURE",
    "NVRTC_ERROR_NO_NAME_EXPRESSIONS_AFTER_COMPILATION",
    "NVRTC_ERROR_NO_LOWERED_NAMES_BEFORE_COMPILATION",
    "NVRTC_ERROR_NAME_EXPRESSION_NOT_VALID",
    "NVRTC_ERROR_INTERNAL_ERROR",
    "NVRTC_ERROR_TIME_FILE_WRITE_FAILED",
};
}  // namespace

// The bound follows the array length: 12 is the last named code and 13 gives null.
const char* result_name(std::uint32_t code) noexcept {
  return code < sizeof kNames / sizeof kNames[0] ? kNames[code] : nullptr;
}

// result_name may be null here, so the type name and the number are passed along with it.
void append_result_debug(support::Text& out, std::uint32_t code) {
  vendor::append_status_debug(out, result_name(code), "nvrtcResult", code);
}

}  // namespace stravel::nvrtc::sys

namespace stravel::nvrtc::result {

// The code is formatted through a callback, which lets the shared helper lay out the tuple without
// knowing NVRTC's names.
void NvrtcError::debug_fmt(support::Text& out, bool alternate) const {
  vendor::append_status_tuple(out, "NvrtcError", alternate, &sys::append_result_debug, code);
}

// Ignores its flag and uses the compact debug form, so printed errors and to_text agree.
void NvrtcError::display_fmt(support::Text& out, bool) const { debug_fmt(out, false); }

support::Text NvrtcError::to_text() const {
  support::Text t;
  display_fmt(t);
  return t;
}

}  // namespace stravel::nvrtc::result
