// Profiler start and stop.
#include "stravel/driver/safe/profile.h"

#include "stravel/driver/sys.h"

namespace stravel::driver::safe::profile {

Result<void> profiler_start() {
  return result::check(static_cast<std::uint32_t>(sys::slot(&sys::Lib::cuProfilerStart)()));
}

Result<void> profiler_stop() {
  return result::check(static_cast<std::uint32_t>(sys::slot(&sys::Lib::cuProfilerStop)()));
}

Result<Profiler> Profiler::create() {
  NEMBRA_TRY(profiler_start());
  return Profiler();
}

// Disarming before the stop makes repeated calls harmless. The stop status is dropped because a
// noexcept release has nowhere to report it; call profiler_stop directly to see it.
void Profiler::reset() noexcept {
  if (!std::exchange(armed_, false)) return;
  (void)sys::slot(&sys::Lib::cuProfilerStop)();
}

}  // namespace stravel::driver::safe::profile
