// The search and the fill of each vendor table with the dynamic loader replaced through the seam:
// which candidates are opened and in what order, which names are looked up, what is closed, and
// the faults, for one table at a time over the five libraries.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "recording_heap.h"
#include "stravel/cublas/sys.h"
#include "stravel/cublaslt/sys.h"
#include "stravel/curand/sys.h"
#include "stravel/lib.h"
#include "stravel/nvrtc/sys.h"
#include "stravel/rtsigfuel.h"
#include "stravel/runtime/error.h"
#include "stravel/runtime/sys.h"

namespace {

// ---- The replaced loader ------------------------------------------------------------------------

struct World {
  std::string present;    // the one file that opens ("" = none)
  std::string missing;    // a name whose lookup fails with a loader text
  std::vector<std::string> null_names;  // names found at address 0, with no loader text
  int open_delay_ms = 0;
} g_world;

World opens(std::string present, std::string missing = "", std::string null_name = "") {
  World w;
  w.present = std::move(present);
  w.missing = std::move(missing);
  if (!null_name.empty()) w.null_names.push_back(std::move(null_name));
  return w;
}

// Guards the log and the first-lookup sample, since two threads may be inside the stubs at once.
std::mutex g_mu;
std::vector<std::string> g_log;
// A negative value means no lookup has happened yet; the first lookup replaces it with the live
// heap bytes.
std::int64_t g_live_at_first_lookup = -1;
// The pending loader text is kept per thread, like dlerror's, so one thread's failure is not
// reported to another.
thread_local const char* t_error = nullptr;
// Owns the bytes t_error points at after a failed lookup; they stay valid until the next failed
// lookup on the same thread.
thread_local std::string t_error_text;
// Only its address matters: it is the handle the stubs hand out and later compare against.
int g_handle;
std::atomic<int> g_entry_calls{0};

// Every name that resolves gets this one function, so its counter shows whether a binding reached
// a library entry.
extern "C" int entry_stub() {
  ++g_entry_calls;
  return 0;
}

void note(std::string s) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_log.push_back(std::move(s));
}

// A miss leaves a text for seam_error to return; a hit leaves any pending text as it was.
void* seam_open(const char* file, int mode) {
  if (g_world.open_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_world.open_delay_ms));
  note("open " + std::string(file) + " " + std::to_string(mode));
  if (g_world.present == file) return &g_handle;
  t_error = "cannot open shared object file";
  return nullptr;
}

void* seam_sym(void* library, const char* name) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_live_at_first_lookup < 0) g_live_at_first_lookup = nembra_test::heap_live_bytes();
  }
  note(std::string("sym ") + name + (library == &g_handle ? "" : " (wrong handle)"));
  if (g_world.missing == name) {
    t_error_text = "/fake/" + g_world.present + ": undefined symbol: " + name;
    t_error = t_error_text.c_str();
    return nullptr;
  }
  for (const std::string& n : g_world.null_names)
    if (n == name) return nullptr;
  return reinterpret_cast<void*>(&entry_stub);
}

// Hands out the pending text once and clears it, as dlerror does. Calls made only to discard an
// old text are logged too, which is why "error" also stands before each lookup in the expected
// logs.
char* seam_error() {
  note("error");
  const char* e = t_error;
  t_error = nullptr;
  return const_cast<char*>(e);
}

int seam_close(void* library) {
  note(library == &g_handle ? "close" : "close (wrong handle)");
  return 0;
}

// Swapping empties the log, so each expectation sees only the calls made since the last take_log.
std::vector<std::string> take_log() {
  std::lock_guard<std::mutex> lock(g_mu);
  std::vector<std::string> out;
  out.swap(g_log);
  return out;
}

class Seam : public ::testing::Test {
 protected:
  // Neither g_world nor the tables are reset here, and a completed table does not search again.
  // Each test therefore needs a process in which no earlier test has filled the tables it uses.
  void SetUp() override { stravel::loader::set_seam({&seam_open, &seam_sym, &seam_error, &seam_close}); }
};

// ---- The five tables ----------------------------------------------------------------------------

struct Library {
  const char* base;
  const char* file;  // the fault position's file
  // Names and lines are parallel arrays of count entries, both indexed by slot.
  const char* const* names;
  const std::uint32_t* lines;
  std::size_t count;
  // Points at the live table's own state, so a test sees the change as soon as a load completes.
  std::atomic<std::uint32_t>* state;
  void (*use)();  // culib()
};

