// Byte layouts and calling forms of the two exports, entry_point and help, and of the records that
// cross them: the hyperparameter record, the save_solution callable, the Solution the library lends
// to it, and the ErrorReport block with its routine and interface tables.
//
// Every routine reached through these tables uses the C calling convention. A 128-bit type identity
// is passed as two 64-bit words (low, high). A two-word result (an interface reference) is returned
// as a 16-byte struct of two pointers.
//
// Printing an error. The debug-print and display-print slots of an interface table take the object
// address and a TextSink; they write the text through sink->write (any number of calls, each a
// piece of the text) and return 0, or stop and return 1 as soon as a write returns non-zero. A host
// prints the message of a returned error like this:
//
//   nembra_abi::ErrorRef e = report->table->view(report);
//   e.table->display(e.object, &sink);   // "Panic occurred calling solve_challenge" for the barrier
//   report->table->release(report);      // frees the block (72 bytes, alignment 8, for the barrier)
#pragma once
#include <cstddef>
#include <cstdint>

#include "nembra_abi/device.h"

namespace nembra_abi {

// ---- hyperparameters --------------------------------------------------------------------------

// The host's record; the text block it names passes to the library, which releases it with
// (text, capacity, 1) unless capacity is 0.
struct HyperparametersRaw {
  std::uint64_t capacity;  // kHyperparametersAbsent: no hyperparameters (other words ignored)
  const char* text;
  std::uint64_t len;
};
static_assert(sizeof(HyperparametersRaw) == 24);
inline constexpr std::uint64_t kHyperparametersAbsent = 0x8000000000000000ull;

// ---- solutions --------------------------------------------------------------------------------

struct SolutionRaw {
  std::uint64_t capacity;  // entries
  std::uint32_t* partition;
  std::uint64_t len;  // entries
};
static_assert(sizeof(SolutionRaw) == 24);

struct ErrorReportBlock;

// The save_solution callable's dispatch table: only `call_ref` (word 5) is ever called.
struct SaveSolutionTable {
  void (*release)(void* context);  // may be null; never called by the library
  std::uint64_t size;
  std::uint64_t align;
  void* call_once;
  void* call_mut;
  ErrorReportBlock* (*call_ref)(const void* context, const SolutionRaw* solution);
};
static_assert(sizeof(SaveSolutionTable) == 48);
static_assert(offsetof(SaveSolutionTable, call_ref) == 40);

// ---- errors -----------------------------------------------------------------------------------

struct TypeId128 {
  std::uint64_t lo;
  std::uint64_t hi;
};

struct TextSink {
  // Writes len bytes; returns 0 on success, non-zero to stop the print.
  int (*write)(TextSink* self, const char* bytes, std::size_t len);
};

struct StrRef {
  const char* ptr;
  std::size_t len;
};

struct ErrorInterfaceTable;
struct DisplayTable;

// An error-interface reference (or a boxed error-interface value): object address and its table.
// A null table means "none".
struct ErrorRef {
  void* object;
  const ErrorInterfaceTable* table;
};
static_assert(sizeof(ErrorRef) == 16);

// Interface table of one error type.
struct ErrorInterfaceTable {
  void (*release)(void* object);  // null: nothing to release; else releases what the object owns
  std::uint64_t size;
  std::uint64_t align;
  int (*debug)(const void* object, TextSink* sink);
  int (*display)(const void* object, TextSink* sink);
  const DisplayTable* display_only;
  ErrorRef (*source)(const void* object);  // table null: no source
  TypeId128 (*type_id)(const void* object);
  StrRef (*description)(const void* object);
  ErrorRef (*cause)(const void* object);  // table null: no cause
  void (*provide)(const void* object, void* request);
};

// Display-only interface table.
struct DisplayTable {
  void (*release)(void* object);
  std::uint64_t size;
  std::uint64_t align;
  int (*display)(const void* object, TextSink* sink);
};

// Routine table at byte 0 of every ErrorReport block.
struct ErrorReportTable {
  void (*release)(ErrorReportBlock* block);
  ErrorRef (*view)(ErrorReportBlock* block);
  ErrorRef (*box)(ErrorReportBlock* block);  // takes the block over
  void* (*type_query)(ErrorReportBlock* block, std::uint64_t id_lo, std::uint64_t id_hi);
  void (*release_rest)(ErrorReportBlock* block, std::uint64_t id_lo, std::uint64_t id_hi);
};
static_assert(sizeof(ErrorReportTable) == 40);

// Optional call-stack record; never captured by this library (all zero).
struct CallStackRecord {
  std::uint64_t words[6];
};
static_assert(sizeof(CallStackRecord) == 48);

// Common head of every ErrorReport block; the inner error follows at byte 56.
struct ErrorReportBlock {
  const ErrorReportTable* table;
  CallStackRecord call_stack;
};
static_assert(sizeof(ErrorReportBlock) == 56);

// The fault barrier's error: the inner error is a fixed message text.
struct MessageErrorBlock {
  ErrorReportBlock head;
  const char* message;
  std::uint64_t message_len;
};
static_assert(sizeof(MessageErrorBlock) == 72);
static_assert(offsetof(MessageErrorBlock, message) == 56);

}  // namespace nembra_abi

// ---- the exports ------------------------------------------------------------------------------

extern "C" {
// challenge and device_properties are borrowed; module and stream each pass one counted reference.
// Returns null for success, else an owned ErrorReport.
typedef nembra_abi::ErrorReportBlock* (*nembra_entry_point_fn)(
    const nembra_abi::ChallengeRaw* challenge, const void* save_solution_context,
    const nembra_abi::SaveSolutionTable* save_solution_table,
    const nembra_abi::HyperparametersRaw* hyperparameters, nembra_abi::ModuleBlock* module,
    nembra_abi::StreamBlock* stream, const void* device_properties);
typedef void (*nembra_help_fn)(void);
}
