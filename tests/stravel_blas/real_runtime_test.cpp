// The installed CUDA runtime, reached through its shim (the runtime file lacks some names of the
// table): the version queries answer without a GPU, every other operation fails with the status
// the runtime gives and prints the runtime's own text.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "stravel/runtime/result.h"

namespace {

namespace rt = stravel::runtime::result;

bool runtime_installed() {
  if (!VENDOR_SHIMS_BUILT) return false;  // no installed runtime file to build the shim over
  void* h = dlopen("libcudart.so", RTLD_LAZY | RTLD_LOCAL);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

#define REQUIRE_RUNTIME() \
  if (!runtime_installed()) GTEST_SKIP() << "libcudart.so is not installed: this test needs the real runtime" NEMBRA_TEST_CUDA_NOTE

TEST(RealRuntime, VersionsAnswerWithoutAGpu) {
  REQUIRE_RUNTIME();
  auto v = rt::version::get();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value(), 13000);
  auto d = rt::version::get_driver_version();
  ASSERT_TRUE(d.ok());
  EXPECT_GE(d.value(), 0);  // 0: no driver the runtime accepts
}

TEST(RealRuntime, OperationsFailWithTheRuntimesStatusAndText) {
  REQUIRE_RUNTIME();
  // Without a driver the runtime accepts, every device operation reports it.
  const std::string expected =
      "RuntimeError(cudaErrorInsufficientDriver, \"CUDA driver version is insufficient for CUDA runtime version\")";
  struct Case {
    const char* name;
    std::function<rt::RuntimeError()> run;  // the error of a failing call
  };
  auto err = [](auto&& r) {
    EXPECT_TRUE(r.is_err());
    return r.error();
  };
  const std::vector<Case> cases = {
      {"device::get_count", [&] { return err(rt::device::get_count()); }},
      {"device::get", [&] { return err(rt::device::get()); }},
      {"device::set", [&] { return err(rt::device::set(0)); }},
      {"device::total_mem", [&] { return err(rt::device::total_mem()); }},
      {"device::free_mem", [&] { return err(rt::device::free_mem()); }},
      {"device::reset", [&] { return err(rt::device::reset()); }},
      {"get_mem_info", [&] { return err(rt::get_mem_info()); }},
      {"malloc_sync", [&] { return err(rt::malloc_sync(16)); }},
      {"malloc_async", [&] { return err(rt::malloc_async(nullptr, 16)); }},
      {"stream::create", [&] { return err(rt::stream::create(0)); }},
      {"event::create", [&] { return err(rt::event::create(0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::RuntimeError e = c.run();
    EXPECT_EQ(static_cast<std::uint32_t>(e.status), 35u);
    EXPECT_EQ(e.to_text().view(), expected);
  }
  // The device-properties entry point is one the installed file lacks: the shim answers 801.
  auto prop = rt::device::get_device_prop(0);
  ASSERT_TRUE(prop.is_err());
  EXPECT_EQ(prop.error().to_text().view(), "RuntimeError(cudaErrorNotSupported, \"operation not supported\")");
}

}  // namespace
