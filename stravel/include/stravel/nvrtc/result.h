// The NVRTC result layer: one operation per NVRTC call, each turning a non-zero result code into
// an NvrtcError. Nothing here keeps state; a program handle belongs to whoever created it.
#pragma once
#include <cstdint>

#include "stravel/nvrtc/error.h"
#include "stravel/vendor/result.h"
#include "support/vec.h"

struct _nvrtcProgram;

namespace stravel::nvrtc::result {

// NVRTC's opaque program handle.
using ProgramHandle = ::_nvrtcProgram*;

template <class T>
using Result = ::support::Result<T, NvrtcError>;

// A new program for NUL-terminated source text and an optional NUL-terminated name (null: none),
// with no headers.
Result<ProgramHandle> create_program(const char* source, const char* name);
// Destroys the program; the caller's copy of the handle is left as it was.
Result<void> destroy_program(ProgramHandle handle);
// The compiled kernel text, exactly as long as NVRTC reports (its terminating NUL included).
Result<support::Vec<std::uint8_t>> get_ptx(ProgramHandle handle);
// The program log, exactly as long as NVRTC reports (its terminating NUL included).
Result<support::Vec<std::uint8_t>> get_program_log(ProgramHandle handle);

}  // namespace stravel::nvrtc::result
