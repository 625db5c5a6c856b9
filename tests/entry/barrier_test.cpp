// entry_point and help linked in directly (metered copies), each call in a child process: the
// fault barrier, the ErrorReport block and its routines, the hand-over of the references, the text
// block and the least solver's first hand-over.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "call_fixture.h"
#include "nembra_entry/error_report.h"
#include "nembra_entry/json.h"
#include "child.h"
#include "recording_heap.h"
#include "support/metering.h"
#include "text_growth.h"

extern "C" {
nembra_abi::ErrorReportBlock* entry_point(const nembra_abi::ChallengeRaw*, const void*,
                                          const nembra_abi::SaveSolutionTable*, const nembra_abi::HyperparametersRaw*,
                                          nembra_abi::ModuleBlock*, nembra_abi::StreamBlock*, const void*);
void help();
}

namespace {

using nembra_abi::ErrorReportBlock;
using nembra_test::CallFixture;
using nembra_test::HeapEvent;
using nembra_test::run_child;

const bool kBudget = (__fuel_remaining = std::int64_t{1} << 62, true);

constexpr const char* kPanic = "Panic occurred calling solve_challenge";
constexpr const char* kParseAt = "nembra-binary/src/entry_point:45:102";

bool thread_counters_clear() { return __thread_local_fuel_used == 0 && __thread_local_runtime_signature == 0; }

bool released(const std::vector<HeapEvent>& log, const void* p, std::size_t size, std::size_t align) {
  for (const HeapEvent& e : log)
    if (e.op == HeapEvent::Release && e.ptr == p && e.size == size && e.align == align) return true;
  return false;
}

// The host refuses the first hand-over, so the solver stops before it needs a device.
TEST(EntryPoint, NoHyperparametersRunsTheSolverAndGivesBothReferencesBack) {
  auto r = run_child([] {
    CallFixture f(5, 2);
    ErrorReportBlock* refusal = nembra_entry::make_panic_report();
    f.store.answer = refusal;
    ErrorReportBlock* e = f.call(entry_point);
    if (e != refusal) return 1;
    if (!f.references_given_back()) return 2;
    if (!thread_counters_clear()) return 3;
    if (f.store.partitions.size() != 1) return 4;
    if (f.store.partitions[0] != std::vector<std::uint32_t>{0, 1, 0, 1, 0}) return 5;
    if (f.store.capacities[0] != 5) return 6;
    e->table->release(e);
    return 0;
  });
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, ">>> solve_challenge START\n");
  EXPECT_EQ(r.err, "");
}

TEST(EntryPoint, EmptyInstanceHandsOverAnEmptySolution) {
  auto r = run_child([] {
    CallFixture f(0, 0);  // num_parts is not read without nodes
    f.set_text("{}");
    ErrorReportBlock* refusal = nembra_entry::make_panic_report();
    f.store.answer = refusal;
    ErrorReportBlock* e = f.call(entry_point);
    if (e != refusal) return 1;
    e->table->release(e);
    if (f.store.partitions.size() != 1 || !f.store.partitions[0].empty()) return 2;
    return f.references_given_back() ? 0 : 3;
  });
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 0);
}

TEST(EntryPoint, ParseFailureIsOneReportAndThePanicError) {
  auto r = run_child([] {
    CallFixture f;
    f.set_text("{\"a\":1,}", 32);  // capacity beyond the length
    const void* text = f.hyperparameters.text;
    std::int64_t curr = __curr_memory_usage;
    nembra_test::start_recording();
    ErrorReportBlock* e = f.call(entry_point);
    auto log = nembra_test::stop_recording();
    if (e == nullptr) return 1;
    if (!released(log, text, 32, 1)) return 2;  // with its capacity
    if (!f.references_given_back()) return 3;
    if (!f.store.partitions.empty()) return 4;  // the solver never ran
    if (!thread_counters_clear()) return 5;
#if NEMBRA_HAVE_METER
    // The text block and the fault message, which the formatting routines built, lower the count
    // without a raise; the error block is counted.
    const std::string message =
        "called `Result::unwrap()` on an `Err` value: Error(\"trailing comma\", line: 1, column: 8)";
    const auto message_block = static_cast<std::int64_t>(nembra_test::grown_text_capacity(43, message.size()));
    if (__curr_memory_usage != curr - 32 - message_block + 72) return 6;
#else
    (void)curr;
#endif
    if (nembra_test::display_of(e) != kPanic) return 7;
    nembra_test::start_recording();
    e->table->release(e);
    log = nembra_test::stop_recording();
    if (log.size() != 1 || !released(log, e, 72, 8)) return 8;
    return 0;
  });
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, nembra_test::fault_report(
                       kParseAt, "called `Result::unwrap()` on an `Err` value: Error(\"trailing comma\", line: 1, column: 8)"));
}

