// Fault reports and the abort paths of the fault machinery (each in a child process).
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "support/fault.h"
#include "support/metering.h"
#include "support/text.h"

namespace {

using nembra_test::run_child;

// The comma expression runs the assignment during static initialization. Children forked by the
// tests inherit the budget.
const bool kBudget = (__fuel_remaining = std::int64_t{1} << 62, true);

// Fixed numbers rather than real positions, so edits to the tests do not change the expected
// reports.
constexpr support::Location kSite{"tests/support/fault_test", 12, 34};

std::string report(const char* file, int line, int col, const std::string& msg) {
  return "\nthread '<unnamed>' panicked at " + std::string(file) + ":" + std::to_string(line) + ":" +
         std::to_string(col) + ":\n" + msg + "\n";
}

// Raises a fault and catches it as the barrier does; 0 when everything was as expected. The
// process-wide count is only exact while no other thread faults.
int raise_and_catch(std::string_view msg, bool alone = true) {
  try {
    support::panic(kSite, msg);
  } catch (support::Fault& f) {
    // While the fault is being handled both counters stand at 1; the process-wide one is skipped
    // when other threads may be faulting too.
    bool counts = support::thread_fault_count() == 1 && (!alone || support::process_fault_count() == 1);
    // Taking the fault hands its payload to the caller, who must release it, and only after the
    // text has been compared.
    support::FaultPayload* p = support::take_fault(f);
    bool same = std::string_view(p->text, p->len) == msg;
    support::release_fault_payload(p);
    // Back at zero, so the next fault on this thread starts from the same state as the first.
    counts = counts && support::thread_fault_count() == 0 && (!alone || support::process_fault_count() == 0);
    // The codes tell the failures apart in the child's exit status: 10 for counters, 12 for the
    // text, 13 below when nothing was thrown.
    return !counts ? 10 : (same ? 0 : 12);
  }
  return 13;
}

TEST(FaultReport, OneReportPerFaultAndAFaultAfterACaughtOneIsHandledAlike) {
  auto r = run_child([] {
    int a = raise_and_catch("first");
    int b = raise_and_catch("second");
    // A failed expectation inside the child would not reach the parent's test, so the first
    // nonzero code becomes the exit code.
    return a != 0 ? a : b;
  });
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, report("tests/support/fault_test", 12, 34, "first") +
                       report("tests/support/fault_test", 12, 34, "second"));
  EXPECT_EQ(r.out, "");
}

TEST(FaultReport, LongMessageIsWrittenCompletely) {
  // Beyond the 512-byte buffer the report goes out piece by piece, still whole and in order.
  std::string msg(3000, 'm');
  // Different first and last characters reveal a lost or misplaced end piece.
  msg[0] = 'A';
  msg.back() = 'Z';
  auto r = run_child([&] { return raise_and_catch(msg); });
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, report("tests/support/fault_test", 12, 34, msg));
}

TEST(FaultReport, TextMessageIsMovedIntoThePayload) {
  auto r = run_child([] {
    support::Text t;
    t.append("value ").append_u64(42);
    try {
      support::panic(kSite, std::move(t));
    } catch (support::Fault& f) {
      support::FaultPayload* p = support::take_fault(f);
      bool ok = std::string_view(p->text, p->len) == "value 42";
      support::release_fault_payload(p);
      return ok ? 0 : 1;
    }
    return 2;
  });
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, report("tests/support/fault_test", 12, 34, "value 42"));
}

TEST(FaultReport, ReportsOfDifferentThreadsDoNotInterleave) {
  constexpr int kThreads = 8, kFaults = 40;
  auto r = run_child([] {
    std::vector<std::thread> threads;
    int failures = 0;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it; failures is shared, hence the
      // atomic add.
      threads.emplace_back([t, &failures] {
        // Each thread has its own letter, thread 3 writing only 'd', so mixed output shows up as a
        // wrong character in a body.
        std::string msg(1000, static_cast<char>('a' + t));
        for (int i = 0; i < kFaults; ++i)
          if (raise_and_catch(msg, false) != 0) __atomic_add_fetch(&failures, 1, __ATOMIC_RELAXED);
      });
    }
    for (auto& th : threads) th.join();
    return failures;
  });
  ASSERT_TRUE(r.exited()) << r.signal << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
  EXPECT_EQ(r.exit_code, 0);
  // Every report is whole: split on the report head and check each body.
  const std::string head = "\nthread '<unnamed>' panicked at tests/support/fault_test:12:34:\n";
  std::size_t pos = 0;
  int reports = 0;
  while (pos < r.err.size()) {
    // Must stop on a mismatch, because every later position is computed from this one.
    ASSERT_EQ(r.err.compare(pos, head.size(), head), 0) << "at " << pos;
    pos += head.size();
    // The first character says which thread wrote the report; the rest of the body must repeat it.
    char c = r.err[pos];
    ASSERT_EQ(r.err.compare(pos, 1001, std::string(1000, c) + "\n"), 0) << "at " << pos;
    // 1000 letters and the closing line end.
    pos += 1001;
    ++reports;
  }
  // 8 threads with 40 faults each make 320 reports, so none was lost.
  EXPECT_EQ(reports, kThreads * kFaults);
}

struct FaultingRelease {
  // Destructors are noexcept by default; noexcept(false) lets a fault leave this one.
  ~FaultingRelease() noexcept(false) { support::panic(support::Location{"tests/support/release", 7, 9}, "release failed"); }
};

TEST(FaultAbort, FaultInAReleaseDuringUnwindingAborts) {
  auto r = run_child([] {
    try {
      // Built before the fault, so its destructor runs while that fault unwinds.
      FaultingRelease guard;
      support::panic(kSite, "first");
    } catch (support::Fault&) {
      return 1;  // never reached
    }
    return 2;
  });
  EXPECT_EQ(r.signal, SIGABRT);
  // The order is part of the check: both faults are reported, then the one about the cleanup, then
  // the abort line.
  EXPECT_EQ(r.err, report("tests/support/fault_test", 12, 34, "first") +
                       report("tests/support/release", 7, 9, "release failed") +
                       report("support/src/fault", 211, 5, "panic in a destructor during cleanup") +
                       "thread caused non-unwinding panic. aborting.\n");
}

TEST(FaultAbort, CannotUnwindAndForeignExceptionLines) {
  auto a = run_child([] {
    support::abort_cannot_unwind();
    // Were the abort call to return, the child would exit normally and the signal check would
    // fail.
    return 0;
  });
  EXPECT_EQ(a.signal, SIGABRT);
  EXPECT_EQ(a.err, report("support/src/fault", 218, 5, "panic in a function that cannot unwind") +
                       "thread caused non-unwinding panic. aborting.\n");
  auto b = run_child([] {
    support::abort_foreign_exception();
    return 0;
  });
  EXPECT_EQ(b.signal, SIGABRT);
  // Unlike the case above, this line comes without a report head.
  EXPECT_EQ(b.err, "fatal runtime error: the library cannot catch foreign exceptions\n");
}

}  // namespace
