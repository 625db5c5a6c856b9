// The hyperparameter reader and map: every failure text with its position, nesting, keys and their
// order, duplicates, number classes and string decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "nembra_entry/hyperparameters.h"
#include "recording_heap.h"

namespace {

using nembra_entry::json::Kind;
using nembra_entry::json::Map;
using nembra_entry::json::Reader;
using nembra_entry::json::Value;

// What is left of one parse after its reader and scratch buffer are gone: the strings are copies,
// so a test can hold it as long as it likes. The text and position are copied on success too, but
// they describe a failure only when ok is false, and debug stays empty on success.
struct Outcome {
  bool ok;
  std::string text;  // the failure text
  std::uint64_t line, column;
  std::string debug;
};

// Runs the reader over s and fills out, which the caller keeps so that it can look into the map
// afterwards. The error is copied before the scratch buffer is released and the reader goes out of
// scope.
Outcome parse(const std::string& s, Map& out) {
  Reader r(s);
  bool ok = nembra_entry::parse_hyperparameters(r, out);
  Outcome o{ok, std::string(r.error().text()), r.error().line, r.error().column, {}};
  if (!ok) {
    support::Text t;
    r.error().append_debug(t);
    o.debug = std::string(t.view());
  }
  // Released by hand on success and on failure alike. The tests that compare live heap bytes
  // around a parse rely on nothing of the reader staying behind.
  nembra_entry::json::release_scratch(r.scratch());
  return o;
}

// For callers that need only the outcome: the map is destroyed on return.
Outcome parse(const std::string& s) {
  Map m;
  return parse(s, m);
}

// One text that must be refused, with the message and position expected. Lines count from 1, and
// the column is the number of bytes of that line taken so far, so it is 0 when nothing of the line
// has been taken.
struct FailureCase {
  std::string text;
  std::string error;
  std::uint64_t line, column;
};

// Builds an object holding that many arrays inside each other, so the total depth is arrays + 1:
// nested(2) gives {"a":[[]]}, three levels. The first bracket is byte 6.
std::string nested(int arrays) {
  return "{\"a\":" + std::string(static_cast<std::size_t>(arrays), '[') + std::string(static_cast<std::size_t>(arrays), ']') + "}";
}

TEST(JsonReader, FailureTextsAndPositions) {
  // A syntax error counts the offending byte: {"a":tru} fails on the closing brace, column 9.
  // Input that ends early reports the bytes it had, so {"a":nul gives 8. A top-level array is
  // refused at its bracket without counting it (column 0), while a wrong scalar is read whole
  // first, so true gives 4. A newline restarts the column. In the last row the 5 bytes of {"a":
  // and 127 brackets make column 132, the bracket that opens level 128.
  const FailureCase cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"[1]", "invalid type: sequence, expected a map", 1, 0},
      {" \n [", "invalid type: sequence, expected a map", 2, 1},
      {"{} x", "trailing characters", 1, 4},
      {"{}}", "trailing characters", 1, 3},
      {"{", "EOF while parsing an object", 1, 1},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"{\"a\":1", "EOF while parsing an object", 1, 6},
      {"{\"a\":1,", "EOF while parsing a value", 1, 7},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{\n\"a\" 1}", "expected `:`", 2, 5},
      {"{\"a\":}", "expected value", 1, 6},
      {"{\"a\":", "EOF while parsing a value", 1, 5},
      {"{\"a\":[1 2]}", "expected `,` or `]`", 1, 9},
      {"{\"a\":[1", "EOF while parsing a list", 1, 7},
      {"{\"a\":[1,", "EOF while parsing a value", 1, 8},
      {"{\"a\":[,1]}", "expected value", 1, 7},
      {"{\"a\":[1,]}", "trailing comma", 1, 9},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"{,}", "key must be a string", 1, 2},
      {"{1:2}", "key must be a string", 1, 2},
      {"{\"a\":tru}", "expected ident", 1, 9},
      {"{\"a\":nul", "EOF while parsing a value", 1, 8},
      {"{\"a\":falsy}", "expected ident", 1, 10},
      {"{\"a\":x}", "expected value", 1, 6},
      {"{\"a\":\"x", "EOF while parsing a string", 1, 7},
      {"{\"a\":\"\\", "EOF while parsing a string", 1, 7},
      {"{\"a\":\"\\u12", "EOF while parsing a string", 1, 10},
      {"{\"a\":\"\\u12\"}", "invalid escape", 1, 11},
      {"{\"a\":\"\\q\"}", "invalid escape", 1, 8},
      {"{\"a\":\"\\u12g4\"}", "invalid escape", 1, 11},
      {"{\"a\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string", 1, 7},
      {"{\"a\":\"\\udc00\"}", "lone leading surrogate in hex escape", 1, 12},
      {"{\"a\":\"\\ud800\\u0041\"}", "lone leading surrogate in hex escape", 1, 18},
      {"{\"a\":\"\\ud800x\"}", "unexpected end of hex escape", 1, 13},
      {"{\"a\":\"\\ud800\\n\"}", "unexpected end of hex escape", 1, 14},
      {"{\"a\":01}", "invalid number", 1, 7},
      {"{\"a\":-}", "invalid number", 1, 7},
      {"{\"a\":-", "EOF while parsing a value", 1, 6},
      {"{\"a\":1.}", "invalid number", 1, 8},
      {"{\"a\":1.", "EOF while parsing a value", 1, 7},
      {"{\"a\":1e}", "invalid number", 1, 8},
      {"{\"a\":1e+", "EOF while parsing a value", 1, 8},
      {"{\"a\":1e400}", "number out of range", 1, 10},
      {"{\"a\":-2e308}", "number out of range", 1, 11},
      {"{\"a\":1e99999999999}", "number out of range", 1, 17},
      {"true", "invalid type: boolean `true`, expected a map", 1, 4},
      {"false", "invalid type: boolean `false`, expected a map", 1, 5},
      {"null", "invalid type: unit value, expected a map", 1, 4},
      {"nul", "EOF while parsing a value", 1, 3},
      {"12", "invalid type: integer `12`, expected a map", 1, 2},
      {"-3 ", "invalid type: integer `-3`, expected a map", 1, 2},
      {"1.5", "invalid type: floating point `1.5`, expected a map", 1, 3},
      {"1e2", "invalid type: floating point `100.0`, expected a map", 1, 3},
      {"-0", "invalid type: floating point `-0.0`, expected a map", 1, 2},
      {"\"a\\\"b\"", "invalid type: string \"a\\\"b\", expected a map", 1, 6},
      {"x", "expected value", 1, 1},
      {"\xEF\xBB\xBF{}", "expected value", 1, 1},
      {nested(127), "recursion limit exceeded", 1, 5 + 127},
  };
  for (const FailureCase& c : cases) {
    Outcome o = parse(c.text);
    EXPECT_FALSE(o.ok) << c.text;
    EXPECT_EQ(o.text, c.error) << c.text;
    EXPECT_EQ(o.line, c.line) << c.text;
    EXPECT_EQ(o.column, c.column) << c.text;
  }
}

