// The cuBLAS table: its cell, its fill from the opened library file and the build-time checks of
// its name list. The bindings themselves are inline (stravel/cublas/sys.h).
#include <cstddef>
#include <cstring>

#include "stravel/cublas/sys.h"
#include "stravel/lib.h"

namespace stravel::cublas::sys::loaded {

namespace {
constexpr const char* kFile = "stravel/src/cublas/sys/mod";
constexpr std::string_view kBases[] = {"cublas"};
constexpr std::uint32_t kFirstLine = 28680;
constexpr std::uint32_t kLastLine = 33256;
constexpr std::size_t kExpectedSlots = 505;
}  // namespace

#define STRAVEL_NAMES "stravel/cublas/sys/names.def"
#include "../../vendor/sys_impl.inc"
#undef STRAVEL_NAMES

}  // namespace stravel::cublas::sys::loaded