// Stringizing ns gives the path used in fault positions. The lambda captures nothing, which is
// what lets it convert to the plain function pointer in use.
#define LIBRARY(ns, base)                                                                              \
  Library {                                                                                            \
    base, "stravel/src/" #ns "/sys/mod", stravel::ns::sys::loaded::kSlotNames,                         \
        stravel::ns::sys::loaded::kSlotLines, stravel::ns::sys::loaded::kSlotCount,                    \
        &stravel::ns::sys::loaded::LIB.state, [] { stravel::ns::sys::loaded::culib(); }               \
  }
// The order matters: tests pick entries by index, for example 1 for cublas and 3 for curand.
const Library kLibraries[] = {
    LIBRARY(runtime, "cudart"), LIBRARY(cublas, "cublas"), LIBRARY(cublaslt, "cublasLt"),
    LIBRARY(curand, "curand"),  LIBRARY(nvrtc, "nvrtc"),
};

// Listed in search order. With ".so.1" last of the thirteen, a library present only under that
// name is found after twelve misses.
const char* const kTails[] = {".so",       "64.so",    "64_12.so",   "64_126.so", "64_126_0.so",
                              "64_120_6.so", "64_10.so", "64_120_0.so", "64_9.so",  ".so.12",
                              ".so.11",    ".so.10",   ".so.1"};

// For base "cudart" the list starts libcudart.so, libcudart64.so and ends with libcudart.so.1.
std::vector<std::string> candidates(const std::string& base) {
  std::vector<std::string> out;
  for (const char* t : kTails) out.push_back("lib" + base + t);
  return out;
}

std::string no_library_report(const std::string& base) {
  std::string list;
  // The separator is chosen while the list is still empty or not, so the first name gets only its
  // quote and later ones a comma before it.
  for (const std::string& c : candidates(base)) list += (list.empty() ? "\"" : ", \"") + c + "\"";
  return "\nthread '<unnamed>' panicked at stravel/src/lib:106:5:\nUnable to dynamically load the \"" + base +
         "\" shared library - searched for library names: [" + list +
         "]. Ensure that `LD_LIBRARY_PATH` has the correct path to the installed library. If the shared library "
         "is present on the system under a different name than one of those listed above, please open a ticket on "
         "the stravel issue tracker with the name of the file, so that it can be added to the search.\n";
}

// The log of a search that opens `opened` (or nothing), then of looking up names [0, upto).
std::vector<std::string> search_log(const std::string& base, const std::string& opened) {
  std::vector<std::string> out;
  for (const std::string& c : candidates(base)) {
    // Ends with the mode as seam_open logs it, so a change of open flags fails the comparison too.
    out.push_back("open " + c + " 1");
    // A hit ends the log without an "error" entry, because the text is read only after a miss.
    // With no hit, thirteen candidates give 26 entries.
    if (c == opened) return out;
    out.push_back("error");
  }
  return out;
}

void append_lookups(std::vector<std::string>& log, const Library& lib, std::size_t upto) {
  for (std::size_t i = 0; i < upto; ++i) {
    // The text is read before each lookup to drop a stale one, so that a text found afterwards
    // belongs to that lookup.
    log.push_back("error");
    log.push_back(std::string("sym ") + lib.names[i]);
  }
}

// The line comes from the slot's entry in the table while the column is 18 for every slot.
std::string at(const Library& lib, std::size_t slot) {
  return std::string(lib.file) + ":" + std::to_string(lib.lines[slot]) + ":18";
}

// ---- Tests --------------------------------------------------------------------------------------

TEST_F(Seam, NoCandidateOpensFaultsNamingTheBaseAndEveryCandidateAndSearchesAgain) {
  for (const Library& lib : kLibraries) {
    SCOPED_TRACE(lib.base);
    // The second attempt must repeat the full search: a failed one may not leave the table marked
    // complete or remember the misses.
    for (int attempt = 0; attempt < 2; ++attempt) {
      vendor_test::Outcome o = vendor_test::run_catching(lib.use);
      EXPECT_TRUE(o.faulted);
      EXPECT_EQ(o.report, no_library_report(lib.base));
      EXPECT_EQ(take_log(), search_log(lib.base, ""));
      EXPECT_NE(lib.state->load(), stravel::loader::kComplete);
    }
  }
}