TEST(JsonReader, DebugFormEscapesTheText) {
  // The message itself contains single backslashes, and the debug form doubles each one; the four
  // in the literal below are two in the output. The second case does the same for quotes inside
  // the message.
  EXPECT_EQ(parse("{\"a\":\"\x01\"}").debug,
            "Error(\"control character (\\\\u0000-\\\\u001F) found while parsing a string\", line: 1, column: 7)");
  EXPECT_EQ(parse("\"q\"").debug, "Error(\"invalid type: string \\\"q\\\", expected a map\", line: 1, column: 3)");
}

TEST(JsonReader, NestingBudget) {
  // 127 levels counting the outer object parse (126 arrays inside it).
  Map m;
  EXPECT_TRUE(parse(nested(126), m).ok);
  // Objects draw on the same budget as arrays: one outer brace and 126 inner ones open 127 levels,
  // and 127 closing braces match them.
  std::string objects = "{";
  for (int i = 0; i < 126; ++i) objects += "\"k\":{";
  objects += std::string(127, '}');
  EXPECT_TRUE(parse(objects).ok);
  // Dropping the first brace and putting two in front gives 128 levels, and the added closing
  // brace keeps the text balanced, so depth is the only thing wrong with it.
  EXPECT_EQ(parse("{\"k\":{" + objects.substr(1) + "}").text, "recursion limit exceeded");
}

// Copies the keys in the map's own iteration order, without sorting, so the result shows the order
// the map keeps. Keys with a NUL inside are copied at full length.
std::vector<std::string> keys(const Map& m) {
  std::vector<std::string> out;
  for (const auto& e : m) out.emplace_back(e.key.view());
  return out;
}

