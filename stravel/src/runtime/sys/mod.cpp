// The CUDA runtime table: its cell, its fill from the opened library file and the build-time checks of
// its name list. The bindings themselves are inline (stravel/runtime/sys.h).
#include <cstddef>
#include <cstring>

#include "stravel/runtime/sys.h"
#include "stravel/lib.h"

namespace stravel::runtime::sys::loaded {

namespace {
constexpr const char* kFile = "stravel/src/runtime/sys/mod";
constexpr std::string_view kBases[] = {"cudart"};
constexpr std::uint32_t kFirstLine = 14587;
constexpr std::uint32_t kLastLine = 16467;
constexpr std::size_t kExpectedSlots = 303;
}  // namespace

#define STRAVEL_NAMES "stravel/runtime/sys/names.def"
#include "../../vendor/sys_impl.inc"
#undef STRAVEL_NAMES

}  // namespace stravel::runtime::sys::loaded
