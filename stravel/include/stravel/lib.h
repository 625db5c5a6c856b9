// Finding the vendor GPU libraries at run time and the one-time cells that hold their tables.
//
// Each vendor library is opened by the first of its candidate file names that the dynamic loader
// accepts, the first time one of its entry points is needed; its entry points are then bound into
// a process-wide table that stays for the rest of the process. A fault while a table is filled
// (no file opens, or the opened file lacks an entry point) leaves the table unfilled and the file
// closed; the next use runs the whole search again.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stravel/loader_cell.h"
#include "support/fault.h"
#include "support/text.h"
#include "support/vec.h"

namespace stravel {

inline constexpr std::size_t kCandidatesPerBase = 13;

// The 13 candidate file names for a base name, in search order.
support::Vec<support::Text> get_lib_name_candidates(std::string_view base);

// The fault when no candidate opens: names the first base name and every candidate.
[[noreturn]] void panic_no_lib_found(std::string_view base, const support::Vec<support::Text>& candidates);

namespace loader {

// The cold path of a cell: runs `init(ctx)` on exactly one thread at a time until the cell is
// complete. Concurrent users wait; a fault in init marks the cell faulted, wakes the waiters and
// goes on to the caller (the next user runs init again).
void run_once(std::atomic<std::uint32_t>& state, void (*init)(void* ctx), void* ctx);

// Builds the candidate list of all `bases` (in order) and opens the first candidate the dynamic
// loader accepts (RTLD_LAZY). When none opens, faults through panic_no_lib_found(bases[0], ...).
void* open_first_candidate(const std::string_view* bases, std::size_t count);

// The binding rule for one name: clear the loader error, look the name up, and on a null address
// read the loader error again. A text means the name is missing: the missing-symbol fault is raised
// at `loc`. Without a text the result is null (kept as a null slot).
void* bind_symbol(void* library, const char* name, const support::Location& loc);

// "Expected symbol in library: " and the printed form of the loader failure carrying `text`.
[[noreturn]] void panic_missing_symbol(const support::Location& loc, std::string_view text);

// The printed form of a loader failure record carrying `text` (quoted, escaped).
void append_loader_error(support::Text& out, std::string_view text);

// Closes an opened library file when a binding unwinds; release() once the table is complete.
class CloseOnUnwind {
 public:
  explicit CloseOnUnwind(void* library) : library_(library) {}
  CloseOnUnwind(const CloseOnUnwind&) = delete;
  CloseOnUnwind& operator=(const CloseOnUnwind&) = delete;
  ~CloseOnUnwind();
  void release() { library_ = nullptr; }

 private:
  void* library_;
};

}  // namespace loader

// The one-time cells of the six vendor libraries. The driver's is stravel::driver::sys::loaded::LIB
// (stravel/driver/sys.h); the others follow here. Every cell starts zeroed.
namespace curand::sys::loaded {
inline constexpr std::size_t kSlotCount = 27;
struct Lib {
  void* slots[kSlotCount];  // curandCreateGenerator ... curandSetStream, byte-wise order
  void* library;
};
using LibCell = loader::Cell<Lib>;
extern LibCell LIB;
[[gnu::cold]] void culib_init();
inline const Lib& culib() { return loader::complete(LIB, culib_init); }
extern const char* const kSlotNames[kSlotCount];
}  // namespace curand::sys::loaded

namespace nvrtc::sys::loaded {
inline constexpr std::size_t kSlotCount = 21;
struct Lib {
  void* slots[kSlotCount];  // nvrtcAddNameExpression ... nvrtcVersion, byte-wise order
  void* library;
};
using LibCell = loader::Cell<Lib>;
extern LibCell LIB;
[[gnu::cold]] void culib_init();
inline const Lib& culib() { return loader::complete(LIB, culib_init); }
extern const char* const kSlotNames[kSlotCount];
}  // namespace nvrtc::sys::loaded

// The runtime, cuBLAS and cuBLASLt cells: searched by their base names like the others.
// TODO: bind the runtime (303 names), cuBLAS (505) and cuBLASLt (44) tables; until their name
// lists land, a complete cell holds only the opened file's handle.
namespace runtime::sys::loaded {
struct Lib {
  void* library;
};
using LibCell = loader::Cell<Lib>;
extern LibCell LIB;
[[gnu::cold]] void culib_init();
inline const Lib& culib() { return loader::complete(LIB, culib_init); }
}  // namespace runtime::sys::loaded

namespace cublas::sys::loaded {
struct Lib {
  void* library;
};
using LibCell = loader::Cell<Lib>;
extern LibCell LIB;
[[gnu::cold]] void culib_init();
inline const Lib& culib() { return loader::complete(LIB, culib_init); }
}  // namespace cublas::sys::loaded

namespace cublaslt::sys::loaded {
struct Lib {
  void* library;
};
using LibCell = loader::Cell<Lib>;
extern LibCell LIB;
[[gnu::cold]] void culib_init();
inline const Lib& culib() { return loader::complete(LIB, culib_init); }
}  // namespace cublaslt::sys::loaded

}  // namespace stravel