TEST(JsonMap, KeysInByteOrderAndTheLaterDuplicateWins) {
  Map m;
  ASSERT_TRUE(parse(" {\"b\":1, \"a\\u0000\":2, \"B\":3, \"ab\":4, \"a\":5, \"\xc3\xa9\":6, \"b\":[7]} ", m).ok);
  EXPECT_EQ(keys(m), (std::vector<std::string>{"B", "a", std::string("a\0", 2), "ab", "b", "\xc3\xa9"}));
  const Value* b = m.get("b");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->kind(), Kind::Array);
  ASSERT_EQ(b->as_array().size(), 1u);
  EXPECT_EQ(b->as_array()[0].as_u64(), 7u);
  EXPECT_EQ(m.get("missing"), nullptr);
  EXPECT_EQ(m.get("a")->as_u64(), 5u);
}

// The map does not depend on the order of the keys in the text: checked against a model over
// orders that take every path of building it (already sorted, reversed, shuffled with repeats,
// one key only, keys that agree in their first 8 bytes or differ only by a trailing NUL).
TEST(JsonMap, AnyKeyOrderGivesTheSortedMapWithTheLastValueOfEachKey) {
  // A fixed seed makes the shuffles the same on each run. It must not be zero, because the shifts
  // and xors below would then give zero for ever.
  std::uint64_t x = 0x2545f4914f6cdd1dull;
  auto next = [&x] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  // Zero padding makes byte order agree with number order; without it k10 would sort before k2.
  // The width must be at least the digits of n - 1, since the unsigned subtraction would wrap
  // otherwise.
  auto numbered = [](const std::string& head, std::size_t n, std::size_t width) {
    std::vector<std::string> v;
    for (std::size_t i = 0; i < n; ++i) {
      std::string d = std::to_string(i);
      v.push_back(head + std::string(width - d.size(), '0') + d);
    }
    return v;
  };
  // Draws with replacement, so n larger than the pool guarantees duplicates: 900 draws from 60
  // keys repeat at least 840 times.
  auto shuffled_with_repeats = [&](const std::vector<std::string>& pool, std::size_t n) {
    std::vector<std::string> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(pool[next() % pool.size()]);
    return v;
  };
  std::vector<std::string> reversed = numbered("k", 700, 4);
  std::reverse(reversed.begin(), reversed.end());
  // The head is 10 bytes long, so these keys differ only after their eighth byte.
  const std::vector<std::string> long_heads = numbered("same8bytes", 40, 3);
  // Filling abcdefg with zeros to 8 bytes gives the same bytes as the key that really ends in a
  // NUL, so such keys can be told apart only by their length. The explicit lengths keep those
  // NULs, which a plain literal would cut off.
  std::vector<std::string> near_ties = {"", "a", std::string("a\0", 2), "ab", "abcdefgh", "abcdefg", "abcdefgh\x01",
                                        std::string("abcdefg\0", 8), std::string("abcdefg\0\0", 9)};
  const struct {
    const char* name;
    std::vector<std::string> keys;
  } cases[] = {
      {"ascending", numbered("k", 700, 4)},
      {"descending", reversed},
      {"shuffled with repeats", shuffled_with_repeats(numbered("k", 60, 2), 900)},
      {"one key many times", std::vector<std::string>(300, "only")},
      {"first 8 bytes alike", shuffled_with_repeats(long_heads, 400)},
      {"near ties", shuffled_with_repeats(near_ties, 200)},
  };
  auto json_key = [](const std::string& k) {
    std::string out = "\"";
    for (unsigned char c : k) {
      char b[8];
      std::snprintf(b, sizeof b, c < 0x20 ? "\\u%04x" : "%c", c);
      out += b;
    }
    return out + "\"";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference result: std::map orders strings by unsigned bytes, shorter prefix first, just
    // as the parsed map must.
    std::map<std::string, std::size_t> model;
    // Stays without its closing brace until the nested copy is added, so the same unfinished text
    // serves as both the outer and the inner object.
    std::string text = "{";
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      // The value is the position in the list, so overwriting leaves the last one: keys a, b, a
      // give a = 2 and b = 1.
      model[c.keys[i]] = i;
      text += (i == 0 ? "" : ",") + json_key(c.keys[i]) + ":" + std::to_string(i);
    }
    // The same object once more, nested, so an inner map is built the same way.
    text += ",\"\\u0000nested\":" + text + "}}";
    const std::int64_t live = nembra_test::heap_live_bytes();
    {
      // The inner scope destroys the map, and the nested one it owns, before the live bytes are
      // compared.
      Map m;
      ASSERT_TRUE(parse(text, m).ok);
      const Value* nested = m.get(std::string("\0nested", 7));
      ASSERT_NE(nested, nullptr);
      ASSERT_EQ(nested->kind(), Kind::Object);
      for (const Map* map : {static_cast<const Map*>(&m), &nested->as_object()}) {
        std::vector<std::string> want;
        for (const auto& [k, i] : model) want.push_back(k);
        std::vector<std::string> got = keys(*map);
        // Only the outer map has the extra key. It is searched for rather than taken from the
        // front, because the empty key of the near ties sorts before it.
        if (map == &m) got.erase(std::find(got.begin(), got.end(), std::string("\0nested", 7)));
        ASSERT_EQ(got, want);
        // Looks up each key as well, since a right iteration order alone does not show that get
        // finds the entries.
        for (const auto& [k, i] : model) {
          const Value* v = map->get(k);
          ASSERT_NE(v, nullptr) << k;
          EXPECT_EQ(v->as_u64(), i) << k;
        }
      }
    }
    EXPECT_EQ(nembra_test::heap_live_bytes(), live);
  }
}

