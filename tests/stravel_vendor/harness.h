// Small helpers of the vendor-binding tests: run a call that may fault and keep its report, and
// find an installed vendor library.
#pragma once
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/fault.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define VENDOR_TEST_LSAN 1
#endif
#endif

namespace vendor_test {

struct Outcome {
  bool faulted = false;
  std::string report;  // what the call wrote to standard error
};

// Runs f with standard error sent to a file; a fault is caught (as the barrier would) and noted.
template <class F>
Outcome run_catching(F&& f) {
  Outcome out;
  std::fflush(stderr);
  char path[] = "/tmp/vendor_test_stderr_XXXXXX";
  int fd = mkstemp(path);
  int saved = dup(2);
  dup2(fd, 2);
  try {
    f();
  } catch (support::Fault& fault) {
    support::fault_caught(fault);
    out.faulted = true;
  }
  dup2(saved, 2);
  close(saved);
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.report.append(buf, static_cast<std::size_t>(n));
  close(fd);
  unlink(path);
  return out;
}

// Under the leak checker: allocations made while one of these lives are not reported. For calls
// into an installed vendor library that is unloaded afterwards (as a failed fill must do): what
// it leaves behind is reported at exit from code that can no longer be named or suppressed.
struct [[maybe_unused]] VendorAllocationsUnchecked {
#ifdef VENDOR_TEST_LSAN
  VendorAllocationsUnchecked() { __lsan_disable(); }
  ~VendorAllocationsUnchecked() { __lsan_enable(); }
#endif
};

// The path the dynamic loader opens for `file` (empty when it cannot be opened). Opens and closes
// the file once.
inline std::string loaded_path(const char* file) {
  VendorAllocationsUnchecked unchecked;  // the file is unloaded again
  void* h = dlopen(file, RTLD_LAZY);
  if (h == nullptr) return "";
  link_map* map = nullptr;
  std::string path;
  if (dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) path = map->l_name;
  dlclose(h);
  return path;
}

inline bool is_loaded(const char* file) {
  void* h = dlopen(file, RTLD_LAZY | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

inline std::string missing_symbol_report(const std::string& at, const std::string& desc) {
  return "\nthread '<unnamed>' panicked at " + at + ":\nExpected symbol in library: DlSym { desc: \"" + desc +
         "\" }\n";
}

}  // namespace vendor_test

#define SKIP_WITHOUT_LIBRARY(file, path_var)                                                           \
  const std::string path_var = ::vendor_test::loaded_path(file);                                       \
  if (path_var.empty()) GTEST_SKIP() << "needs the installed CUDA library " file " (not found)" NEMBRA_TEST_CUDA_NOTE
