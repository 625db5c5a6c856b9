// The NVRTC result layer.
#include "stravel/nvrtc/result.h"

#include <cstdint>
#include <type_traits>

#include "stravel/nvrtc/sys.h"
#include "support/fault.h"

namespace stravel::nvrtc::result {

namespace {

using namespace sys::loaded;

// Handles are passed to NVRTC without casts, so the build stops if the two types ever differ.
static_assert(std::is_same_v<ProgramHandle, ::nvrtcProgram>);

NvrtcError err(::nvrtcResult code) { return NvrtcError{static_cast<std::uint32_t>(code)}; }

// Size query, then a zeroed list of exactly that size, then the fill.
template <class SizeFn, class FillFn>
Result<support::Vec<std::uint8_t>> fetch(ProgramHandle h, SizeFn size_fn, FillFn fill_fn) {
  std::size_t size = 0;
  ::nvrtcResult s = size_fn(h, &size);
  if (s != NVRTC_SUCCESS) return err(s);
  // Checked before allocating, so an absurd size ends in a panic and not in a huge request.
  if (size > static_cast<std::size_t>(INT64_MAX)) {
    support::panic(support::Location{"stravel/src/nvrtc/result", __LINE__, 21}, "capacity overflow");
  }
  // Zeroed first, so any bytes the fill leaves unwritten are defined.
  support::Vec<std::uint8_t> out = support::Vec<std::uint8_t>::filled(size, 0);
  s = fill_fn(h, reinterpret_cast<char*>(out.data()));
  if (s != NVRTC_SUCCESS) return err(s);
  return static_cast<support::Vec<std::uint8_t>&&>(out);
}

}  // namespace

// The two nulls and the 0 mean that no headers are supplied. On success the caller owns the handle
// and gives it back through destroy_program.
Result<ProgramHandle> create_program(const char* source, const char* name) {
  ProgramHandle h = nullptr;
  ::nvrtcResult s = nvrtcCreateProgram(&h, source, name, 0, nullptr, nullptr);
  if (s != NVRTC_SUCCESS) return err(s);
  return h;
}

Result<void> destroy_program(ProgramHandle handle) {
  // NVRTC takes the address of the handle and clears it. Only this copy is cleared, so the
  // caller's handle keeps its old value and must not be used again.
  ProgramHandle local = handle;
  ::nvrtcResult s = nvrtcDestroyProgram(&local);
  if (s != NVRTC_SUCCESS) return err(s);
  return Result<void>();
}

// The size NVRTC reports counts the terminating zero, so the returned bytes include it.
Result<support::Vec<std::uint8_t>> get_ptx(ProgramHandle handle) {
  return fetch(handle, nvrtcGetPTXSize, nvrtcGetPTX);
}

// Usable after a failed compilation too, when the log holds the compiler's messages. The
// terminating zero is kept, as in get_ptx.
Result<support::Vec<std::uint8_t>> get_program_log(ProgramHandle handle) {
  return fetch(handle, nvrtcGetProgramLogSize, nvrtcGetProgramLog);
}

}  // namespace stravel::nvrtc::result
