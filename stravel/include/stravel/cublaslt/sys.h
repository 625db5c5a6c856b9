// The cuBLASLt binding layer: the table of cuBLASLt's 44 entry points (filled once, on first use,
// from the library file found at run time), its accessor and one binding per entry point,
// `stravel::cublaslt::sys::loaded::<entry point>`, each handing its arguments to the entry point
// unchanged and returning its result unchanged. Not metered. Prototypes come from the installed
// vendor header (decltype of the vendor declaration).
#pragma once
#include <cstddef>
#include <cstdint>

#include "stravel/runtime/sys/proto.h"

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <cublasLt.h>  // after the runtime types: stravel/runtime/sys/proto.h

#include "stravel/vendor/binding.h"

namespace stravel::cublaslt::sys {

#define STRAVEL_NAMES "stravel/cublaslt/sys/names.def"
#include "stravel/vendor/sys_decl.inc"
#include "stravel/vendor/sys_bindings.inc"
#undef STRAVEL_NAMES

}  // namespace stravel::cublaslt::sys

#pragma clang diagnostic pop
