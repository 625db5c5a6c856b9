// Debug forms of JSON values and of a map entry, as the solver's settings line prints them.
#include "nembra_entry/json_debug.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace nembra_entry::json {

// Prints parsed values as text by walking them recursively, one call per nesting level, and
// appending to a single output buffer. Floats take a separate path: the shortest round-trip digits
// are split from their exponent, then laid out again in plain or exponent form.
void append_number_f64(support::Text& out, double v) {
  if (v != v || v == __builtin_inf() || v == -__builtin_inf()) {
    // Not produced by the reader; printed plainly.
    out.append_f64(v);
    return;
  }
  // Tests the sign bit because -0.0 < 0 is false; this way negative zero prints as -0.0.
  if (std::signbit(v)) {
    out.append('-');
    v = -v;
  }
  if (v == 0.0) {
    out.append("0.0");
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t e = sci.find('e');
  char digits[32];
  int n = 0;
  for (char c : sci.substr(0, e))
    if (c != '.') digits[n++] = c;
  while (n > 1 && digits[n - 1] == '0') --n;
  int exp10 = 0;
  std::string_view es = sci.substr(e + 1);
  // from_chars does not accept a leading plus, and to_chars writes one, as in 3e+02.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  // value = digits * 10^k; kk = position of the decimal point after the first digit's start.
  int k = exp10 - (n - 1);
  int kk = n + k;
  std::string_view d(digits, static_cast<std::size_t>(n));
  // Whole values are padded with zeros: 300.0 has digits 3, k = 2 and kk = 3. A point among the
  // digits splits them: 12.5 has digits 125, k = -1 and kk = 2. Small values get leading zeros:
  // 0.00015 has digits 15 and kk = -3, so three zeros follow the point.
  if (k >= 0 && kk <= 16) {
    out.append(d);
    for (int i = 0; i < k; ++i) out.append('0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(d.substr(0, static_cast<std::size_t>(kk))).append('.').append(d.substr(static_cast<std::size_t>(kk)));
  } else if (kk > -5 && kk <= 0) {
    out.append("0.");
    for (int i = 0; i < -kk; ++i) out.append('0');
    out.append(d);
  } else {
    // 1.5e-7 has kk = -6, so the exponent printed is kk - 1 = -7. 1e16 has kk = 17 and also lands
    // here, while 1e15 is still written out.
    out.append(d.substr(0, 1));
    if (n > 1) out.append('.').append(d.substr(1));
    out.append('e').append_i64(kk - 1);
  }
}

void append_debug(support::Text& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out.append("Null"); return;
    case Kind::Bool: out.append(v.as_bool() ? "Bool(true)" : "Bool(false)"); return;
    case Kind::U64: out.append("Number(").append_u64(v.as_u64()).append(')'); return;
    case Kind::I64: out.append("Number(").append_i64(v.as_i64()).append(')'); return;
    case Kind::F64:
      out.append("Number(");
      append_number_f64(out, v.as_f64());
      out.append(')');
      return;
    case Kind::String: out.append("String(").append_debug_str(v.as_string()).append(')'); return;
    case Kind::Array: {
      out.append("Array [");
      bool first = true;
      for (const Value& x : v.as_array()) {
        if (!first) out.append(", ");
        first = false;
        append_debug(out, x);
      }
      out.append(']');
      return;
    }
    case Kind::Object: {
      out.append("Object {");
      bool first = true;
      // Follows the map's stored order, which is key order once finished, not the order in the
      // text.
      for (const Entry& e : v.as_object()) {
        if (!first) out.append(", ");
        first = false;
        out.append_debug_str(e.key.view()).append(": ");
        append_debug(out, e.value);
      }
      out.append('}');
      return;
    }
  }
}

void append_entry_debug(support::Text& out, const Value* entry) {
  // Keeps a missing key apart from an explicit null: Map::get returns a null pointer for the
  // first, printed None, while the second prints Some(Null).
  if (entry == nullptr) {
    out.append("None");
    return;
  }
  out.append("Some(");
  append_debug(out, *entry);
  out.append(')');
}

}  // namespace nembra_entry::json
