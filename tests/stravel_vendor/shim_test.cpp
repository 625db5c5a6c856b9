// The real runtime and NVRTC reached through the shims, which add only the names the installed
// files lack: both tables fill and the libraries' own answers come through unchanged.
#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

#include "harness.h"
#include "stravel/nvrtc/sys.h"
#include "stravel/rtsigfuel.h"
#include "stravel/runtime/error.h"

namespace {

#define SKIP_WITHOUT_SHIMS() \
  if (!VENDOR_SHIMS_BUILT) GTEST_SKIP() << "needs the installed CUDA runtime and NVRTC files, from which the shims are made" NEMBRA_TEST_CUDA_NOTE

namespace rt = stravel::runtime;

std::string printed(const rt::result::RuntimeError& e) {
  support::Text t;
  e.display_fmt(t);
  return std::string(t.view());
}

TEST(Shims, RuntimeTableFillsAndTheRealRuntimeAnswers) {
  SKIP_WITHOUT_SHIMS();
  std::uint64_t fuel = __stravel_fuel_used, sig = __stravel_runtime_signature;
  int version = 0;
  EXPECT_EQ(rt::sys::loaded::cudaRuntimeGetVersion(&version), cudaSuccess);
  EXPECT_EQ(version, 13000);
  EXPECT_EQ(rt::sys::loaded::LIB.state.load(), stravel::loader::kComplete);
  EXPECT_STREQ(rt::sys::loaded::cudaGetErrorString(cudaErrorInvalidValue), "invalid argument");
  // A name only the shim defines answers through its slot as well.
  EXPECT_EQ(static_cast<int>(rt::sys::loaded::cudaThreadSynchronize()), 801);
  // No GPU here: the device count query fails with the runtime's own status.
  int count = -1;
  EXPECT_NE(rt::sys::loaded::cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(__stravel_fuel_used, fuel);
  EXPECT_EQ(__stravel_runtime_signature, sig);
}

TEST(Shims, RuntimeErrorPrintsTheRuntimesDescriptionEscaped) {
  SKIP_WITHOUT_SHIMS();
  const std::pair<std::uint32_t, const char*> cases[] = {
      {1, "RuntimeError(cudaErrorInvalidValue, \"invalid argument\")"},
      {102, "RuntimeError(cudaErrorDeviceNotLicensed, \"device doesn\\'t have valid Grid license\")"},
      {0, "RuntimeError(cudaSuccess, \"no error\")"},
  };
  for (auto [status, want] : cases) {
    rt::result::RuntimeError e{static_cast<rt::sys::cudaError>(status)};
    EXPECT_EQ(printed(e), want);
    support::Text debug;
    e.debug_fmt(debug);
    EXPECT_EQ(debug.view(), want);
    std::ostringstream os;
    os << std::setw(40) << e;
    EXPECT_EQ(os.str(), want);
  }
  rt::result::RuntimeError e{cudaErrorInvalidValue};
  auto name = e.error_name();
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name.value().view(), "cudaErrorInvalidValue");
  EXPECT_EQ(name.value().len, sizeof("cudaErrorInvalidValue"));  // counted with its NUL
}

TEST(Shims, NvrtcTableFillsAndTheRealCompilerAnswers) {
  SKIP_WITHOUT_SHIMS();
  int major = 0, minor = -1;
  EXPECT_EQ(stravel::nvrtc::sys::loaded::nvrtcVersion(&major, &minor), NVRTC_SUCCESS);
  EXPECT_EQ(major, 13);
  EXPECT_GE(minor, 0);
  EXPECT_STREQ(stravel::nvrtc::sys::loaded::nvrtcGetErrorString(NVRTC_ERROR_COMPILATION), "NVRTC_ERROR_COMPILATION");
  EXPECT_EQ(stravel::nvrtc::sys::loaded::LIB.state.load(), stravel::loader::kComplete);
}

}  // namespace