TEST_F(Seam, OnlyTheDotOneFileAfterTwelveSilentMissesThenNoLoaderCallAgain) {
  for (const Library& lib : kLibraries) {
    SCOPED_TRACE(lib.base);
    g_world = opens("lib" + std::string(lib.base) + ".so.1");
    vendor_test::Outcome o = vendor_test::run_catching(lib.use);
    EXPECT_FALSE(o.faulted);
    EXPECT_EQ(o.report, "");
    // Twelve misses of two entries each, then the single open that succeeds: 25 entries before the
    // first lookup.
    std::vector<std::string> want = search_log(lib.base, g_world.present);
    append_lookups(want, lib, lib.count);  // every name, in slot order, nothing closed
    EXPECT_EQ(take_log(), want);
    EXPECT_EQ(lib.state->load(), stravel::loader::kComplete);
    // With the table complete, a further use must not touch the loader, so the log stays empty.
    lib.use();
    EXPECT_EQ(take_log(), std::vector<std::string>{});
  }
}

TEST_F(Seam, AMissingNameFaultsAtItsSlotsLineLooksUpNothingAfterItAndClosesTheFileOnce) {
  // Pairs of library index and slot. Slot 0 covers a failure at the very first lookup, the others
  // failures after part of the table has been looked up.
  const std::pair<std::size_t, std::size_t> missing[] = {{0, 65}, {1, 504}, {2, 0}, {3, 20}, {4, 10}};
  for (auto [which, slot] : missing) {
    const Library& lib = kLibraries[which];
    SCOPED_TRACE(lib.names[slot]);
    g_world = opens("lib" + std::string(lib.base) + ".so", lib.names[slot]);
    // The same log twice shows that the failed load kept neither the handle nor the names already
    // found.
    for (int attempt = 0; attempt < 2; ++attempt) {
      vendor_test::Outcome o = vendor_test::run_catching(lib.use);
      EXPECT_TRUE(o.faulted);
      EXPECT_EQ(o.report, vendor_test::missing_symbol_report(at(lib, slot), "/fake/" + g_world.present +
                                                                            ": undefined symbol: " + lib.names[slot]));
      std::vector<std::string> want = search_log(lib.base, g_world.present);
      // The failing lookup is itself logged, hence slot + 1: for slot 0 that is one "error" and
      // "sym" pair.
      append_lookups(want, lib, slot + 1);
      // This read fetches the failure's text; the close follows it.
      want.push_back("error");
      want.push_back("close");
      EXPECT_EQ(take_log(), want);
      EXPECT_NE(lib.state->load(), stravel::loader::kComplete);
    }
  }
}

