// The launch builder: collects a kernel's parameter addresses in order with the events that order
// the launch against other streams, launches on one stream and, on a stream whose fuel check is
// on, runs the metering step ("finalize_kernel") after it.
//
// One builder per launch, all inline (metered in the packages that launch):
//   LaunchShape shape{grid, 1, 1, 256, 1, 1, 0};
//   auto r = stream->launch_builder(kernel)
//                .arg(num_nodes)            // address of a plain value
//                .arg_buf(d_offsets)        // a buffer the kernel only reads
//                .arg_mut(d_partition)      // a buffer the kernel writes
//                .launch(shape);            // Result<EventPair>
// Every value and buffer pushed must stay alive and in place until launch() returns.
#pragma once
#include <cstdint>

#include "stravel/driver/safe/core.h"
#include "support/vec.h"

namespace stravel::driver::safe {

// Grid, block and dynamic shared-memory bytes, in cuLaunchKernel's order.
struct LaunchShape {
  std::uint32_t grid_x = 1, grid_y = 1, grid_z = 1;
  std::uint32_t block_x = 1, block_y = 1, block_z = 1;
  std::uint32_t shared_mem_bytes = 0;
};
static_assert(sizeof(LaunchShape) == 28);

// The optional (start, end) event pair of a timed launch; absent when start is absent.
struct EventPair {
  CudaEvent start;
  CudaEvent end;
  bool present() const { return start.present(); }
  // Pairs two optional events: both present gives the pair, otherwise the present one is released.
  static EventPair pair(CudaEvent&& s, CudaEvent&& e) {
    EventPair p;
    if (s.present() && e.present()) {
      p.start = std::move(s);
      p.end = std::move(e);
    } else {
      s.reset();
      e.reset();
    }
    return p;
  }
};

inline constexpr std::string_view kFinalizeKernel = "finalize_kernel";

class LaunchArgs {
 public:
  LaunchArgs(CudaStream& stream, const CudaFunction& function) : stream_(&stream), function_(&function) {}
  LaunchArgs(const LaunchArgs&) = delete;
  LaunchArgs(LaunchArgs&&) = default;

  // A plain argument: its address goes to the driver, which reads it during launch().
  template <class V>
  LaunchArgs& push_arg(const V& value) {
    args_.push(const_cast<void*>(static_cast<const void*>(&value)));
    return *this;
  }
  // A buffer the kernel only reads.
  template <class T>
  LaunchArgs& push_buffer(const CudaSlice<T>& b) {
    if (stream_->context->is_in_multi_stream_mode()) {
      if (b.write_event.present()) waits_.push(&b.write_event);
      if (b.read_event.present()) records_.push(&b.read_event);
    }
    args_.push(const_cast<void*>(static_cast<const void*>(&b.device_ptr)));
    return *this;
  }
  // A buffer the kernel writes (or reads and writes).
  template <class T>
  LaunchArgs& push_buffer_mut(CudaSlice<T>& b) {
    if (stream_->context->is_in_multi_stream_mode()) {
      if (b.read_event.present()) waits_.push(&b.read_event);
      if (b.write_event.present()) {
        waits_.push(&b.write_event);
        records_.push(&b.write_event);
      }
    }
    args_.push(static_cast<void*>(&b.device_ptr));
    return *this;
  }
  // Short forms.
  template <class V>
  LaunchArgs& arg(const V& value) { return push_arg(value); }
  template <class T>
  LaunchArgs& arg_buf(const CudaSlice<T>& b) { return push_buffer(b); }
  template <class T>
  LaunchArgs& arg_mut(CudaSlice<T>& b) { return push_buffer_mut(b); }

  // Brackets the kernel with a start and an end event made with these flags.
  LaunchArgs& with_timing(std::uint32_t flags) {
    has_timing_ = true;
    timing_flags_ = flags;
    return *this;
  }

  // Launches (the builder is not consumed) and, on a fuel-checked stream, runs the metering step,
  // whose failure or out-of-fuel report replaces the launch's own result.
  Result<EventPair> launch(const LaunchShape& shape) {
    Result<EventPair> own = launch_steps(shape);
    if (stream_->fuel_check != 1) return own;
    Result<void> metered = metering_step();
    if (metered.is_err()) {
      if (own.ok()) own.value() = EventPair();  // the success's events are released
      return metered.error();
    }
    return own;
  }

