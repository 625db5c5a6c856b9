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

// The dynamic-loader calls that every search and fill makes. They are the C library's own unless a
// test installs others before the first use of any table (set_seam is not synchronised with a
// running fill).
struct Seam {
  void* (*open)(const char* file, int mode);
  void* (*sym)(void* library, const char* name);
  char* (*error)();
  int (*close)(void* library);
};
void set_seam(const Seam& seam);
const Seam& seam();

// The cold path of a cell: runs `init(ctx)` on exactly one thread at a time until the cell is
// complete. Concurrent users wait; a fault in init marks the cell faulted, wakes the waiters and
// goes on to the caller (the next user runs init again).
void run_once(std::atomic<std::uint32_t>& state, void (*init)(void* ctx), void* ctx);

// One search: builds the candidate list of all `bases` (in order) and opens the first candidate the
// dynamic loader accepts (RTLD_LAZY). When none opens, faults through panic_no_lib_found(bases[0],
// ...). The candidate list lives as long as the search, so an initialiser keeps it until the table
// it binds from library() is stored.
class Search {
 public:
  Search(const std::string_view* bases, std::size_t count);
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  void* library() const { return library_; }

 private:
  support::Vec<support::Text> candidates_;
  void* library_ = nullptr;
};

// The binding rule for one name: clear the loader error, look the name up, and on a null address
// read the loader error again. A text means the name is missing: the missing-symbol fault is raised
// at `loc`. Without a text the result is null (kept as a null slot).
void* bind_symbol(void* library, const char* name, const support::Location& loc);

// The rule over a whole table of `count` pointer-sized slots: slot i is names[i], its fault raised
// at file:lines[i]:column. A missing name closes `library` while the fault unwinds.
void bind_all(void* library, void** slots, const char* const* names, const std::uint32_t* lines,
              std::size_t count, const char* file, std::uint32_t column);

// "Expected symbol in library: " and the printed form of the loader failure carrying `text`.
[[noreturn]] void panic_missing_symbol(const support::Location& loc, std::string_view text);

// A slot left without an address (the loader found the name at address 0 and reported nothing) is
// never called: reaching it raises the missing-symbol fault of that slot instead.
[[noreturn, gnu::cold]] void panic_null_slot(const support::Location& loc, const char* name);

// The printed form of a loader failure record carrying `text` (quoted, escaped).
void append_loader_error(support::Text& out, std::string_view text);

// `text` between double quotes, byte by byte: \t \r \n, a backslash before \\ ' and ", other
// bytes outside 0x20..0x7e as \x and two lower-case hexadecimal digits.
void append_quoted_bytes(support::Text& out, std::string_view text);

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

// The one-time cells of the vendor libraries live with their tables: the driver's in
// stravel/driver/sys.h, the others in stravel/<library>/sys.h.

}  // namespace stravel
