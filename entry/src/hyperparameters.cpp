// The hyperparameter map builder: the JSON grammar (values, arrays, objects) driven over the
// reader's fixed routines, into an ordered map.
#include "nembra_entry/hyperparameters.h"

#include "nembra_entry/json_array.h"

namespace nembra_entry {
namespace {

using json::ErrorCode;
using json::Map;
using json::Number;
using json::Reader;
using json::Str;
using json::Value;

// Builds the settings map by recursive descent: parse_hyperparameters opens the outermost object,
// then parse_value and the two body routines call each other for whatever is nested inside. They
// share one reader, whose position, nesting budget and error record carry the state between calls.
// A failing reader call has already recorded its error, so callers just pass false up. Object
// entries are appended in text order and put in key order when the closing brace is read.
Value number_value(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return Value::u64(n.u);
    case Number::Kind::I64: return Value::i64(n.i);
    case Number::Kind::F64: break;
  }
  return Value::f64(n.f);
}

// Expects the opening bracket to be eaten already. Each turn reads one element and the comma
// before it; first lets the opening element come without one. On failure out keeps the elements
// read so far.
bool parse_array_body(Reader& r, support::Vec<Value>& out) {
  bool first = true;
  for (;;) {
    int c = r.peek_ws();
    if (c == ']') {
      r.eat();
      return true;
    }
    if (c == ',' && !first) {
      r.eat();
      c = r.peek_ws();
    } else if (c == Reader::kEof) {
      return r.fail_peek(ErrorCode::EofWhileParsingList);
    } else if (first) {
      first = false;
    } else {
      return r.fail_peek(ErrorCode::ExpectedListCommaOrEnd);
    }
    // A bracket gets here only after a comma, since one without a comma returned above: [1,] is a
    // trailing comma, while [] is an empty array.
    if (c == ']') return r.fail_peek(ErrorCode::TrailingComma);
    if (c == Reader::kEof) return r.fail_peek(ErrorCode::EofWhileParsingValue);
    Value v;
    if (!parse_value(r, v)) return false;
    json::array_push(out, std::move(v));
  }
}

bool parse_object_body(Reader& r, Map& out) {
  bool first = true;
  for (;;) {
    int c = r.peek_ws();
    if (c == '}') {
      r.eat();
      // Lookups use binary search, so the map must be finished before get is called on it:
      // {"b":1,"a":2,"b":3} becomes a:2, b:3. A failed parse skips this and leaves a partial map
      // in text order.
      out.finish();
      return true;
    }
    if (c == ',' && !first) {
      r.eat();
      c = r.peek_ws();
    } else if (c == Reader::kEof) {
      return r.fail_peek(ErrorCode::EofWhileParsingObject);
    } else if (first) {
      first = false;
    } else {
      return r.fail_peek(ErrorCode::ExpectedObjectCommaOrEnd);
    }
    if (c != '"') {
      if (c == '}') return r.fail_peek(ErrorCode::TrailingComma);
      // Reached only after a comma: text ending in {"a":1, lacks a value, while text ending in
      // {"a":1 is an unfinished object.
      if (c == Reader::kEof) return r.fail_peek(ErrorCode::EofWhileParsingValue);
      return r.fail_peek(ErrorCode::KeyMustBeAString);
    }
    r.eat();
    std::string_view key_text;
    if (!r.parse_string(key_text)) return false;
    // The key is copied before the value is read, because key_text may view the scratch buffer,
    // which strings inside the value can use too.
    Str key(key_text);
    c = r.peek_ws();
    if (c == ':') {
      r.eat();
    } else if (c == Reader::kEof) {
      return r.fail_peek(ErrorCode::EofWhileParsingObject);
    } else {
      return r.fail_peek(ErrorCode::ExpectedColon);
    }
    Value v;
    if (!parse_value(r, v)) return false;
    out.append(std::move(key), std::move(v));
  }
}

}  // namespace