// A failed parse gives back what the reader holds, its error record and then its scratch buffer,
// before the text block.
TEST(EntryPoint, FailedParseReleasesErrorRecordThenScratchThenText) {
  auto r = run_child([] {
    CallFixture f;
    f.set_text("\"a\\nb\"", 40);  // a string with an escape: not a map
    const void* text = f.hyperparameters.text;
    nembra_test::start_recording();
    ErrorReportBlock* e = f.call(entry_point);
    auto log = nembra_test::stop_recording();
    if (e == nullptr) return 1;
    std::size_t at = log.size();
    for (std::size_t i = 0; i < log.size(); ++i)
      if (log[i].op == HeapEvent::Release && log[i].ptr == text && log[i].size == 40) at = i;
    if (at == log.size() || at < 2) return 2;
    // The scratch buffer is the parse's first block.
    if (log[0].op != HeapEvent::Alloc || log[0].align != 1) return 3;
    if (log[at - 1].op != HeapEvent::Release || log[at - 1].ptr != log[0].ptr) return 4;
    if (log[at - 2].op != HeapEvent::Release || log[at - 2].ptr == log[0].ptr) return 5;
    e->table->release(e);
    return f.references_given_back() ? 0 : 6;
  });
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, nembra_test::fault_report(
                       kParseAt, "called `Result::unwrap()` on an `Err` value: Error(\"invalid type: string "
                                 "\\\"a\\\\nb\\\", expected a map\", line: 1, column: 6)"));
}

TEST(EntryPoint, EmptyTextOfCapacityZeroIsNotReleased) {
  auto r = run_child([] {
    CallFixture f;
    f.set_text("", 0);
    nembra_test::start_recording();
    ErrorReportBlock* e = f.call(entry_point);
    auto log = nembra_test::stop_recording();
    if (e == nullptr) return 1;
    // Only the payload's blocks and the error block: no release of size 0.
    for (const HeapEvent& ev : log)
      if (ev.op == HeapEvent::Release && ev.size == 0) return 2;
    e->table->release(e);
    return f.references_given_back() ? 0 : 3;
  });
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, nembra_test::fault_report(
                       kParseAt, "called `Result::unwrap()` on an `Err` value: Error(\"EOF while parsing a value\", line: 1, column: 0)"));
}

TEST(EntryPoint, SaveSolutionErrorComesBackUnchangedAndEverythingIsReleased) {
  auto r = run_child([] {
    CallFixture f(4, 3);
    // A string with an escape uses the reader's scratch buffer, a nested array grows a vector.
    f.set_text("{\"refinement\": \"x\\ny\", \"b\": [1, [2, 3], {\"c\": null}]}", 64);
    alignas(8) static unsigned char host_error[72];
    f.store.answer = reinterpret_cast<ErrorReportBlock*>(host_error);
    std::int64_t live = nembra_test::heap_live_bytes();
    std::int64_t curr = __curr_memory_usage;
    ErrorReportBlock* e = f.call(entry_point);
    if (e != f.store.answer) return 1;
#if NEMBRA_HAVE_METER
    // Counted: the stdout buffer kept, the map made and released; uncounted blocks released: the
    // text (64), the reader's scratch buffer (8) and the two arrays the reader grew (4 values each).
    constexpr std::int64_t kArrays = 2 * 4 * sizeof(nembra_entry::json::Value);
    if (__curr_memory_usage != curr + 1024 - 64 - 8 - kArrays) return 6;
#else
    (void)curr;
#endif
    if (!f.references_given_back()) return 2;
    // Everything the call made is gone, and so is the text block (64 bytes).
    if (nembra_test::heap_live_bytes() != live - 64 + 1024) return 3;  // + the kept stdout buffer
    if (f.store.partitions.size() != 1 || f.store.partitions[0] != std::vector<std::uint32_t>{0, 1, 2, 0}) return 4;
    return thread_counters_clear() ? 0 : 5;
  });
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, ">>> solve_challenge START\n");
  EXPECT_EQ(r.err, "");
}

TEST(EntryPoint, SolverFaultReachesTheBarrier) {
  auto r = run_child([] {
    CallFixture f(3, 0);
    f.set_text("{\"refinement\": 100}");
    std::int64_t live = nembra_test::heap_live_bytes();
    ErrorReportBlock* e = f.call(entry_point);
    if (e == nullptr || nembra_test::display_of(e) != kPanic) return 1;
    if (!f.references_given_back()) return 2;
    if (!f.store.partitions.empty()) return 3;
    e->table->release(e);
    // Map, partition vector, payload and error block are all gone; the stdout buffer stays.
    if (nembra_test::heap_live_bytes() != live - 19 + 1024) return 4;
    return thread_counters_clear() ? 0 : 5;
  });
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, ">>> solve_challenge START\n");
  EXPECT_EQ(r.err, nembra_test::fault_report("nembra-algorithms/src/hypergraph/corvale_opt_v2/mod:120:24",
                                             "attempt to calculate the remainder with a divisor of zero"));
}

