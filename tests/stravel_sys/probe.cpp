// A child process for the loader tests: runs one scenario against whatever driver files its
// LD_LIBRARY_PATH offers, and reports what happened on standard output (faults go to standard error
// as always). Every dlopen and dlclose of the loader is seen here, because this executable defines
// them itself and forwards to the C library.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stravel/driver/sys.h"
#include "stravel/curand/sys.h"
#include "stravel/lib.h"
#include "stravel/nvrtc/sys.h"
#include "support/fault.h"

namespace sys = stravel::driver::sys;

namespace {
std::mutex g_mu;
std::vector<std::string> g_opens;  // "name ok" / "name miss"
std::atomic<int> g_closes{0};
std::atomic<bool> g_slow_first_open{false};
}  // namespace

extern "C" void* dlopen(const char* file, int mode) {
  static auto real = reinterpret_cast<void* (*)(const char*, int)>(dlsym(RTLD_NEXT, "dlopen"));
  if (g_slow_first_open.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  void* h = real(file, mode);
  std::lock_guard<std::mutex> g(g_mu);
  g_opens.push_back(std::string(file ? file : "(null)") + (h ? " ok" : " miss") + " mode=" + std::to_string(mode));
  return h;
}

extern "C" int dlclose(void* handle) {
  static auto real = reinterpret_cast<int (*)(void*)>(dlsym(RTLD_NEXT, "dlclose"));
  ++g_closes;
  return real(handle);
}

namespace {

// One driver call through a binding; prints "status <n>" or "fault".
void call_once() {
  int version = 0;
  try {
    std::uint32_t r = sys::loaded::cuDriverGetVersion(&version);
    std::printf("status %u\n", r);
  } catch (support::Fault& f) {
    support::fault_caught(f);
    std::printf("fault\n");
  }
}

void print_opens() {
  std::lock_guard<std::mutex> g(g_mu);
  for (const std::string& o : g_opens) std::printf("open %s\n", o.c_str());
  std::printf("opens %zu closes %d\n", g_opens.size(), g_closes.exchange(0));
  g_opens.clear();
}

bool mapped(const char* needle) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario = argc > 1 ? argv[1] : "";
  if (scenario == "calls") {  // calls <n>
    int n = std::atoi(argv[2]);
    for (int i = 0; i < n; ++i) {
      call_once();
      print_opens();
    }
    std::printf("mapped-stub %d mapped-driver %d\n", mapped("libstub_"), mapped("driver/libcuda.so.1"));
  } else if (scenario == "provide") {  // provide <driver file> <dir>: fault, then the file appears
    call_once();
    std::string link = std::string(argv[3]) + "/libcuda.so.1";
    if (symlink(argv[2], link.c_str()) != 0) return 2;
    call_once();
    print_opens();
  } else if (scenario == "threads") {
    g_slow_first_open = true;
    std::atomic<int> ready{0};
    auto body = [&] {
      ++ready;
      while (ready.load() < 2) {
      }
      call_once();
    };
    std::thread a(body), b(body);
    a.join();
    b.join();
    print_opens();
    call_once();
    print_opens();
  } else if (scenario == "null-binding") {
    call_once();
  } else if (scenario == "null-reader") {
    try {
      const sys::Lib& lib = sys::culib();
      std::printf("complete library=%d slot-null=%d\n", lib.library != nullptr, lib.cuDriverGetVersion == nullptr);
      auto f = sys::slot(&sys::Lib::cuDriverGetVersion);
      std::printf("returned %p\n", reinterpret_cast<void*>(f));
    } catch (support::Fault& f) {
      support::fault_caught(f);
      std::printf("fault\n");
    }
  } else if (scenario == "curand-after-driver-fault") {
    call_once();
    try {
      const auto& lib = stravel::curand::sys::loaded::culib();
      std::printf("curand complete %d\n", lib.library != nullptr);
    } catch (support::Fault& f) {
      support::fault_caught(f);
      std::printf("curand fault\n");
    }
    call_once();
  } else if (scenario == "nvrtc" || scenario == "curand") {
    for (int i = 0; i < 2; ++i) {
      try {
        if (scenario == "nvrtc") stravel::nvrtc::sys::loaded::culib();
        else stravel::curand::sys::loaded::culib();
        std::printf("complete\n");
      } catch (support::Fault& f) {
        support::fault_caught(f);
        std::printf("fault\n");
      }
      print_opens();
    }
  } else {
    return 3;
  }
  std::fflush(stdout);
  return 0;
}
