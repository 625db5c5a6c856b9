#include "nembra_algorithms/driver_error_report.h"

#include <cstring>
#include <string_view>

#include "support/heap.h"
#include "support/text.h"

namespace nembra_algorithms {
namespace {

using nembra_abi::DisplayTable;
using nembra_abi::ErrorInterfaceTable;
using nembra_abi::ErrorRef;
using nembra_abi::ErrorReportBlock;
using nembra_abi::ErrorReportTable;
using nembra_abi::StrRef;
using nembra_abi::TextSink;
using nembra_abi::TypeId128;
using stravel::driver::result::DriverError;

constexpr std::string_view kDescription = "description() is deprecated; use Display";

const DriverError* inner_of(const void* block) {
  return reinterpret_cast<const DriverError*>(&static_cast<const DriverErrorBlock*>(block)->code);
}

int write_text(TextSink* sink, const support::Text& t) {
  return t.size() == 0 ? 0 : sink->write(sink, t.data(), t.size());
}

// ---- the inner DriverError ----

int driver_display(const void* object, TextSink* sink) {
  support::Text t;
  static_cast<const DriverError*>(object)->display_fmt(t);
  return write_text(sink, t);
}

int driver_debug(const void* object, TextSink* sink) {
  support::Text t;
  static_cast<const DriverError*>(object)->debug_fmt(t);
  return write_text(sink, t);
}

ErrorRef no_error(const void*) { return ErrorRef{nullptr, nullptr}; }
TypeId128 driver_type_id(const void*) { return kDriverErrorTypeId; }
StrRef description(const void*) { return StrRef{kDescription.data(), kDescription.size()}; }
void provide_nothing(const void*, void*) {}

constexpr DisplayTable kDriverDisplayTable{nullptr, sizeof(DriverError), alignof(DriverError), driver_display};

constexpr ErrorInterfaceTable kDriverTable{nullptr,        sizeof(DriverError), alignof(DriverError), driver_debug,
                                           driver_display, &kDriverDisplayTable, no_error, driver_type_id,
                                           description,    no_error,             provide_nothing};

// ---- the whole object (as boxed) ----

void report_release_parts(void*) {}
int report_display(const void* block, TextSink* sink) { return driver_display(inner_of(block), sink); }
int report_debug(const void* block, TextSink* sink) { return driver_debug(inner_of(block), sink); }
TypeId128 report_type_id(const void*) { return kDriverReportTypeId; }

constexpr DisplayTable kReportDisplayTable{report_release_parts, sizeof(DriverErrorBlock), alignof(DriverErrorBlock),
                                           report_display};

constexpr ErrorInterfaceTable kReportTable{
    report_release_parts, sizeof(DriverErrorBlock), alignof(DriverErrorBlock), report_debug, report_display,
    &kReportDisplayTable, no_error, report_type_id, description, no_error, provide_nothing};

// ---- the block's routine table ----

void free_block(ErrorReportBlock* block) {
  support::heap_release(block, sizeof(DriverErrorBlock), alignof(DriverErrorBlock));
}
void routine_release(ErrorReportBlock* block) { free_block(block); }
ErrorRef routine_view(ErrorReportBlock* block) {
  return ErrorRef{const_cast<DriverError*>(inner_of(block)), &kDriverTable};
}
ErrorRef routine_box(ErrorReportBlock* block) { return ErrorRef{block, &kReportTable}; }
void* routine_type_query(ErrorReportBlock* block, std::uint64_t lo, std::uint64_t hi) {
  if (lo == kDriverErrorTypeId.lo && hi == kDriverErrorTypeId.hi) return const_cast<DriverError*>(inner_of(block));
  return nullptr;
}
void routine_release_rest(ErrorReportBlock* block, std::uint64_t, std::uint64_t) { free_block(block); }

constexpr ErrorReportTable kRoutines{routine_release, routine_view, routine_box, routine_type_query,
                                     routine_release_rest};

}  // namespace

ErrorReportBlock* make_driver_error_report(DriverError error) {
  auto* b = static_cast<DriverErrorBlock*>(support::heap_alloc(sizeof(DriverErrorBlock), alignof(DriverErrorBlock)));
  b->head.table = &kRoutines;
  std::memset(&b->head.call_stack, 0, sizeof b->head.call_stack);
  b->code = error.code;
  b->unused_ = 0;
  return &b->head;
}

}  // namespace nembra_algorithms
