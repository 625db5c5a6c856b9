// Device-layer behaviour that must not touch the driver: this executable runs with no driver
// library on the search path, so any driver call would fault in the table's initialisation.
#include <gtest/gtest.h>

#include <string>

#include "stravel/driver/result.h"
#include "stravel/driver/sys.h"
#include "stravel/rtsigfuel.h"

namespace {

using stravel::RTSigFuel;
using stravel::driver::result::DriverError;

std::string str(const support::Text& t) { return std::string(t.view()); }

bool driver_table_untouched() {
  return stravel::driver::sys::loaded::LIB.state.load() == 0;
}

TEST(OutOfFuelError, PrintsWithoutAnyDriverCall) {
  DriverError e{1000};
  support::Text debug, alt, display, display_alt;
  e.debug_fmt(debug);
  e.debug_fmt(alt, true);
  e.display_fmt(display);
  e.display_fmt(display_alt, true);
  EXPECT_EQ(str(debug), "DriverError(NEMBRA_ERROR_OUT_OF_FUEL, \"ran out of fuel\")");
  EXPECT_EQ(str(alt), "DriverError(\n    NEMBRA_ERROR_OUT_OF_FUEL,\n    \"ran out of fuel\",\n)");
  // The display form is the ordinary debug form whatever it is asked for.
  EXPECT_EQ(str(display), str(debug));
  EXPECT_EQ(str(display_alt), str(debug));
  EXPECT_EQ(str(e.to_text()), str(debug));

  auto name = e.error_name();
  auto text = e.error_string();
  ASSERT_TRUE(name.ok());
  ASSERT_TRUE(text.ok());
  EXPECT_STREQ(name.value(), "NEMBRA_ERROR_OUT_OF_FUEL");
  EXPECT_STREQ(text.value(), "ran out of fuel");
  EXPECT_TRUE(driver_table_untouched());
}

TEST(GpuCounters, TakeFuelReturnsWhatWasStoredAndResets) {
  EXPECT_EQ(RTSigFuel::take_fuel_used(), 0u);  // fresh process
  EXPECT_EQ(RTSigFuel::take_fuel_used(), 0u);
  __stravel_fuel_used = 123456789;
  EXPECT_EQ(RTSigFuel::take_fuel_used(), 123456789u);
  EXPECT_EQ(__stravel_fuel_used, 0u);
}

TEST(GpuCounters, MemoryCountsWrapInsteadOfClamping) {
  const std::uint64_t dev0 = __stravel_device_memory_used;
  RTSigFuel::add_device_memory_used(8);
  RTSigFuel::remove_device_memory_used(20);
  EXPECT_EQ(__stravel_device_memory_used, dev0 - 12);  // modulo 2^64, no floor
  RTSigFuel::add_device_memory_used(12);
  EXPECT_EQ(__stravel_device_memory_used, dev0);

  EXPECT_EQ(__stravel_host_memory_used, 0u);
  RTSigFuel::remove_host_memory_used(1);
  EXPECT_EQ(__stravel_host_memory_used, ~std::uint64_t{0});
  RTSigFuel::add_host_memory_used(1);
  EXPECT_EQ(__stravel_host_memory_used, 0u);
  EXPECT_EQ(__stravel_runtime_signature, 0u);
  EXPECT_TRUE(driver_table_untouched());
}

}  // namespace
