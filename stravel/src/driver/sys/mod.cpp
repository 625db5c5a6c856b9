// The driver table: binding it from the opened driver file, the driver's one-time cell, and the
// binding functions, all generated from the entry-point list.
#include <dlfcn.h>

#include "stravel/driver/sys.h"
#include "stravel/lib.h"

namespace stravel::driver::sys::loaded {

constinit LibCell LIB{};

namespace {

constexpr const char* kFile = "stravel/src/driver/sys/mod";
constexpr std::uint32_t kColumn = 18;

constexpr const char* kNames[kSlotCount] = {
#define STRAVEL_CU(slot, line, name, params, args) #name,
#include "stravel/driver/sys/names.def"
};

constexpr std::uint32_t kLines[kSlotCount] = {
#define STRAVEL_CU(slot, line, name, params, args) line,
#include "stravel/driver/sys/names.def"
};

// Every row's slot number is its member's position in the table.
#define STRAVEL_CU(slot, line, name, params, args) \
  static_assert(offsetof(Lib, name) == (slot) * sizeof(void*), #name " is not in slot " #slot);
#include "stravel/driver/sys/names.def"

consteval bool lines_rise() {
  for (std::size_t i = 1; i < kSlotCount; ++i)
    if (kLines[i] <= kLines[i - 1]) return false;
  return kLines[0] == 19148 && kLines[kSlotCount - 1] == 22034;
}
static_assert(lines_rise());

// Slots follow the byte-wise order of the names (as strcmp compares them).
consteval bool names_ascend() {
  for (std::size_t i = 1; i < kSlotCount; ++i)
    if (!(std::string_view(kNames[i - 1]) < std::string_view(kNames[i]))) return false;
  return true;
}
static_assert(names_ascend());

void init(void*) {
  constexpr std::string_view bases[] = {"cuda", "nvcuda"};
  ::stravel::loader::Search search(bases, 2);
  LIB.lib = Lib::from_library(search.library());
  // The candidate list goes when the search does: after the table is stored.
}

}  // namespace

const char* slot_name(std::size_t slot) noexcept { return slot < kSlotCount ? kNames[slot] : nullptr; }

Lib Lib::from_library(void* library) {
  ::stravel::loader::CloseOnUnwind guard(library);
  Lib lib;
#define STRAVEL_CU(slot, line, name, params, args)                                                  \
  lib.name = reinterpret_cast<decltype(lib.name)>(                                                  \
      ::stravel::loader::bind_symbol(library, #name, support::Location{kFile, line, kColumn}));
#include "stravel/driver/sys/names.def"
  lib.library = library;
  guard.release();
  return lib;
}

void culib_init() { ::stravel::loader::run_once(LIB.state, &init, nullptr); }

void fault_null_slot(std::size_t slot) {
  ::stravel::loader::panic_null_slot(support::Location{kFile, kLines[slot], kColumn}, kNames[slot]);
}

#define STRAVEL_CU(slot, line, name, params, args)                \
  CUresult name params {                                          \
    auto entry = culib().name;                                    \
    if (entry == nullptr) [[unlikely]] fault_null_slot(slot);     \
    return entry args;                                            \
  }
#define STRAVEL_CU_NOBIND(slot, line, name, params, args)
#include "stravel/driver/sys/names.def"

}  // namespace stravel::driver::sys::loaded