// A name at address 0 without a loader text completes the table; its binding faults at its slot's
// line instead of calling through the empty slot (a cuBLAS binding after metering).
TEST_F(Seam, ASlotWithoutAnAddressFaultsAtItsLineWhenItsBindingIsCalled) {
  struct Case {
    const Library& lib;
    const char* name;
    void (*call)();
  };
  // Null arguments do no harm here, since each binding must fault before it passes them on.
  const Case cases[] = {
      {kLibraries[0], "cudaRuntimeGetVersion", [] { stravel::runtime::sys::loaded::cudaRuntimeGetVersion(nullptr); }},
      {kLibraries[1], "cublasGetCudartVersion", [] { stravel::cublas::sys::loaded::cublasGetCudartVersion(); }},
      {kLibraries[2], "cublasLtGetVersion", [] { stravel::cublaslt::sys::loaded::cublasLtGetVersion(); }},
      {kLibraries[3], "curandGetVersion", [] { stravel::curand::sys::loaded::curandGetVersion(nullptr); }},
      {kLibraries[4], "nvrtcVersion", [] { stravel::nvrtc::sys::loaded::nvrtcVersion(nullptr, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_world = opens("lib" + std::string(c.lib.base) + ".so", "", c.name);
    // The scan has no upper bound, so every name in cases must exist in its library's table.
    std::size_t slot = 0;
    while (std::string(c.lib.names[slot]) != c.name) ++slot;
    std::uint64_t fuel = __stravel_fuel_used;
    vendor_test::Outcome o = vendor_test::run_catching(c.call);
    EXPECT_TRUE(o.faulted);
    EXPECT_EQ(c.lib.state->load(), stravel::loader::kComplete);
    EXPECT_EQ(o.report, vendor_test::missing_symbol_report(
                            at(c.lib, slot), std::string(c.name) + ": the library resolves this name to a null address"));
    EXPECT_EQ(g_entry_calls.load(), 0);
    // Only the cuBLAS binding is metered: its 5 units are charged even though the call then
    // faults.
    EXPECT_EQ(__stravel_fuel_used - fuel, c.lib.base == std::string("cublas") ? 5u : 0u);
  }
}

// RuntimeError reaches cudaGetErrorName and cudaGetErrorString through their slots for any 32-bit
// status, not through the typed bindings: an empty slot faults there as well, printing included.
TEST_F(Seam, RuntimeErrorTextsFromSlotsWithoutAnAddressFaultAtTheirLines) {
  using stravel::runtime::result::RuntimeError;
  const Library& lib = kLibraries[0];
  g_world = opens("libcudart.so");
  g_world.null_names = {"cudaGetErrorName", "cudaGetErrorString"};
  struct Case {
    const char* name;
    void (*call)();
  };
  const Case cases[] = {
      {"cudaGetErrorName", [] { (void)RuntimeError{1}.error_name(); }},
      {"cudaGetErrorString", [] { (void)RuntimeError{0x80000000u}.error_string(); }},
      {"cudaGetErrorString", [] { (void)RuntimeError{2}.to_text(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t slot = 0;
    while (std::string(lib.names[slot]) != c.name) ++slot;
    vendor_test::Outcome o = vendor_test::run_catching(c.call);
    EXPECT_TRUE(o.faulted);
    EXPECT_EQ(lib.state->load(), stravel::loader::kComplete);
    EXPECT_EQ(o.report, vendor_test::missing_symbol_report(
                            at(lib, slot), std::string(c.name) + ": the library resolves this name to a null address"));
  }
  EXPECT_EQ(g_entry_calls.load(), 0);
}

TEST_F(Seam, TwoThreadsMakingTheFirstCallThroughASlowOpenOpenTheFileOnce) {
  for (const Library& lib : kLibraries) {
    SCOPED_TRACE(lib.base);
    g_world = opens("lib" + std::string(lib.base) + ".so");
    // Keeps the first thread inside open while the second makes its call.
    g_world.open_delay_ms = 30;
    std::atomic<int> ready{0};
    auto body = [&] {
      // Each thread counts itself in and spins until both have, so the two calls start as close
      // together as possible.
      ++ready;
      while (ready.load() < 2) {
      }
      lib.use();
    };
    std::thread a(body), b(body);
    a.join();
    b.join();
    std::vector<std::string> log = take_log();
    // One open and one lookup of the first name mean the second thread used the first one's
    // result. Counts are compared rather than the whole log.
    EXPECT_EQ(std::count(log.begin(), log.end(), "open lib" + std::string(lib.base) + ".so 1"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), std::string("sym ") + lib.names[0]), 1);
    EXPECT_EQ(lib.state->load(), stravel::loader::kComplete);
  }
}

TEST_F(Seam, ACublasCallWithoutALibraryFaultsWithItsChargeAlreadyMade) {
  namespace l = stravel::cublas::sys::loaded;
  std::uint64_t fuel = __stravel_fuel_used, sig = __stravel_runtime_signature;
  vendor_test::Outcome o = vendor_test::run_catching([] {
    l::cublasSgemm_v2(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, 2, 3, 4, nullptr, nullptr, 2, nullptr, 4, nullptr, nullptr, 2);
  });
  EXPECT_TRUE(o.faulted);
  EXPECT_EQ(o.report, no_library_report("cublas"));
  // The charge for this 2 by 3 by 4 product stays although the call ended in a fault.
  EXPECT_EQ(__stravel_fuel_used - fuel, 120u);
  // XOR with the earlier value leaves just the bits this call changed, which must be the signature
  // of the Sgemm slot.
  EXPECT_EQ(__stravel_runtime_signature ^ sig, l::kSignatures[l::kSgemmSlot]);
}

// The candidate list stays held while the opened file is bound, and is given back to the host's
// heap once the table is in place.
TEST_F(Seam, TheCandidateListIsReleasedAfterTheTableIsBound) {
  for (const Library& lib : kLibraries) {
    SCOPED_TRACE(lib.base);
    g_world = opens("lib" + std::string(lib.base) + ".so");
    // Reset for each library, or the sample from the previous one would be kept.
    g_live_at_first_lookup = -1;
    std::int64_t before = nembra_test::heap_live_bytes();
    lib.use();
    take_log();
    // 13 names and the list holding them.
    EXPECT_GT(g_live_at_first_lookup - before, 13 * 12);
    EXPECT_EQ(nembra_test::heap_live_bytes(), before);
  }
}

}  // namespace
