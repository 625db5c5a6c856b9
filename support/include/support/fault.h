// Faults: the one failure kind that unwinds. raising a fault writes one report to standard error
// (before anything is released), then throws support::Fault, which only the barrier in entry_point
// catches. The thrown object is one pointer wide: the payload lives on the host heap.
#pragma once
#include <cstdint>
#include <string_view>

#include "support/text.h"

namespace support {

struct Location {
  const char* file;  // e.g. "nembra-binary/src/entry_point"
  std::uint32_t line;
  std::uint32_t col;
};

struct FaultPayload {
  char* text;  // the fault message, owned (host heap, alignment 1)
  std::size_t len;
  std::size_t cap;
};

// The exception type of a fault. Not derived from std::exception on purpose: nothing but the
// barrier may catch it.
struct Fault {
  FaultPayload* payload;
};

// Reports the fault at loc with the message and unwinds. When the calling thread is already
// unwinding a fault (a release faulting during cleanup) or is writing a report, the process aborts
// with the fixed messages instead.
[[noreturn]] void panic(const Location& loc, std::string_view message);
[[noreturn]] void panic(const Location& loc, Text&& message);

// Barrier side, in two steps: take_fault marks the thread as no longer faulting (the thread's and
// the process-wide fault counts drop by one) and hands over the payload; release_fault_payload then
// releases its text and its block. fault_caught does both.
FaultPayload* take_fault(Fault& f);
void release_fault_payload(FaultPayload* p);
void fault_caught(Fault& f);

// Number of faults being unwound in the whole process.
std::uint64_t process_fault_count();

// Number of faults the calling thread is currently unwinding.
std::uint32_t thread_fault_count();

// A fault reached a frame that cannot unwind (help): second report, fixed line, abort.
[[noreturn]] void abort_cannot_unwind();

// An exception of another runtime reached the barrier: fatal-runtime-error line, abort.
[[noreturn]] void abort_foreign_exception();

// Writes bytes to standard error unbuffered, ignoring every failure.
void write_stderr(std::string_view s);

}  // namespace support
