// Printed forms of the runtime status and of the cuBLAS and cuBLASLt error values (none of them
// calls a vendor library).
#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>

#include "stravel/cublas/error.h"
#include "stravel/cublaslt/error.h"
#include "stravel/runtime/error.h"

namespace {

std::string runtime_status(std::uint32_t v) {
  support::Text t;
  stravel::runtime::sys::append_error_debug(t, v);
  return std::string(t.view());
}

TEST(RuntimeStatus, NamesByValueAndEveryValueAbove999IsTheApiFailureBase) {
  // The rows at 999 and 1000 pin the boundary: 999 has its own name, while 1000 is the first value
  // to take the shared one.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "cudaSuccess"},
      {1, "cudaErrorInvalidValue"},
      {102, "cudaErrorDeviceNotLicensed"},
      {225, "cudaErrorUnsupportedDevSideSync"},
      {915, "cudaErrorInvalidResourceConfiguration"},
      {999, "cudaErrorUnknown"},
      {1000, "cudaErrorApiFailureBase"},
      {10000, "cudaErrorApiFailureBase"},
      {0x80000000u, "cudaErrorApiFailureBase"},
      {0xffffffffu, "cudaErrorApiFailureBase"},
      // Values up to 999 without a name.
      {10, "cudaError(10)"},
      {998, "cudaError(998)"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(runtime_status(v), want) << v;
  int named = 0;
  // The scan stops at 999 because beyond it every value shares one name and would swell the count.
  for (std::uint32_t v = 0; v <= 999; ++v) named += stravel::runtime::sys::error_name(v) != nullptr;
  EXPECT_EQ(named, 131);
}

// Checks one status in three forms that must agree: debug, alternate display and stream output.
// The cast to the type of the status field lets E store it as an enum or as an integer.
template <class E>
void expect_forms(std::uint32_t status, const std::string& want) {
  E e{static_cast<decltype(e.status)>(status)};
  support::Text debug, alt_display;
  e.debug_fmt(debug);
  e.display_fmt(alt_display, /*alternate=*/true);
  EXPECT_EQ(debug.view(), want);
  EXPECT_EQ(alt_display.view(), want);
  std::ostringstream os;
  // Ordinary padding would put ten asterisks after the 30 characters of
  // CublasError(cublasStatus_t(2)). The bar also shows that the width is used up by printing e: a
  // width left over would pad the bar itself.
  os << std::setw(40) << std::setfill('*') << std::left << e << '|';
  EXPECT_EQ(os.str(), want + "|");
}

TEST(CublasError, DebugAndPrintedFormsIgnoreWidthFillAndAlternate) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {1, "CublasError(CUBLAS_STATUS_NOT_INITIALIZED)"},
      {3, "CublasError(CUBLAS_STATUS_ALLOC_FAILED)"},
      {15, "CublasError(CUBLAS_STATUS_NOT_SUPPORTED)"},
      {16, "CublasError(CUBLAS_STATUS_LICENSE_ERROR)"},
      {0, "CublasError(CUBLAS_STATUS_SUCCESS)"},
      {2, "CublasError(cublasStatus_t(2))"},  // no member
      {0x80000000u, "CublasError(cublasStatus_t(2147483648))"},  // any 32-bit status is held as it came
  };
  // Both libraries' error types run through the same table, since they print the same type name
  // and the same status names.
  for (auto [v, want] : cases) {
    SCOPED_TRACE(v);
    expect_forms<stravel::cublas::result::CublasError>(v, want);
    expect_forms<stravel::cublaslt::result::CublasError>(v, want);
  }
  // Alternate does change the debug form, which spreads over three lines with a four-space indent
  // and a trailing comma; only the display form ignores it.
  support::Text alt;
  stravel::cublas::result::CublasError{CUBLAS_STATUS_INVALID_VALUE}.debug_fmt(alt, true);
  EXPECT_EQ(alt.view(), "CublasError(\n    CUBLAS_STATUS_INVALID_VALUE,\n)");
}

}  // namespace
