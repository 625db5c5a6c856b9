// The cuBLASLt table: its cell, its fill from the opened library file and the build-time checks of
// its name list. The bindings themselves are inline (stravel/cublaslt/sys.h).
#include <cstddef>
#include <cstring>

#include "stravel/cublaslt/sys.h"
#include "stravel/lib.h"

namespace stravel::cublaslt::sys::loaded {

namespace {
constexpr const char* kFile = "stravel/src/cublaslt/sys/mod";
constexpr std::string_view kBases[] = {"cublasLt"};
constexpr std::uint32_t kFirstLine = 3583;
constexpr std::uint32_t kLastLine = 3779;
constexpr std::size_t kExpectedSlots = 44;
}  // namespace

#define STRAVEL_NAMES "stravel/cublaslt/sys/names.def"
#include "../../vendor/sys_impl.inc"
#undef STRAVEL_NAMES

}  // namespace stravel::cublaslt::sys::loaded
