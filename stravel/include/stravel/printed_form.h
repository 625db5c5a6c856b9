// Output of an error value's printed form to a text stream (std::ostream and the like): the bytes
// go out unformatted, so the stream's width, fill and flags are not applied to them; the width is
// used up as by any other output.
#pragma once

#include "support/text.h"

namespace stravel {

template <class S>
concept TextStream = requires(S& os, const char* p, long n) {
  os.write(p, n);
  os.width(0);
};

// E has `support::Text to_text() const` (its printed form).
template <TextStream S, class E>
S& write_printed_form(S& os, const E& e) {
  support::Text t = e.to_text();
  os.write(t.data(), static_cast<long>(t.size()));
  os.width(0);
  return os;
}

}  // namespace stravel
