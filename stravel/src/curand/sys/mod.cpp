// The cuRAND table: its cell, its fill from the opened library file and the build-time checks of
// its name list. The bindings themselves are inline (stravel/curand/sys.h).
#include <cstddef>
#include <cstring>

#include "stravel/curand/sys.h"
#include "stravel/lib.h"

namespace stravel::curand::sys::loaded {

namespace {
constexpr const char* kFile = "stravel/src/curand/sys/mod";
constexpr std::string_view kBases[] = {"curand"};
constexpr std::uint32_t kFirstLine = 588;
constexpr std::uint32_t kLastLine = 692;
constexpr std::size_t kExpectedSlots = 27;
}  // namespace

#define STRAVEL_FILL_IN_INITIALISER 1  // bound inside the initialiser, no Lib::from_library
#define STRAVEL_NAMES "stravel/curand/sys/names.def"
#include "../../vendor/sys_impl.inc"
#undef STRAVEL_NAMES
#undef STRAVEL_FILL_IN_INITIALISER

}  // namespace stravel::curand::sys::loaded
