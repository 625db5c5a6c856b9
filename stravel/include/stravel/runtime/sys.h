// The CUDA runtime binding layer: the table of the runtime's 303 entry points (filled once, on
// first use, from the runtime library file found at run time), its accessor and one binding per
// entry point, `stravel::runtime::sys::loaded::<entry point>`, each handing its arguments to the
// entry point unchanged and returning its result unchanged.
//
// Prototypes come from the installed runtime header (decltype of the vendor declaration); the names
// that header lacks are declared in stravel/runtime/sys/proto.h, with the project's own
// 1032-byte boundary record.
#pragma once
#include <cstddef>
#include <cstdint>

#include "stravel/runtime/sys/proto.h"
#include "stravel/vendor/binding.h"

namespace stravel::runtime::sys {

#define STRAVEL_PROTO_DECLARED 1  // proto.h holds the function types
#define STRAVEL_NAMES "stravel/runtime/sys/names.def"
#include "stravel/vendor/sys_decl.inc"
#include "stravel/vendor/sys_bindings.inc"
#undef STRAVEL_NAMES
#undef STRAVEL_PROTO_DECLARED

}  // namespace stravel::runtime::sys

