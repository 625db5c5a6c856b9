// The driver's profiler: started and stopped by hand, or held on by a Profiler guard.
//
//   auto p = Profiler::create();   // Result<Profiler>: the profiler runs
//   ...                            // releasing p stops it (its status is not looked at)
#pragma once
#include "stravel/driver/result.h"

namespace stravel::driver::safe::profile {

using result::Result;

// Neither checks a sticky error nor binds a context.
Result<void> profiler_start();
Result<void> profiler_stop();

// Stops the profiler when released; a moved-from guard stops nothing.
class Profiler {
 public:
  // Starts the profiler.
  static Result<Profiler> create();

  Profiler(Profiler&& o) noexcept : armed_(std::exchange(o.armed_, false)) {}
  Profiler& operator=(Profiler&& o) noexcept {
    if (this != &o) {
      reset();
      armed_ = std::exchange(o.armed_, false);
    }
    return *this;
  }
  Profiler(const Profiler&) = delete;
  ~Profiler() { reset(); }

  // Stops the profiler; a failing stop goes unnoticed.
  void reset() noexcept;

 private:
  Profiler() noexcept = default;
  bool armed_ = true;
};

}  // namespace stravel::driver::safe::profile

namespace stravel::driver::safe {
using profile::Profiler;
using profile::profiler_start;
using profile::profiler_stop;
}  // namespace stravel::driver::safe
