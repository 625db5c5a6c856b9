// Candidate file names, the search that opens the first of them, the binding rule, the loader's
// two faults and the one-time cell shared by every vendor table.
#include "stravel/lib.h"

#include <dlfcn.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "stravel/fault_sites.h"

namespace stravel {

namespace {

// Parts of the candidate tails, fixed when the package is built.
constexpr std::string_view kSuffix = ".so";
// These parts are fixed text and do not follow the machine or the installed version. Changing one
// changes several rows of append_tail at once.
constexpr std::string_view kPointerWidth = "64";
constexpr std::string_view kMajor = "12";
constexpr std::string_view kMinor = "6";

// The row number is also the search priority: the plain name comes first, then the 64-bit and
// versioned forms, then the numbered .so forms. With the parts above, row 3 gives 64_126.so and
// row 7 gives 64_120_0.so.
void append_tail(support::Text& t, int row) {
  switch (row) {
    case 0: t.append(kSuffix); break;                                                        // .so
    case 1: t.append(kPointerWidth).append(kSuffix); break;                                  // 64.so
    case 2: t.append(kPointerWidth).append('_').append(kMajor).append(kSuffix); break;       // 64_12.so
    case 3: t.append(kPointerWidth).append('_').append(kMajor).append(kMinor).append(kSuffix); break;
    case 4:  // 64_126_0.so
      t.append(kPointerWidth).append('_').append(kMajor).append(kMinor).append("_0").append(kSuffix);
      break;
    case 5:  // 64_120_6.so
      t.append(kPointerWidth).append('_').append(kMajor).append("0_").append(kMinor).append(kSuffix);
      break;
    case 6: t.append(kPointerWidth).append("_10").append(kSuffix); break;                    // 64_10.so
    case 7: t.append(kPointerWidth).append('_').append(kMajor).append("0_0").append(kSuffix); break;
    case 8: t.append(kPointerWidth).append("_9").append(kSuffix); break;                     // 64_9.so
    case 9: t.append(kSuffix).append('.').append(kMajor); break;                             // .so.12
    case 10: t.append(kSuffix).append(".11"); break;
    case 11: t.append(kSuffix).append(".10"); break;
    default: t.append(kSuffix).append(".1"); break;
  }
}

}  // namespace

support::Vec<support::Text> get_lib_name_candidates(std::string_view base) {
  support::Vec<support::Text> out;
  out.reserve_exact(kCandidatesPerBase);
  for (int row = 0; row < static_cast<int>(kCandidatesPerBase); ++row) {
    support::Text t;
    t.append("lib").append(base);
    append_tail(t, row);
    out.push(std::move(t));
  }
  return out;
}

[[noreturn]] void panic_no_lib_found(std::string_view base, const support::Vec<support::Text>& candidates) {
  support::Text msg;
  msg.append("Unable to dynamically load the \"").append(base).append("\" shared library - searched for library names: [");
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) msg.append(", ");
    msg.append('"').append(candidates[i].view()).append('"');
  }
  msg.append("]. Ensure that `LD_LIBRARY_PATH` has the correct path to the installed library. If the shared "
             "library is present on the system under a different name than one of those listed above, please "
             "open a ticket on the stravel issue tracker with the name of the file, so that it can be added to "
             "the search.");
  support::panic(sites::kLibraryLoad, std::move(msg));
}

namespace loader {

namespace {

// Every loader call in this file goes through these four pointers, so replacing them redirects
// opening, lookup, error text and closing together.
constinit Seam g_seam{&::dlopen, &::dlsym, &::dlerror, &::dlclose};

// The wait gets a null timeout, so it ends only on a wake, a signal or a word that no longer holds
// val. The PRIVATE operations used here limit it to threads of this process.
long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t val) {
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, val, nullptr, nullptr, 0);
}

// Publishes the end of an attempt: complete when finished normally, faulted when unwinding.
struct Publish {
  std::atomic<std::uint32_t>& state;
  bool complete = false;
  // Runs on both ways out of an attempt. The release order makes what init wrote visible to a
  // thread that later loads the complete state with acquire.
  ~Publish() {
    // The exchange also clears the waiters bit and returns it, so the wake call is made only if
    // some thread announced that it would sleep.
    std::uint32_t old = state.exchange(complete ? kComplete : kFaulted, std::memory_order_release);
    // All sleepers are woken: after success each of them returns, and after a fault they compete
    // to run the next attempt.
    if (old & kWaiters) futex(state, FUTEX_WAKE_PRIVATE, INT_MAX);
  }
};

}  // namespace

// A plain assignment without locking, so it must not run while another thread is loading. Handles
// opened before the change are closed through the new pointers.
void set_seam(const Seam& seam) { g_seam = seam; }
const Seam& seam() { return g_seam; }

