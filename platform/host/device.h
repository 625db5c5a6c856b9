// The host's GPU objects, built through its own (unmetered) copy of the device layer: the context
// of device 0, the fuel-checked stream the library's launches are metered on, and the kernel
// module loaded from the kernel library's image text.
#pragma once
#include <string>

#include "stravel/driver/safe/core.h"

namespace nembra_host {

struct HostDevice {
  stravel::driver::safe::ContextRef context;
  stravel::driver::safe::StreamRef stream;  // fuel_check 1
  stravel::driver::safe::ModuleRef module;
};

// Makes sure the device layers' search finds a driver: when none of the driver's names is found on
// the loader's path (LD_LIBRARY_PATH, then the system's), loads the stand-in driver built beside the
// host (<host folder>/../driver/libcuda.so.1). Returns that path when it loaded it, else "".
std::string load_driver();

// Opens device 0 and loads the module naming `kernel_library`. On failure returns false with the
// printed error in `error`.
bool open_device(HostDevice& device, const std::string& kernel_library, std::string& error);

// Gives back the module, then the stream, then the context (each destroyed with its last
// reference). Returns false, with a message in `error`, when the stand-in driver still holds live
// objects afterwards.
bool close_device(HostDevice& device, std::string& error);

}  // namespace nembra_host
