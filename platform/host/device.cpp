// The host's device set-up: finding the driver (by the library's candidate names, else the
// stand-in built beside the host), opening the context, stream and module, and checking at the end
// that the stand-in holds no object the library left behind.
#include "device.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>

#include "cpu_driver/control.h"
#include "stravel/lib.h"
#include "support/fault.h"

namespace nembra_host {
namespace {

using namespace stravel::driver::safe;  // NOLINT

// The view points into the temporary text, so it is copied before that text is destroyed.
std::string printed(DriverError e) { return std::string(e.to_text().view()); }

// The driver the device layers' search opens: the first of the candidate names the loader finds,
// tried in the same order and with the same flags.
void* find_driver_by_name() {
  for (std::string_view base : {std::string_view("cuda"), std::string_view("nvcuda")}) {
    for (const support::Text& candidate : stravel::get_lib_name_candidates(base)) {
      const std::string name(candidate.view());
      if (void* handle = dlopen(name.c_str(), RTLD_LAZY)) return handle;
      dlerror();
    }
  }
  return nullptr;
}

}  // namespace

std::string load_driver() {
  if (find_driver_by_name() != nullptr) return "";
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string path(self, static_cast<std::size_t>(n));
  path = path.substr(0, path.rfind('/') + 1) + "../driver/libcuda.so.1";
  // Kept open for the life of the process: the library's search by name then finds it loaded.
  return dlopen(path.c_str(), RTLD_LAZY) != nullptr ? path : "";
}

namespace {

bool open_device_objects(HostDevice& device, const std::string& kernel_library, std::string& error) {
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
    return false;
  }
  device.module = module.take();
  return true;
}

}  // namespace

bool open_device(HostDevice& device, const std::string& kernel_library, std::string& error) {
  // Without a driver (or with one that lacks an entry point) the device layer raises a fault,
  // whose report is already on standard error; the host ends normally after it.
  try {
    return open_device_objects(device, kernel_library, error);
  } catch (support::Fault& fault) {
    support::fault_caught(fault);
    error = "cannot open the device: the driver could not be loaded (see the report above)";
    return false;
  }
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
