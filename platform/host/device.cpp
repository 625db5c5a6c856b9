/*
 * Builds the device objects from the outside in: a context for device 0, a stream taken from it,
 * then a module loaded through it. Each step's failure becomes text in `error`. Closing runs the
 * other way, then asks the driver already in the process what is still alive.
 */
#include "device.h"

#include <dlfcn.h>

#include <cstdint>

#include "cpu_driver/control.h"

namespace nembra_host {
namespace {

using namespace stravel::driver::safe;  // NOLINT

// The view points into the temporary text, so it is copied before that text is destroyed.
std::string printed(DriverError e) { return std::string(e.to_text().view()); }

}  // namespace

bool open_device(HostDevice& device, const std::string& kernel_library, std::string& error) {
  Result<ContextRef> context = CudaContext::create(0);
  if (context.is_err()) {
    error = "cannot create the device context: " + printed(context.error());
    return false;
  }
  device.context = context.take();
  device.stream = device.context->fuel_check_stream();
  const std::string image = "nembra-kernel-module\nlibrary=" + kernel_library + "\n";
  Result<ModuleRef> module = device.context->load_module(Ptx::source(image));
  if (module.is_err()) {
    error = "cannot load the kernel module " + kernel_library + ": " + printed(module.error());
    // The context and stream stay set in `device` after this failure, until they are reset or
    // `device` is destroyed.
    return false;
  }
  device.module = module.take();
  return true;
}

bool close_device(HostDevice& device, std::string& error) {
  device.module.reset();
  device.stream.reset();
  device.context.reset();
  // Live-object counts of the CPU stand-in driver, when that is the driver in use.
  using CountsFn = decltype(&nembra_cpu_driver_get_counts);
  // The driver file the device layer opened, if it is the stand-in.
  void* driver = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_NOLOAD);
  // RTLD_NOLOAD finds a library only if it is already loaded, so this check never brings a driver
  // in.
  if (driver == nullptr) driver = dlopen("libcuda.so", RTLD_LAZY | RTLD_NOLOAD);
  if (driver == nullptr) return true;
  auto counts = reinterpret_cast<CountsFn>(dlsym(driver, "nembra_cpu_driver_get_counts"));
  dlclose(driver);  // drops only the reference taken here
  if (counts == nullptr) return true;
  nembra_cpu_driver_counts c{};
  counts(&c);
  // One leftover of any kind fails the close, so other owners of device objects must let go before
  // it.
  if (c.allocations != 0 || c.streams != 0 || c.events != 0 || c.modules != 0 || c.context_retains != 0) {
    error = "device objects left: allocations " + std::to_string(c.allocations) + ", streams " +
            std::to_string(c.streams) + ", events " + std::to_string(c.events) + ", modules " +
            std::to_string(c.modules) + ", context references " + std::to_string(c.context_retains);
    return false;
  }
  return true;
}

}  // namespace nembra_host