TEST(JsonMap, EveryBlockIsReleasedIncludingReplacedValues) {
  std::int64_t live = nembra_test::heap_live_bytes();
  {
    Map m;
    // Two of the three values own heap blocks and are replaced before the parse ends, so a block
    // lost at replacement would show in the live count.
    ASSERT_TRUE(parse("{\"k\":\"a long string value\",\"k\":{\"x\":[1,2,3,4,5,6,\"s\\n\"]},\"k\":null}", m).ok);
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m.get("k")->kind(), Kind::Null);
  }
  EXPECT_EQ(nembra_test::heap_live_bytes(), live);
}

TEST(JsonMap, NumberClasses) {
  struct Case {
    std::string text;
    Kind kind;
    std::uint64_t u;
    std::int64_t i;
    double f;
  };
  // Non-negative integers up to 2^64 - 1 are U64 and negative ones down to -2^63 are I64; one step
  // beyond either becomes F64. A fraction or exponent makes F64 even for a whole value such as
  // 300.0, and -0 is F64 because an integer cannot keep the sign. 1e-400 underflows to zero and is
  // accepted, whereas 1e400 is a failure.
  const Case cases[] = {
      {"0", Kind::U64, 0, 0, 0},
      {"18446744073709551615", Kind::U64, 18446744073709551615ull, 0, 0},
      {"18446744073709551616", Kind::F64, 0, 0, 18446744073709551616.0},
      {"-1", Kind::I64, 0, -1, 0},
      {"-9223372036854775808", Kind::I64, 0, INT64_MIN, 0},
      {"-9223372036854775809", Kind::F64, 0, 0, -9223372036854775809.0},
      {"-0", Kind::F64, 0, 0, -0.0},
      {"1.0", Kind::F64, 0, 0, 1.0},
      {"300.0", Kind::F64, 0, 0, 300.0},
      {"2.5E-3", Kind::F64, 0, 0, 0.0025},
      {"1e2", Kind::F64, 0, 0, 100.0},
      {"0.1", Kind::F64, 0, 0, 0.1},
      {"1e-400", Kind::F64, 0, 0, 0.0},
      {"123456789012345678901234567890", Kind::F64, 0, 0, 1.2345678901234568e29},
      // Correct rounding where scaling a truncated significand by a power of ten is off by one
      // unit in the last place.
      {"9007199254740993.0000000001", Kind::F64, 0, 0, 9007199254740994.0},
      {"0.30000000000000004440892098500626", Kind::F64, 0, 0, 0.30000000000000004},
      {"2.2250738585072011e-308", Kind::F64, 0, 0, 2.2250738585072011e-308},
      {"4.9406564584124654e-324", Kind::F64, 0, 0, 4.9406564584124654e-324},
      {"1.7976931348623157e308", Kind::F64, 0, 0, 1.7976931348623157e308},
  };
  for (const Case& c : cases) {
    Map m;
    ASSERT_TRUE(parse("{\"n\":" + c.text + "}", m).ok) << c.text;
    const Value* v = m.get("n");
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->kind(), c.kind) << c.text;
    if (c.kind == Kind::U64) EXPECT_EQ(v->as_u64(), c.u) << c.text;
    if (c.kind == Kind::I64) EXPECT_EQ(v->as_i64(), c.i) << c.text;
    if (c.kind == Kind::F64) {
      EXPECT_EQ(v->as_f64(), c.f) << c.text;
      // The comparison above takes -0.0 and 0.0 as equal, so the sign is checked on its own.
      EXPECT_EQ(std::signbit(v->as_f64()), std::signbit(c.f)) << c.text;
    }
  }
}

