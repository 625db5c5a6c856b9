// The NVRTC result layer.
#include "stravel/nvrtc/result.h"

#include <cstdint>

#include "stravel/lib.h"
#include "support/fault.h"

namespace stravel::nvrtc::result {

namespace {

// TEMPORARY: calls through the table slots until the generated bindings land.
namespace bind {
using sys::loaded::culib;
template <class F>
F slot(std::size_t i) {
  return reinterpret_cast<F>(culib().slots[i]);
}
inline int nvrtcCreateProgram(ProgramHandle* p, const char* src, const char* name, int n, const char* const* h, const char* const* i) {
  return slot<int (*)(ProgramHandle*, const char*, const char*, int, const char* const*, const char* const*)>(2)(p, src, name, n, h, i);
}
inline int nvrtcDestroyProgram(ProgramHandle* p) { return slot<int (*)(ProgramHandle*)>(3)(p); }
inline int nvrtcGetPTX(ProgramHandle p, char* o) { return slot<int (*)(ProgramHandle, char*)>(15)(p, o); }
inline int nvrtcGetPTXSize(ProgramHandle p, std::size_t* o) { return slot<int (*)(ProgramHandle, std::size_t*)>(16)(p, o); }
inline int nvrtcGetProgramLog(ProgramHandle p, char* o) { return slot<int (*)(ProgramHandle, char*)>(17)(p, o); }
inline int nvrtcGetProgramLogSize(ProgramHandle p, std::size_t* o) { return slot<int (*)(ProgramHandle, std::size_t*)>(18)(p, o); }
}  // namespace bind
using namespace bind;

NvrtcError err(int code) { return NvrtcError{static_cast<std::uint32_t>(code)}; }

// Size query, then a zeroed list of exactly that size, then the fill.
template <class SizeFn, class FillFn>
Result<support::Vec<std::uint8_t>> fetch(ProgramHandle h, SizeFn size_fn, FillFn fill_fn) {
  std::size_t size = 0;
  int s = size_fn(h, &size);
  if (s != 0) return err(s);
  if (size > static_cast<std::size_t>(INT64_MAX)) {
    support::panic(support::Location{"stravel/src/nvrtc/result", __LINE__, 21}, "capacity overflow");
  }
  support::Vec<std::uint8_t> out = support::Vec<std::uint8_t>::filled(size, 0);
  s = fill_fn(h, reinterpret_cast<char*>(out.data()));
  if (s != 0) return err(s);
  return static_cast<support::Vec<std::uint8_t>&&>(out);
}

}  // namespace

Result<ProgramHandle> create_program(const char* source, const char* name) {
  ProgramHandle h = nullptr;
  int s = nvrtcCreateProgram(&h, source, name, 0, nullptr, nullptr);
  if (s != 0) return err(s);
  return static_cast<ProgramHandle&&>(h);
}

Result<void> destroy_program(ProgramHandle handle) {
  ProgramHandle local = handle;
  int s = nvrtcDestroyProgram(&local);
  if (s != 0) return err(s);
  return Result<void>();
}

Result<support::Vec<std::uint8_t>> get_ptx(ProgramHandle handle) {
  return fetch(handle, [](ProgramHandle h, std::size_t* n) { return nvrtcGetPTXSize(h, n); },
               [](ProgramHandle h, char* o) { return nvrtcGetPTX(h, o); });
}

Result<support::Vec<std::uint8_t>> get_program_log(ProgramHandle handle) {
  return fetch(handle, [](ProgramHandle h, std::size_t* n) { return nvrtcGetProgramLogSize(h, n); },
               [](ProgramHandle h, char* o) { return nvrtcGetProgramLog(h, o); });
}

}  // namespace stravel::nvrtc::result
