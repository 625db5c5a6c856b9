// The NVRTC table: its cell, its fill from the opened library file and the build-time checks of
// its name list. The bindings themselves are inline (stravel/nvrtc/sys.h).
#include <cstddef>
#include <cstring>

#include "stravel/nvrtc/sys.h"
#include "stravel/lib.h"

namespace stravel::nvrtc::sys::loaded {

namespace {
constexpr const char* kFile = "stravel/src/nvrtc/sys/mod";
constexpr std::string_view kBases[] = {"nvrtc"};
constexpr std::uint32_t kFirstLine = 518;
constexpr std::uint32_t kLastLine = 667;
constexpr std::size_t kExpectedSlots = 21;
}  // namespace

#define STRAVEL_FILL_IN_INITIALISER 1  // bound inside the initialiser, no Lib::from_library
#define STRAVEL_NAMES "stravel/nvrtc/sys/names.def"
#include "../../vendor/sys_impl.inc"
#undef STRAVEL_NAMES
#undef STRAVEL_FILL_IN_INITIALISER

}  // namespace stravel::nvrtc::sys::loaded
