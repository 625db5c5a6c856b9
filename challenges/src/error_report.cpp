// The challenge package's ErrorReport as text: its outer context messages, outermost first, then
// the inner error.
#include "nembra_challenges/error_report.h"

namespace nembra_challenges {

support::Text ErrorReport::to_text() const {
  support::Text out;
  for (std::size_t i = outer_.size(); i > 0; --i) out.append(outer_[i - 1].view()).append(": ");
  if (driver_code_ != 0) {
    DriverError{driver_code_}.display_fmt(out);
  } else {
    out.append(message_.view());
  }
  return out;
}

}  // namespace nembra_challenges