// Picks the form from the first byte after whitespace and leaves out unchanged on failure. Arrays
// and objects are built in locals, so a failed one is released here.
bool parse_value(Reader& r, Value& out) {
  int c = r.peek_ws();
  switch (c) {
    case Reader::kEof: return r.fail_peek(ErrorCode::EofWhileParsingValue);
    case 'n':
      r.eat();
      if (!r.parse_ident("ull")) return false;
      out = Value::null();
      return true;
    case 't':
      r.eat();
      if (!r.parse_ident("rue")) return false;
      out = Value::boolean(true);
      return true;
    case 'f':
      r.eat();
      if (!r.parse_ident("alse")) return false;
      out = Value::boolean(false);
      return true;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      bool positive = c != '-';
      // Only the sign is eaten; a leading digit stays for parse_number, which needs it as part of
      // the number.
      if (!positive) r.eat();
      Number n;
      if (!r.parse_number(positive, n)) return false;
      out = number_value(n);
      return true;
    }
    case '"': {
      r.eat();
      std::string_view s;
      if (!r.parse_string(s)) return false;
      out = Value::string(Str(s));
      return true;
    }
    case '[': {
      // Must come before eat, as the budget is taken while the bracket is still being looked at. A
      // refused entry returns without leave_nesting; after a successful one the unit goes back
      // whether or not the body parses.
      if (!r.enter_nesting()) return false;
      r.eat();
      support::Vec<Value> items;
      bool ok = parse_array_body(r, items);
      r.leave_nesting();
      if (!ok) return false;
      out = Value::array(static_cast<support::Vec<Value>&&>(items));
      return true;
    }
    case '{': {
      if (!r.enter_nesting()) return false;
      r.eat();
      Map m;
      bool ok = parse_object_body(r, m);
      r.leave_nesting();
      if (!ok) return false;
      out = Value::object(std::move(m));
      return true;
    }
    default: return r.fail_peek(ErrorCode::ExpectedSomeValue);
  }
}

bool parse_hyperparameters(Reader& r, Map& out) {
  constexpr std::string_view kExpected = "a map";
  int c = r.peek_ws();
  if (c == Reader::kEof) return r.fail_peek(ErrorCode::EofWhileParsingValue);
  if (c == '{') {
    if (!r.enter_nesting()) return false;
    r.eat();
    // Entries go straight into the caller's map, so after a failure it holds those completed
    // before the error.
    bool ok = parse_object_body(r, out);
    r.leave_nesting();
    if (!ok) return false;
  } else {
    // Not an object: name what is there. Arrays are named without reading them; numbers, strings
    // and literals are read whole first (their own failures win).
    switch (c) {
      case 'n':
        r.eat();
        if (!r.parse_ident("ull")) return false;
        return r.fail_invalid_type("unit value", "", "", kExpected);
      case 't':
      case 'f':
        r.eat();
        if (!r.parse_ident(c == 't' ? "rue" : "alse")) return false;
        return r.fail_invalid_type("boolean `", c == 't' ? "true" : "false", "`", kExpected);
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        bool positive = c != '-';
        if (!positive) r.eat();
        Number n;
        if (!r.parse_number(positive, n)) return false;
        support::Text t;
        switch (n.kind) {
          case Number::Kind::U64: t.append("integer `").append_u64(n.u); break;
          case Number::Kind::I64: t.append("integer `").append_i64(n.i); break;
          case Number::Kind::F64: t.append("floating point `").append_f64_point(n.f); break;
        }
        // The opening backquote is already in t and the suffix closes it: 400 gives "invalid type:
        // integer `400`, expected a map".
        return r.fail_invalid_type(t.view(), "", "`", kExpected);
      }
      case '"': {
        r.eat();
        std::string_view s;
        if (!r.parse_string(s)) return false;
        support::Text t;
        t.append("string ").append_debug_str(s);
        return r.fail_invalid_type(t.view(), "", "", kExpected);
      }
      case '[': return r.fail_invalid_type("sequence", "", "", kExpected);
      default: return r.fail_peek(ErrorCode::ExpectedSomeValue);
    }
  }
  // Checked for objects only; any other value has failed by now, so 400 x reports the wrong type,
  // not trailing characters.
  if (r.peek_ws() != Reader::kEof) return r.fail_peek(ErrorCode::TrailingCharacters);
  return true;
}

}  // namespace nembra_entry