// Runs init once to completion, however many threads arrive. A faulted attempt does not count: the
// next caller, or a woken waiter, runs init again. init must not call run_once on the same state,
// because it would wait for itself.
void run_once(std::atomic<std::uint32_t>& state, void (*init)(void* ctx), void* ctx) {
  for (;;) {
    std::uint32_t s = state.load(std::memory_order_acquire);
    switch (s & ~kWaiters) {
      case kIncomplete:
      case kFaulted: {
        // The waiters bit is carried over, otherwise threads already asleep on this word would be
        // missed by the final wake.
        std::uint32_t running = kRunning | (s & kWaiters);
        // The weak exchange may fail even without a rival. The break leaves only the switch, so
        // the loop reloads the state and decides again.
        if (!state.compare_exchange_weak(s, running, std::memory_order_acquire, std::memory_order_acquire)) break;
        // Declared before init is called, so its destructor also publishes the fault when init
        // unwinds.
        Publish publish{state};
        init(ctx);
        publish.complete = true;
        return;
      }
      case kRunning:
        // The bit must be set before sleeping, because the running thread skips the wake when it
        // finds the bit clear.
        if (!(s & kWaiters)) {
          if (!state.compare_exchange_weak(s, kRunning | kWaiters, std::memory_order_acquire,
                                           std::memory_order_acquire))
            break;
          // futex compares the word with s, so s has to match what was just stored or the wait
          // would return at once.
          s = kRunning | kWaiters;
        }
        // Returns at once when the word no longer holds s; EINTR simply loops.
        futex(state, FUTEX_WAIT_PRIVATE, s);
        break;
      default:
        return;  // complete
    }
  }
}

Search::Search(const std::string_view* bases, std::size_t count) {
  candidates_.reserve_exact(count * kCandidatesPerBase);
  for (std::size_t b = 0; b < count; ++b) {
    support::Vec<support::Text> one = get_lib_name_candidates(bases[b]);
    for (support::Text& t : one) candidates_.push(std::move(t));
  }
  for (const support::Text& candidate : candidates_) {
    std::string_view name = candidate.view();
    if (name.find('\0') != std::string_view::npos) continue;  // cannot be passed on
    support::Text cname(name);
    cname.append('\0');
    void* handle = g_seam.open(cname.data(), RTLD_LAZY);
    if (handle != nullptr) {
      library_ = handle;
      return;
    }
    if (const char* err = g_seam.error()) {
      support::Text discarded(err);  // fetched (which clears it) and not reported
    }
  }
  panic_no_lib_found(bases[0], candidates_);
}

// Escapes byte by byte, so a character of several UTF-8 bytes becomes several escapes: the bytes
// c3 a9 print as \xc3\xa9. The loop variable is unsigned, which keeps the kHex index from going
// negative.
void append_quoted_bytes(support::Text& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append('"');
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case '\'': out.append("\\'"); break;
      case '"': out.append("\\\""); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      case '\n': out.append("\\n"); break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out.append(static_cast<char>(c));
        } else {
          out.append("\\x").append(kHex[c >> 4]).append(kHex[c & 15]);
        }
    }
  }
  out.append('"');
}

void append_loader_error(support::Text& out, std::string_view text) {
  out.append("DlSym { desc: ");
  append_quoted_bytes(out, text);
  out.append(" }");
}

[[noreturn]] void panic_missing_symbol(const support::Location& loc, std::string_view text) {
  support::Text msg;
  msg.append("Expected symbol in library: ");
  append_loader_error(msg, text);
  support::panic(loc, std::move(msg));
}

// Builds its own text because the loader reports no error for a name that resolves to null, then
// shares the format of a missing symbol.
void panic_null_slot(const support::Location& loc, const char* name) {
  support::Text text;
  text.append(name).append(": the library resolves this name to a null address");
  panic_missing_symbol(loc, text.view());
}

// Returns the address, or null when the library defines the name with a null address. A name that
// is not found ends in a panic at loc.
void* bind_symbol(void* library, const char* name, const support::Location& loc) {
  // Clears an older error, which would otherwise be taken for the result of the lookup below.
  g_seam.error();
  void* address = g_seam.sym(library, name);
  if (address != nullptr) return address;
  const char* err = g_seam.error();
  // No error text means the lookup itself succeeded, so the null is passed on and can be reported
  // when the slot is called.
  if (err == nullptr) return nullptr;
  // The text belongs to the loader and may be overwritten by its next call, so it is copied before
  // the message is built.
  support::Text copy(err);
  panic_missing_symbol(loc, copy.view());
}

// names, lines and slots run in parallel and must each hold count entries. If a name is missing
// the guard closes the library during unwinding, so slots filled before that must not be used.
void bind_all(void* library, void** slots, const char* const* names, const std::uint32_t* lines,
              std::size_t count, const char* file, std::uint32_t column) {
  CloseOnUnwind guard(library);
  for (std::size_t i = 0; i < count; ++i) slots[i] = bind_symbol(library, names[i], support::Location{file, lines[i], column});
  guard.release();
}

CloseOnUnwind::~CloseOnUnwind() {
  if (library_ != nullptr) g_seam.close(library_);
}

}  // namespace loader

}  // namespace stravel
