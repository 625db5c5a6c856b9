// The standard-output line writer: buffering, the lazily made 1024-byte buffer (counted once),
// closed descriptors and refused writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "child.h"
#include "support/fault.h"
#include "support/metering.h"
#include "support/print.h"

namespace {

using nembra_test::run_child;
using nembra_test::StdoutMode;

const bool kBudget = (__fuel_remaining = std::int64_t{1} << 62, true);

// Writes straight to the descriptor, past the line buffer, so each mark shows what had already
// gone out at that moment.
void raw(const char* s) { (void)!::write(1, s, std::char_traits<char>::length(s)); }

TEST(Print, CompletedLinesGoOutAndAPartialLineWaits) {
  auto r = run_child([] {
    support::print("a\nb");  // "a\n" goes out, "b" waits
    raw("|");
    support::print("c");  // still no line end: waits with "b"
    raw("|");
    // The first line end releases the waiting "bc" together with "d", giving "bcd" and then "e" as
    // whole lines.
    support::print("d\ne\n");
    raw("|");
    support::print("tail");
    // Without the flush "tail" would still be waiting, as it has no line end.
    support::flush_stdout();
    return 0;
  });
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.out, "a\n||bcd\ne\n|tail");
}

TEST(Print, LongTextsPassWhole) {
  std::string big(3000, 'x');
  big += "\n";
  auto r = run_child([&] {
    support::print("head ");
    support::print(big);
    support::print(std::string(1500, 'y'));  // longer than the buffer, no line end
    raw("|");
    support::flush_stdout();
    return 0;
  });
  ASSERT_TRUE(r.exited());
  // The 1500 characters stand before the mark although no flush came between: a text beyond the
  // 1024-byte buffer does not wait.
  EXPECT_EQ(r.out, "head " + big + std::string(1500, 'y') + "|");
}

TEST(Print, BufferIsMadeOnceAndCounted) {
  auto r = run_child([] {
    // Read inside the child, whose copies of the counters are the ones print changes.
    std::int64_t curr = __curr_memory_usage, total = __total_memory_usage, peak = __max_memory_usage;
    support::print("one\n");
    if (__curr_memory_usage != curr + 1024 || __total_memory_usage != total + 1024) return 1;
    // Making the buffer must leave the recorded peak as it was.
    if (__max_memory_usage != peak) return 2;
    support::print("two\n");
    // Still 1024 above the start: the second line reuses the buffer.
    if (__curr_memory_usage != curr + 1024 || __total_memory_usage != total + 1024) return 3;
    return 0;
  });
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "one\ntwo\n");
}

TEST(Print, ClosedStdoutIsSuccess) {
  auto r = run_child(
      [] {
        support::print("lost\n");
        support::print("partial");
        support::flush_stdout();
        return 0;
      },
      StdoutMode::Closed);
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 0);
  // A closed descriptor is not a fault, so no report may appear.
  EXPECT_EQ(r.err, "");
}

TEST(Print, RefusedWriteIsAFault) {
  auto r = run_child(
      [] {
        try {
          support::print("line\n");
        } catch (support::Fault& f) {
          support::fault_caught(f);
          // Shows that the handler was reached; an unrefused write would give 0.
          return 7;
        }
        return 0;
      },
      StdoutMode::DevFull);
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 7);
  // Writes to /dev/full fail with ENOSPC, whose system text ends the message.
  EXPECT_EQ(r.err,
            "\nthread '<unnamed>' panicked at support/src/print:64:9:\n"
            "failed printing to stdout: No space left on device\n");
}

TEST(Print, OrderlyExitWritesThePartialLine) {
  auto r = run_child([] {
    support::print("no line end");
    // Must write the waiting text itself and not return: run_child flushes only C's stdout, and
    // the next line would give exit code 0.
    support::orderly_exit(5);
    return 0;
  });
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_EQ(r.out, "no line end");
}

}  // namespace