  const support::Vec<void*>& args() const { return args_; }
  const support::Vec<const CudaEvent*>& waits() const { return waits_; }
  const support::Vec<const CudaEvent*>& records() const { return records_; }

 private:
  // Steps 1 to 7: the launch's own result.
  Result<EventPair> launch_steps(const LaunchShape& shape) {
    CudaContext& c = *stream_->context;
    NEMBRA_TRY(c.bind_to_thread());
    for (const CudaEvent* e : waits_) {
      NEMBRA_TRY(stream_->wait(*e));
    }
    CudaEvent start;
    if (has_timing_) {
      Result<CudaEvent> s = stream_->record_event(timing_flags_);
      NEMBRA_TRY(s);
      start = s.take();
    }
    std::uint32_t status = static_cast<std::uint32_t>(sys::loaded::cuLaunchKernel(
        function_->function_handle, shape.grid_x, shape.grid_y, shape.grid_z, shape.block_x, shape.block_y,
        shape.block_z, shape.shared_mem_bytes, stream_->stream_handle, args_.data(), nullptr));
    if (status != 0) {
      start.reset();
      return DriverError{status};
    }
    CudaEvent end;
    if (has_timing_) {
      Result<CudaEvent> e = stream_->record_event(timing_flags_);
      if (e.is_err()) {
        start.reset();
        return e.error();
      }
      end = e.take();
    }
    for (const CudaEvent* e : records_) {
      Result<void> r = e->record(*stream_);
      if (r.is_err()) {
        end.reset();
        start.reset();
        return r.error();
      }
    }
    return EventPair::pair(std::move(start), std::move(end));
  }

  // The one-thread launch of "finalize_kernel" with three one-entry 64-bit cells; a non-zero
  // third cell means the GPU fuel is spent. A module without it leaves the launch unmetered.
  Result<void> metering_step() {
    CudaStream& s = *stream_;
    Result<CudaFunction> f = function_->module->load_function(kFinalizeKernel);
    if (f.is_err()) return Result<void>();
    const std::uint64_t used[1] = {RTSigFuel::take_fuel_used()};
    Result<void> outcome;
    Result<CudaSlice<std::uint64_t>> d_fuel_used = s.memcpy_stod(used);
    if (d_fuel_used.ok()) {
      Result<CudaSlice<std::uint64_t>> d_fuel_scratch = s.alloc_zeros<std::uint64_t>(1);
      if (d_fuel_scratch.ok()) {
        Result<CudaSlice<std::uint64_t>> d_fuel_status = s.alloc_zeros<std::uint64_t>(1);
        if (d_fuel_status.ok()) {
          {
            LaunchArgs meter(s, f.value());
            meter.push_buffer_mut(d_fuel_used.value());
            meter.push_buffer_mut(d_fuel_scratch.value());
            meter.push_buffer_mut(d_fuel_status.value());
            Result<EventPair> launched = meter.launch_steps(LaunchShape{});
            if (launched.is_err()) outcome = launched.error();
          }
          if (outcome.ok()) {
            Result<support::Vec<std::uint64_t>> v = s.memcpy_dtov(d_fuel_status.value());
            if (v.is_err()) outcome = v.error();
            else if (v.value()[0] != 0) outcome = DriverError{result::kOutOfFuel};
          }
          d_fuel_status.value().release();
        } else {
          outcome = d_fuel_status.error();
        }
        if (d_fuel_scratch.ok()) d_fuel_scratch.value().release();
      } else {
        outcome = d_fuel_scratch.error();
      }
      if (d_fuel_used.ok()) d_fuel_used.value().release();
    } else {
      outcome = d_fuel_used.error();
    }
    f.value() = CudaFunction();
    return outcome;
  }

  // Released in this order: waits, records, args (members go in reverse declaration order).
  support::Vec<void*> args_;
  support::Vec<const CudaEvent*> records_;
  support::Vec<const CudaEvent*> waits_;
  CudaStream* stream_;
  const CudaFunction* function_;
  bool has_timing_ = false;
  std::uint32_t timing_flags_ = 0;
};

inline LaunchArgs CudaStream::launch_builder(const CudaFunction& function) { return LaunchArgs(*this, function); }

}  // namespace stravel::driver::safe
