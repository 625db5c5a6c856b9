// The fault barrier's ErrorReport: the fixed panic message as its inner error, and the routine
// table the host calls to show and release it.
#include "nembra_entry/error_report.h"

#include "support/error_report.h"
#include "support/text.h"

namespace nembra_entry {
namespace {

// The inner error: two words, the message's address and length.
struct MessageError {
  const char* ptr;
  std::uint64_t len;
  std::string_view view() const { return {ptr, len}; }
};
static_assert(sizeof(MessageError) == 16);

struct PanicReport {
  using Block = nembra_abi::MessageErrorBlock;
  using Inner = MessageError;
  // The block's message address and length are read in place as a MessageError, so both must keep
  // the same order and layout.
  static const Inner* inner(const Block* b) { return reinterpret_cast<const MessageError*>(&b->message); }
  static int display(const Inner& e, nembra_abi::TextSink* sink) { return support::sink_write(sink, e.view()); }
  // The message in double quotes with escapes.
  static int debug(const Inner& e, nembra_abi::TextSink* sink) {
    support::Text t;
    t.append_debug_str(e.view());
    return support::sink_write(sink, t.view());
  }
  static constexpr nembra_abi::TypeId128 kInnerTypeId = kMessageErrorTypeId;
  static constexpr nembra_abi::TypeId128 kReportTypeId = nembra_entry::kReportTypeId;
};

}  // namespace

nembra_abi::ErrorReportBlock* make_panic_report() {
  nembra_abi::MessageErrorBlock* b = support::ErrorReportTables<PanicReport>::allocate();
  // Stores the address of the constant text, so that text must outlive the report.
  b->message = kPanicMessage.data();
  b->message_len = kPanicMessage.size();
  return &b->head;
}

}  // namespace nembra_entry