TEST(EntryPoint, ForeignExceptionAtTheBarrierAborts) {
  auto r = run_child([] {
    CallFixture f;
    f.store.throw_foreign = true;
    f.call(entry_point);
    return 0;
  });
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_EQ(r.err, "fatal runtime error: the library cannot catch foreign exceptions\n");
}

TEST(ErrorReport, RoutinesOfThePanicError) {
  auto r = run_child([] {
    CallFixture f;
    f.set_text("[1]");
    ErrorReportBlock* e = f.call(entry_point);
    if (e == nullptr) return 1;
    auto* block = reinterpret_cast<unsigned char*>(e);
    // view: the inner error at byte 56, a 16-byte value whose debug form is quoted.
    nembra_abi::ErrorRef inner = e->table->view(e);
    if (inner.object != block + 56) return 2;
    if (inner.table->size != 16 || inner.table->align != 8 || inner.table->release != nullptr) return 3;
    struct Sink {
      nembra_abi::TextSink base;
      std::string text;
    } sink{{[](nembra_abi::TextSink* self, const char* p, std::size_t n) {
             reinterpret_cast<Sink*>(self)->text.append(p, n);
             return 0;
           }},
           {}};
    inner.table->debug(inner.object, &sink.base);
    if (sink.text != std::string("\"") + kPanic + "\"") return 4;
    sink.text.clear();
    inner.table->display_only->display(inner.object, &sink.base);
    if (sink.text != kPanic) return 5;
    if (inner.table->source(inner.object).table != nullptr || inner.table->cause(inner.object).table != nullptr) return 6;
    nembra_abi::StrRef d = inner.table->description(inner.object);
    if (std::string(d.ptr, d.len) != "description() is deprecated; use Display") return 7;
    // type query: the inner type's identity finds the inner error, any other finds nothing.
    nembra_abi::TypeId128 id = inner.table->type_id(inner.object);
    if (e->table->type_query(e, id.lo, id.hi) != block + 56) return 8;
    if (e->table->type_query(e, id.lo ^ 1, id.hi) != nullptr) return 9;
    // box: the whole object, 72 bytes at alignment 8, printing the message.
    nembra_abi::ErrorRef whole = e->table->box(e);
    if (whole.object != e || whole.table->size != 72 || whole.table->align != 8) return 10;
    sink.text.clear();
    whole.table->debug(whole.object, &sink.base);
    if (sink.text != kPanic) return 11;
    nembra_test::start_recording();
    whole.table->release(whole.object);  // the parts (none owned), then the owner frees the block
    auto log = nembra_test::stop_recording();
    if (!log.empty()) return 12;
    // release rest frees the block alone.
    CallFixture f2;
    f2.set_text("[1]");
    ErrorReportBlock* e2 = f2.call(entry_point);
    nembra_test::start_recording();
    e2->table->release_rest(e2, id.lo, id.hi);
    log = nembra_test::stop_recording();
    if (log.size() != 1 || !released(log, e2, 72, 8)) return 13;
    return 0;
  });
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Help, PrintsTheTextTwiceAndTheSecondCallAllocatesNothing) {
  auto r = run_child([] {
    nembra_test::start_recording();
    help();
    auto first = nembra_test::stop_recording();
    nembra_test::start_recording();
    help();
    auto second = nembra_test::stop_recording();
    if (first.size() != 1 || first[0].op != HeapEvent::Alloc || first[0].size != 1024) return 1;
    if (!second.empty()) return 2;
    return thread_counters_clear() ? 0 : 3;
  });
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, nembra_test::kHelpText + nembra_test::kHelpText);
}

TEST(Help, RefusedOutputCannotLeaveHelp) {
  auto r = run_child([] {
    help();
    return 0;
  }, nembra_test::StdoutMode::DevFull);
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_EQ(r.err, nembra_test::fault_report("support/src/print:64:9", "failed printing to stdout: No space left on device") +
                       nembra_test::fault_report("support/src/fault:218:5", "panic in a function that cannot unwind") +
                       "thread caused non-unwinding panic. aborting.\n");
}

TEST(Help, ClosedOutputIsNotAFailure) {
  auto r = run_child([] {
    help();
    return 0;
  }, nembra_test::StdoutMode::Closed);
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
