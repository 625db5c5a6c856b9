// Makes the driver report another compute-capability major number: while an object lives, the
// driver table's cuDeviceGetAttribute slot answers attribute 75 itself and passes every other
// attribute on to the driver.
#pragma once
#include "stravel/driver/sys.h"

namespace stravel_blas_test {

class ComputeMajor {
 public:
  using Fn = decltype(stravel::driver::sys::Lib::cuDeviceGetAttribute);
  explicit ComputeMajor(int major) {
    auto& lib = stravel::driver::sys::loaded::LIB.lib;
    (void)stravel::driver::sys::culib();
    real_ = lib.cuDeviceGetAttribute;
    value_ = major;
    lib.cuDeviceGetAttribute = &answer;
  }
  ComputeMajor(const ComputeMajor&) = delete;
  ~ComputeMajor() { stravel::driver::sys::loaded::LIB.lib.cuDeviceGetAttribute = real_; }

 private:
  static stravel::driver::sys::CUresult answer(int* pi, stravel::driver::sys::CUdevice_attribute attr,
                                               stravel::driver::sys::CUdevice dev) {
    if (static_cast<int>(attr) == 75) {
      *pi = value_;
      return stravel::driver::sys::CUresult{};
    }
    return real_(pi, attr, dev);
  }
  static inline Fn real_ = nullptr;
  static inline int value_ = 0;
};

}  // namespace stravel_blas_test
