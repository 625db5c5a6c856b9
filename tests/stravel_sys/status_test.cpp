// Printed names of driver statuses.
#include <gtest/gtest.h>

#include "stravel/driver/sys.h"
#include "support/text.h"

namespace sys = stravel::driver::sys;

namespace {

// The view is copied into a string because the Text it looks into ends with this call.
std::string printed(std::uint32_t status) {
  support::Text t;
  sys::append_status_name(t, status);
  return std::string(t.view());
}

TEST(StatusNames, MembersPrintTheirBareName) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "CUDA_SUCCESS"},
      {1, "CUDA_ERROR_INVALID_VALUE"},
      {34, "CUDA_ERROR_STUB_LIBRARY"},
      {46, "CUDA_ERROR_DEVICE_UNAVAILABLE"},
      {225, "CUDA_ERROR_UNSUPPORTED_DEVSIDE_SYNC"},
      {709, "CUDA_ERROR_CONTEXT_IS_DESTROYED"},
      {915, "CUDA_ERROR_INVALID_RESOURCE_CONFIGURATION"},
      {999, "CUDA_ERROR_UNKNOWN"},
      {1000, "NEMBRA_ERROR_OUT_OF_FUEL"},
  };
  for (auto [value, name] : cases) EXPECT_EQ(printed(value), name) << value;
}

TEST(StatusNames, NonMembersPrintTheFallback) {
  // Most of these sit right beside a member: 916 follows 915, 998 precedes 999 and 1001 follows
  // 1000. The largest value must print unsigned, as 4294967295.
  for (std::uint32_t value : {9u, 203u, 706u, 916u, 998u, 1001u, 0xffffffffu}) {
    EXPECT_EQ(sys::status_name(value), nullptr) << value;
    EXPECT_EQ(printed(value), "cudaError_enum(" + std::to_string(value) + ")");
  }
}

TEST(StatusNames, ExactlyTheNinetyEightMembersHaveNames) {
  std::size_t named = 0;
  // Each named value adds one, so the sum counts names. The range has to reach past 1000, which is
  // itself a member and part of the 98.
  for (std::uint32_t v = 0; v < 5000; ++v) named += sys::status_name(v) != nullptr;
  EXPECT_EQ(named, 98u);
}

}  // namespace
