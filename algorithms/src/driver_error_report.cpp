// The ErrorReport that carries a DriverError: its routine table (display, release) and the call
// that wraps a failed device-layer status into one.
#include "nembra_algorithms/driver_error_report.h"

#include "support/error_report.h"
#include "support/text.h"

namespace nembra_algorithms {
namespace {

using stravel::driver::result::DriverError;

struct DriverReport {
  using Block = DriverErrorBlock;
  using Inner = DriverError;
  // Reads the 32-bit code in place as a DriverError, so that type must stay layout-compatible with
  // it.
  static const Inner* inner(const Block* b) { return reinterpret_cast<const DriverError*>(&b->code); }
  static int display(const Inner& e, nembra_abi::TextSink* sink) {
    support::Text t;
    e.display_fmt(t);
    return support::sink_write(sink, t.view());
  }
  static int debug(const Inner& e, nembra_abi::TextSink* sink) {
    support::Text t;
    e.debug_fmt(t);
    return support::sink_write(sink, t.view());
  }
  static constexpr nembra_abi::TypeId128 kInnerTypeId = kDriverErrorTypeId;
  static constexpr nembra_abi::TypeId128 kReportTypeId = kDriverReportTypeId;
};

}  // namespace

nembra_abi::ErrorReportBlock* make_driver_error_report(DriverError error) {
  DriverErrorBlock* b = support::ErrorReportTables<DriverReport>::allocate();
  b->code = error.code;
  b->unused_ = 0;
  return &b->head;
}

}  // namespace nembra_algorithms
