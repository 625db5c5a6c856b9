// The routine table and the two interface tables of an ErrorReport block, for any inner error.
// A report kind describes itself with a traits type:
//
//   struct Kind {
//     using Block = ...;   // starts with nembra_abi::ErrorReportBlock head; holds the inner error
//     using Inner = ...;   // the inner error's type
//     static const Inner* inner(const Block* b);
//     static int display(const Inner& e, nembra_abi::TextSink* sink);
//     static int debug(const Inner& e, nembra_abi::TextSink* sink);
//     static constexpr nembra_abi::TypeId128 kInnerTypeId{...}, kReportTypeId{...};
//   };
//
// The inner error owns nothing and the call stack is never captured, so releasing a report only
// frees its block. Instantiated in metered code, the routines are metered too, also when the host
// calls them after the library call has returned.
#pragma once
#include <cstring>
#include <string_view>

#include "nembra_abi/entry.h"
#include "support/heap.h"
#include "support/text.h"

namespace support {

// Writes bytes through a sink; an empty text makes no call.
inline int sink_write(nembra_abi::TextSink* sink, std::string_view s) {
  return s.empty() ? 0 : sink->write(sink, s.data(), s.size());
}

template <class Kind>
struct ErrorReportTables {
  using Block = typename Kind::Block;
  using Inner = typename Kind::Inner;
  using ErrorRef = nembra_abi::ErrorRef;
  using TextSink = nembra_abi::TextSink;
  using TypeId128 = nembra_abi::TypeId128;
  using StrRef = nembra_abi::StrRef;

  static constexpr std::string_view kDescription = "description() is deprecated; use Display";

  static const Inner* inner_of(const void* block) { return Kind::inner(static_cast<const Block*>(block)); }

  // Shared slots.
  static ErrorRef no_error(const void*) { return ErrorRef{nullptr, nullptr}; }
  static StrRef description(const void*) { return StrRef{kDescription.data(), kDescription.size()}; }
  static void provide_nothing(const void*, void*) {}

  // The inner error.
  static int inner_display(const void* o, TextSink* s) { return Kind::display(*static_cast<const Inner*>(o), s); }
  static int inner_debug(const void* o, TextSink* s) { return Kind::debug(*static_cast<const Inner*>(o), s); }
  static TypeId128 inner_type_id(const void*) { return Kind::kInnerTypeId; }
  static constexpr nembra_abi::DisplayTable kInnerDisplay{nullptr, sizeof(Inner), alignof(Inner), inner_display};
  static constexpr nembra_abi::ErrorInterfaceTable kInner{
      nullptr,       sizeof(Inner), alignof(Inner), inner_debug,     inner_display, &kInnerDisplay,
      no_error,      inner_type_id, description,    no_error,        provide_nothing};

  // The whole object, as the box routine hands it over: display and source go to the inner error;
  // debug is the display form followed by the call stack, which is never recorded.
  static void report_release_parts(void*) {}
  static int report_display(const void* b, TextSink* s) { return Kind::display(*inner_of(b), s); }
  static int report_debug(const void* b, TextSink* s) { return report_display(b, s); }
  static ErrorRef report_source(const void* b) { return kInner.source(inner_of(b)); }
  static TypeId128 report_type_id(const void*) { return Kind::kReportTypeId; }
  static constexpr nembra_abi::DisplayTable kReportDisplay{report_release_parts, sizeof(Block), alignof(Block),
                                                           report_display};
  static constexpr nembra_abi::ErrorInterfaceTable kReport{
      report_release_parts, sizeof(Block),  alignof(Block), report_debug, report_display, &kReportDisplay,
      report_source,        report_type_id, description,    no_error,     provide_nothing};

  // The block's routines.
  static void free_block(nembra_abi::ErrorReportBlock* b) { heap_release(b, sizeof(Block), alignof(Block)); }
  static void routine_release(nembra_abi::ErrorReportBlock* b) { free_block(b); }
  static ErrorRef routine_view(nembra_abi::ErrorReportBlock* b) { return ErrorRef{const_cast<Inner*>(inner_of(b)), &kInner}; }
  static ErrorRef routine_box(nembra_abi::ErrorReportBlock* b) { return ErrorRef{b, &kReport}; }
  static void* routine_type_query(nembra_abi::ErrorReportBlock* b, std::uint64_t lo, std::uint64_t hi) {
    if (lo == Kind::kInnerTypeId.lo && hi == Kind::kInnerTypeId.hi) return const_cast<Inner*>(inner_of(b));
    return nullptr;
  }
  static void routine_release_rest(nembra_abi::ErrorReportBlock* b, std::uint64_t, std::uint64_t) { free_block(b); }
  static constexpr nembra_abi::ErrorReportTable kRoutines{routine_release, routine_view, routine_box,
                                                          routine_type_query, routine_release_rest};

  // A new block (a counted heap request in metered code) with its table set and no call stack; the
  // caller fills the inner error.
  static Block* allocate() {
    auto* b = static_cast<Block*>(heap_alloc(sizeof(Block), alignof(Block)));
    b->head.table = &kRoutines;
    std::memset(&b->head.call_stack, 0, sizeof b->head.call_stack);
    return b;
  }
};

}  // namespace support