TEST(JsonMap, StringsAndOtherValues) {
  Map m;
  ASSERT_TRUE(parse("{\"s\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\", \"u\":\"\\u00e9\\ud83d\\ude00\", \"raw\":\"\xe2\x82\xac\", "
                    "\"t\":true, \"f\":false, \"z\":null, \"o\":{\"in\":[]}}",
                    m)
                  .ok);
  EXPECT_EQ(m.get("s")->as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(m.get("u")->as_string(), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(m.get("raw")->as_string(), "\xe2\x82\xac");
  EXPECT_TRUE(m.get("t")->as_bool());
  EXPECT_EQ(m.get("f")->kind(), Kind::Bool);
  EXPECT_FALSE(m.get("f")->as_bool());
  EXPECT_EQ(m.get("z")->kind(), Kind::Null);
  const Value* o = m.get("o");
  ASSERT_EQ(o->kind(), Kind::Object);
  ASSERT_NE(o->as_object().get("in"), nullptr);
  EXPECT_EQ(o->as_object().get("in")->kind(), Kind::Array);
  Map empty;
  EXPECT_TRUE(parse("\t\r\n{ }\n", empty).ok);
  EXPECT_TRUE(empty.empty());
}

}  // namespace

#include "nembra_entry/json_debug.h"

namespace {

// Prints the entry under key, where a missing key gives a null pointer and so None. The marker for
// a failed parse equals no expected form, so a bad text shows up as a mismatch.
std::string entry_debug(const std::string& json, const char* key) {
  Map m;
  if (!parse(json, m).ok) return "<parse failed>";
  support::Text t;
  nembra_entry::json::append_entry_debug(t, m.get(key));
  return std::string(t.view());
}

TEST(JsonDebug, EntryForms) {
  // A whole F64 keeps .0, which tells 300.0 from the integer 400. Floats change to exponent form
  // between 1e15 and 1e16 at the large end and between 0.00001 and 0.0000015 at the small end.
  // Objects print in key order, so a comes before b although the text has b first.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "None"},
      {"{\"k\":null}", "Some(Null)"},
      {"{\"k\":true}", "Some(Bool(true))"},
      {"{\"k\":400}", "Some(Number(400))"},
      {"{\"k\":-3}", "Some(Number(-3))"},
      {"{\"k\":300.0}", "Some(Number(300.0))"},
      {"{\"k\":2.5}", "Some(Number(2.5))"},
      {"{\"k\":-0}", "Some(Number(-0.0))"},
      {"{\"k\":1e15}", "Some(Number(1000000000000000.0))"},
      {"{\"k\":1e16}", "Some(Number(1e16))"},
      {"{\"k\":1.25e17}", "Some(Number(1.25e17))"},
      {"{\"k\":1e300}", "Some(Number(1e300))"},
      {"{\"k\":0.00001}", "Some(Number(0.00001))"},
      {"{\"k\":0.0000015}", "Some(Number(1.5e-6))"},
      {"{\"k\":18446744073709551616}", "Some(Number(1.8446744073709552e19))"},
      {"{\"k\":\"a\\\"b\\n\"}", "Some(String(\"a\\\"b\\n\"))"},
      {"{\"k\":[1, [], {}]}", "Some(Array [Number(1), Array [], Object {}])"},
      {"{\"k\":{\"b\": false, \"a\": \"x\"}}", "Some(Object {\"a\": String(\"x\"), \"b\": Bool(false)})"},
  };
  for (const auto& [json, form] : cases) EXPECT_EQ(entry_debug(json, "k"), form) << json;
}

}  // namespace
