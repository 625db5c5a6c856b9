// The cuRAND binding layer: the table of cuRAND's 27 entry points (filled once, on first use,
// from the library file found at run time), its accessor and one binding per entry point,
// `stravel::curand::sys::loaded::<entry point>`, each handing its arguments to the entry point
// unchanged and returning its result unchanged. Not metered. Prototypes come from the installed
// vendor header (decltype of the vendor declaration).
#pragma once
#include <cstddef>
#include <cstdint>

#include "stravel/runtime/sys/proto.h"

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <curand.h>  // after the runtime types: stravel/runtime/sys/proto.h

#include "stravel/vendor/binding.h"

namespace stravel::curand::sys {

#define STRAVEL_FILL_IN_INITIALISER 1  // bound inside the initialiser, no Lib::from_library

#define STRAVEL_NAMES "stravel/curand/sys/names.def"
#include "stravel/vendor/sys_decl.inc"
#include "stravel/vendor/sys_bindings.inc"
#undef STRAVEL_NAMES
#undef STRAVEL_FILL_IN_INITIALISER

}  // namespace stravel::curand::sys

#pragma clang diagnostic pop
