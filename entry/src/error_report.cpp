#include "nembra_entry/error_report.h"

#include <cstring>

#include "support/heap.h"
#include "support/text.h"

namespace nembra_entry {
namespace {

using nembra_abi::DisplayTable;
using nembra_abi::ErrorInterfaceTable;
using nembra_abi::ErrorRef;
using nembra_abi::ErrorReportBlock;
using nembra_abi::ErrorReportTable;
using nembra_abi::MessageErrorBlock;
using nembra_abi::StrRef;
using nembra_abi::TextSink;
using nembra_abi::TypeId128;

constexpr std::string_view kDescription = "description() is deprecated; use Display";

// The inner error: two words, the message's address and length.
struct MessageError {
  const char* ptr;
  std::uint64_t len;
  std::string_view view() const { return {ptr, len}; }
};
static_assert(sizeof(MessageError) == 16);

const MessageError* inner_of(const void* block) {
  return reinterpret_cast<const MessageError*>(&static_cast<const MessageErrorBlock*>(block)->message);
}

int sink_write(TextSink* sink, std::string_view s) { return s.empty() ? 0 : sink->write(sink, s.data(), s.size()); }

// ---- the inner message error ----

int message_display(const void* object, TextSink* sink) {
  return sink_write(sink, static_cast<const MessageError*>(object)->view());
}

int message_debug(const void* object, TextSink* sink) {
  support::Text t;
  t.append_debug_str(static_cast<const MessageError*>(object)->view());
  return sink_write(sink, t.view());
}

ErrorRef no_error(const void*) { return ErrorRef{nullptr, nullptr}; }
TypeId128 message_type_id(const void*) { return kMessageErrorTypeId; }
StrRef description(const void*) { return StrRef{kDescription.data(), kDescription.size()}; }
void provide_nothing(const void*, void*) {}

constexpr DisplayTable kMessageDisplayTable{nullptr, sizeof(MessageError), alignof(MessageError), message_display};

constexpr ErrorInterfaceTable kMessageTable{
    nullptr, sizeof(MessageError), alignof(MessageError), message_debug, message_display, &kMessageDisplayTable,
    no_error, message_type_id, description, no_error, provide_nothing};

// ---- the whole object (as boxed) ----

// Nothing is owned besides the block: the call stack is never captured and the message is static.
void report_release_parts(void*) {}

int report_display(const void* block, TextSink* sink) { return message_display(inner_of(block), sink); }
// Display form, then the captured call stack (never recorded here).
int report_debug(const void* block, TextSink* sink) { return report_display(block, sink); }
ErrorRef report_source(const void* block) { return kMessageTable.source(inner_of(block)); }
TypeId128 report_type_id(const void*) { return kReportTypeId; }

constexpr DisplayTable kReportDisplayTable{report_release_parts, sizeof(MessageErrorBlock), alignof(MessageErrorBlock),
                                           report_display};

constexpr ErrorInterfaceTable kReportTable{
    report_release_parts, sizeof(MessageErrorBlock), alignof(MessageErrorBlock), report_debug, report_display,
    &kReportDisplayTable, report_source, report_type_id, description, no_error, provide_nothing};

// ---- the block's routine table ----

void free_block(ErrorReportBlock* block) {
  support::heap_release(block, sizeof(MessageErrorBlock), alignof(MessageErrorBlock));
}

void routine_release(ErrorReportBlock* block) { free_block(block); }

ErrorRef routine_view(ErrorReportBlock* block) {
  return ErrorRef{const_cast<MessageError*>(inner_of(block)), &kMessageTable};
}

ErrorRef routine_box(ErrorReportBlock* block) { return ErrorRef{block, &kReportTable}; }

void* routine_type_query(ErrorReportBlock* block, std::uint64_t lo, std::uint64_t hi) {
  if (lo == kMessageErrorTypeId.lo && hi == kMessageErrorTypeId.hi) return const_cast<MessageError*>(inner_of(block));
  return nullptr;
}

void routine_release_rest(ErrorReportBlock* block, std::uint64_t, std::uint64_t) { free_block(block); }

constexpr ErrorReportTable kRoutines{routine_release, routine_view, routine_box, routine_type_query,
                                     routine_release_rest};

}  // namespace

ErrorReportBlock* make_panic_report() {
  auto* b = static_cast<MessageErrorBlock*>(support::heap_alloc(sizeof(MessageErrorBlock), alignof(MessageErrorBlock)));
  b->head.table = &kRoutines;
  std::memset(&b->head.call_stack, 0, sizeof b->head.call_stack);
  b->message = kPanicMessage.data();
  b->message_len = kPanicMessage.size();
  return &b->head;
}

}  // namespace nembra_entry
