// The JSON reader's fixed routines: whitespace, literals, numbers, strings, nesting budget and
// failure positions. They are never metered and make no heap accounting (the scratch buffer grows
// uncounted). The grammar is driven by the map builder (hyperparameters.h), which is metered.
//
// Positions: line = 1 + line feeds before the point, column = bytes since the last line feed (or
// the start). fail_here() reports the point the reader has reached; fail_peek() also counts the
// byte it looked at (never beyond the end of the text).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/heap.h"
#include "support/text.h"

namespace nembra_entry::json {

enum class ErrorCode : std::uint8_t {
  None,
  EofWhileParsingValue,
  EofWhileParsingObject,
  EofWhileParsingList,
  EofWhileParsingString,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
  InvalidType,  // the message is in ReadError::message
};

// The reader's own text for a code (empty for InvalidType).
std::string_view error_text(ErrorCode code);

// A failure: code, position and, for InvalidType, the whole message (made by the unmetered
// formatting routines).
struct ReadError {
  ErrorCode code = ErrorCode::None;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  support::Text message;

  std::string_view text() const { return code == ErrorCode::InvalidType ? message.view() : error_text(code); }
  // The error's debug form: Error("<text with escapes>", line: L, column: C)
  void append_debug(support::Text& out) const;
};

struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 } kind;
  union {
    std::uint64_t u;
    std::int64_t i;
    double f;
  };
};

// Scratch buffer for strings with escapes. Allocated by the reader (uncounted); released by its
// owner through release_scratch() (counted where that runs in metered code).
struct Scratch {
  char* ptr = nullptr;
  std::size_t cap = 0;
  std::size_t len = 0;
};

inline void release_scratch(Scratch& s) {
  if (s.cap != 0) support::heap_release(s.ptr, s.cap, 1);
  s.ptr = nullptr;
  s.cap = s.len = 0;
}

class Reader {
 public:
  static constexpr int kEof = -1;
  static constexpr std::uint32_t kNestingBudget = 128;

  explicit Reader(std::string_view text) : text_(text) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips whitespace (space, tab, line feed, carriage return); the next byte or kEof.
  int peek_ws();
  int peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : kEof; }
  void eat() { ++index_; }

  // The rest of a literal after its first byte (eaten): "rue", "alse", "ull".
  bool parse_ident(std::string_view rest);
  // A number; the minus sign, when there is one, has been eaten (positive false).
  bool parse_number(bool positive, Number& out);
  // A string after its opening quote (eaten); out views the text or the scratch buffer.
  bool parse_string(std::string_view& out);

  // Nesting: enter takes one unit of the budget at the '[' or '{' being looked at (not yet eaten).
  bool enter_nesting();
  void leave_nesting() { ++remaining_depth_; }

  bool fail_peek(ErrorCode code);
  bool fail_here(ErrorCode code);
  // InvalidType with "invalid type: <unexpected>, expected <expected>" at the current point.
  bool fail_invalid_type(std::string_view unexpected_prefix, std::string_view unexpected_body,
                         std::string_view unexpected_suffix, std::string_view expected);

  const ReadError& error() const { return error_; }
  ReadError& error() { return error_; }
  Scratch& scratch() { return scratch_; }
  std::size_t index() const { return index_; }

 private:
  void set_position(std::size_t at);
  bool parse_escape();
  bool parse_unicode_escape();
  bool decode_hex_escape(std::uint32_t& out);
  void scratch_append(const char* p, std::size_t n);
  void scratch_push_code_point(std::uint32_t c);
  bool parse_integer_tail(bool positive, std::uint64_t significand, Number& out);
  bool parse_long_integer(bool positive, std::uint64_t significand, Number& out);
  bool parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent_before, Number& out);
  bool parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent, Number& out);
  bool parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp, Number& out);
  bool parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp, Number& out);
  bool f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent, Number& out);

  std::string_view text_;
  std::size_t index_ = 0;
  std::size_t number_start_ = 0;  // first digit of the number being read
  std::uint32_t remaining_depth_ = kNestingBudget;
  Scratch scratch_;
  ReadError error_;
};

}  // namespace nembra_entry::json
