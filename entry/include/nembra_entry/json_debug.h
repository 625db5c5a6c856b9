// Debug forms of JSON values, as the solver's settings line prints a map entry:
//   None, Some(Null), Some(Bool(true)), Some(Number(400)), Some(Number(-3)), Some(Number(300.0)),
//   Some(Number(1e300)), Some(String("a\"b")), Some(Array [Number(1), Null]),
//   Some(Object {"k": Number(1)})
// Formatting routines: never metered, no heap accounting.
#pragma once
#include "nembra_entry/json.h"
#include "support/text.h"

namespace nembra_entry::json {

void append_debug(support::Text& out, const Value& v);
// "None" for null, else "Some(" + the value's form + ")".
void append_entry_debug(support::Text& out, const Value* entry);
// A float as the map's numbers print it: shortest round-trip digits, ".0" on whole values, and an
// exponent ("1e300", "1.5e-7") when the point lies more than 16 digits out or 5 zeros in.
void append_number_f64(support::Text& out, double v);

}  // namespace nembra_entry::json
