// The assembled library as a host sees it: loaded with dlopen in a fresh child process, with this
// executable's heap entry points. Counters, fuel exhaustion and one call through the barrier.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "call_fixture.h"
#include "child.h"
#include "recording_heap.h"
#include "text_growth.h"

namespace {

using nembra_test::run_child;

struct Library {
  nembra_entry_point_fn entry_point = nullptr;
  nembra_help_fn help = nullptr;
  std::int64_t* fuel = nullptr;
  std::uint64_t* signature = nullptr;
  std::int64_t* curr = nullptr;
  std::int64_t* total = nullptr;
  std::int64_t* peak = nullptr;
};

// Loads the library (in the child); aborts the child when that fails.
Library load() {
  void* h = dlopen(NEMBRA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    _exit(100);
  }
  auto sym = [h](const char* name) {
    void* p = dlsym(h, name);
    if (p == nullptr) _exit(101);
    return p;
  };
  Library l;
  l.entry_point = reinterpret_cast<nembra_entry_point_fn>(sym("entry_point"));
  l.help = reinterpret_cast<nembra_help_fn>(sym("help"));
  l.fuel = static_cast<std::int64_t*>(sym("__fuel_remaining"));
  l.signature = static_cast<std::uint64_t*>(sym("__runtime_signature"));
  l.curr = static_cast<std::int64_t*>(sym("__curr_memory_usage"));
  l.total = static_cast<std::int64_t*>(sym("__total_memory_usage"));
  l.peak = static_cast<std::int64_t*>(sym("__max_memory_usage"));
  return l;
}

TEST(Library, CountersAtLoad) {
  auto r = run_child([] {
    Library l = load();
    if (*l.fuel != 10000) return 1;
    if (*l.signature == 0) return 2;
    if (*l.curr != 0 || *l.total != 0 || *l.peak != 0) return 3;
    return 0;
  });
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(Library, HelpCountsTheOutputBufferOnce) {
  auto r = run_child([] {
    Library l = load();
    *l.fuel = std::int64_t{1} << 50;
    l.help();
    if (*l.curr != 1024 || *l.total != 1024 || *l.peak != 0) return 1;
    std::int64_t fuel = *l.fuel;
    l.help();
    if (*l.curr != 1024 || *l.total != 1024 || *l.peak != 0) return 2;
#if NEMBRA_HAVE_METER
    if (*l.fuel >= fuel) return 3;  // metered
#else
    (void)fuel;
#endif
    return 0;
  });
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, nembra_test::kHelpText + nembra_test::kHelpText);
}

// A failed parse in the library: the counter falls by every block released there that the
// library's metered code did not raise: the text block, what the reader grew, and the texts the
// formatting routines built (the reader's message, the fault message), each with its capacity;
// only the error block (72) is counted.
TEST(Library, BadHyperparametersThroughTheBarrierCountEveryRelease) {
  constexpr std::string_view kUnwrap = "called `Result::unwrap()` on an `Err` value";  // the message's first piece
  const struct {
    const char* text;
    std::uint64_t capacity;
    std::int64_t reader_bytes;  // the partial array, or the reader's own message
    const char* error;
  } cases[] = {
      // [1, 2 grown to 4 values of 32 bytes.
      {"{\"a\": [1, 2 3]}", 40, 4 * 32, "Error(\"expected `,` or `]`\", line: 1, column: 13)"},
      // "invalid type: sequence, expected a map" from its first piece "invalid type: ".
      {"[1]", 3, static_cast<std::int64_t>(nembra_test::grown_text_capacity(14, 38)),
       "Error(\"invalid type: sequence, expected a map\", line: 1, column: 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string message = std::string(kUnwrap) + ": " + c.error;
    const std::int64_t uncounted = static_cast<std::int64_t>(c.capacity) + c.reader_bytes +
                                   static_cast<std::int64_t>(nembra_test::grown_text_capacity(kUnwrap.size(), message.size()));
    auto r = run_child([&] {
      Library l = load();
      *l.fuel = std::int64_t{1} << 50;
      nembra_test::CallFixture f;
      f.set_text(c.text, c.capacity);
      nembra_abi::ErrorReportBlock* e = f.call(l.entry_point);
      if (e == nullptr) return 1;
      if (nembra_test::display_of(e) != "Panic occurred calling solve_challenge") return 2;
      if (!f.references_given_back()) return 3;
#if NEMBRA_HAVE_METER
      if (*l.curr != 72 - uncounted) return 4;
      e->table->release(e);
      if (*l.curr != -uncounted) return 5;
#else
      (void)uncounted;
#endif
      return f.store.partitions.empty() ? 0 : 6;
    });
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, nembra_test::fault_report("nembra-binary/src/entry_point:45:102", message));
  }
}

#if NEMBRA_HAVE_METER

TEST(LibraryFuel, SpentBudgetEndsTheProcessWithTheSignature) {
  std::uint64_t before = 0;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  auto r = run_child([&] {
    Library l = load();
    *l.fuel = 0;
    std::uint64_t s = *l.signature;
    (void)!write(pipe_fds[1], &s, sizeof s);
    l.help();
    return 0;
  });
  ASSERT_EQ(read(pipe_fds[0], &before, sizeof before), static_cast<ssize_t>(sizeof before));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 87);
  std::string tail = "\nRuntime signature: " + std::to_string(before) + "\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

TEST(LibraryFuel, ExactlySpentBudgetLeavesZeroAndTheProcessRunning) {
  // The cost of a first help call in a fresh process.
  std::int64_t cost = 0;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  auto measure = run_child([&] {
    Library l = load();
    *l.fuel = std::int64_t{1} << 50;
    l.help();
    std::int64_t c = (std::int64_t{1} << 50) - *l.fuel;
    (void)!write(pipe_fds[1], &c, sizeof c);
    return 0;
  });
  ASSERT_EQ(read(pipe_fds[0], &cost, sizeof cost), static_cast<ssize_t>(sizeof cost));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  ASSERT_EQ(measure.exit_code, 0);
  ASSERT_GT(cost, 0);

  auto r = run_child([&] {
    Library l = load();
    *l.fuel = cost;
    l.help();
    if (*l.fuel != 0) return 1;
    l.help();  // any further fuel ends the process
    return 2;
  });
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 87);
  EXPECT_EQ(r.out.substr(0, nembra_test::kHelpText.size()), nembra_test::kHelpText);
}

#endif

}  // namespace
