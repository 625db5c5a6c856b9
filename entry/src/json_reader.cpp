// The JSON reader's fixed routines: whitespace, literals, numbers, strings, the nesting budget and
// the failure texts and positions.
#include "nembra_entry/json_reader.h"

#include <charconv>
#include <cstring>
#include <system_error>

namespace nembra_entry::json {
namespace {


int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// True when a * 10 + b would exceed limit.
constexpr bool overflows_u64(std::uint64_t a, std::uint64_t b) {
  // limit / 10 is 1844674407370955161 and limit % 10 is 5, so with a at that quotient a digit of 5
  // still fits and 6 does not. The test never computes the product, which would wrap.
  constexpr std::uint64_t limit = ~0ull;
  return a >= limit / 10 && (a > limit / 10 || b > limit % 10);
}
constexpr bool overflows_i32(std::int32_t a, std::int32_t b) {
  constexpr std::int32_t limit = 0x7fffffff;
  return a >= limit / 10 && (a > limit / 10 || b > limit % 10);
}

// The sum is formed in 64 bits, where it cannot overflow, then clamped. Exponents grow with the
// digits of the text, so they must stop at the limits instead of wrapping.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  std::int64_t s = static_cast<std::int64_t>(a) + b;
  if (s > 0x7fffffff) return 0x7fffffff;
  if (s < -0x7fffffff - 1) return -0x7fffffff - 1;
  return static_cast<std::int32_t>(s);
}

}  // namespace

std::string_view error_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::None: return "";
    case ErrorCode::EofWhileParsingValue: return "EOF while parsing a value";
    case ErrorCode::EofWhileParsingObject: return "EOF while parsing an object";
    case ErrorCode::EofWhileParsingList: return "EOF while parsing a list";
    case ErrorCode::EofWhileParsingString: return "EOF while parsing a string";
    case ErrorCode::ExpectedColon: return "expected `:`";
    case ErrorCode::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case ErrorCode::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case ErrorCode::ExpectedSomeIdent: return "expected ident";
    case ErrorCode::ExpectedSomeValue: return "expected value";
    case ErrorCode::InvalidEscape: return "invalid escape";
    case ErrorCode::InvalidNumber: return "invalid number";
    case ErrorCode::NumberOutOfRange: return "number out of range";
    case ErrorCode::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case ErrorCode::KeyMustBeAString: return "key must be a string";
    case ErrorCode::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case ErrorCode::TrailingComma: return "trailing comma";
    case ErrorCode::TrailingCharacters: return "trailing characters";
    case ErrorCode::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case ErrorCode::RecursionLimitExceeded: return "recursion limit exceeded";
    case ErrorCode::InvalidType: return "";
  }
  return "";
}

void ReadError::append_debug(support::Text& out) const {
  out.append("Error(");
  out.append_debug_str(text());
  out.append(", line: ").append_u64(line).append(", column: ").append_u64(column).append(")");
}

// Moves the index past the whitespace but not past the byte returned. Bytes come back as unsigned
// values, which keeps 0xFF apart from kEof.
int Reader::peek_ws() {
  while (index_ < text_.size()) {
    char c = text_[index_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
    ++index_;
  }
  return kEof;
}

void Reader::set_position(std::size_t at) {
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_.line = line;
  error_.column = at - line_start;
}

bool Reader::fail_here(ErrorCode code) {
  error_.code = code;
  set_position(index_);
  return false;
}

bool Reader::fail_peek(ErrorCode code) {
  error_.code = code;
  set_position(index_ < text_.size() ? index_ + 1 : text_.size());
  return false;
}

bool Reader::fail_invalid_type(std::string_view unexpected_prefix, std::string_view unexpected_body,
                               std::string_view unexpected_suffix, std::string_view expected) {
  error_.message.clear();
  error_.message.append("invalid type: ")
      .append(unexpected_prefix)
      .append(unexpected_body)
      .append(unexpected_suffix)
      .append(", expected ")
      .append(expected);
  return fail_here(ErrorCode::InvalidType);
}

bool Reader::enter_nesting() {
  --remaining_depth_;
  // Taking the last unit is already a failure: with a budget of 128, 127 nested levels pass and
  // the 128th is refused.
  if (remaining_depth_ == 0) return fail_peek(ErrorCode::RecursionLimitExceeded);
  return true;
}

bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return fail_here(ErrorCode::EofWhileParsingValue);
    // The byte is eaten before the comparison, so a mismatch is reported just after it. What
    // follows a complete literal is left to the caller.
    char c = text_[index_++];
    if (c != expected) return fail_here(ErrorCode::ExpectedSomeIdent);
  }
  return true;
}

// ---- numbers ----------------------------------------------------------------------------------

bool Reader::parse_number(bool positive, Number& out) {
  // A minus sign lies before this point, so the later conversion sees an unsigned token and the
  // sign is applied apart.
  number_start_ = index_;
  if (index_ >= text_.size()) return fail_here(ErrorCode::EofWhileParsingValue);
  char c = text_[index_++];
  if (c == '0') {
    // Only one leading zero.
    if (is_digit(peek())) return fail_peek(ErrorCode::InvalidNumber);
    return parse_integer_tail(positive, 0, out);
  }
  if (c < '1' || c > '9') return fail_here(ErrorCode::InvalidNumber);
  std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
  for (;;) {
    int d = peek();
    if (!is_digit(d)) return parse_integer_tail(positive, significand, out);
    std::uint64_t digit = static_cast<std::uint64_t>(d - '0');
    // The digit that does not fit is left uneaten for parse_long_integer to count. For
    // 18446744073709551616 the significand stops at 1844674407370955161 with the 6 still to come.
    if (overflows_u64(significand, digit)) return parse_long_integer(positive, significand, out);
    eat();
    significand = significand * 10 + digit;
  }
}

bool Reader::parse_integer_tail(bool positive, std::uint64_t significand, Number& out) {
  int c = peek();
  if (c == '.') return parse_decimal(positive, significand, 0, out);
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, 0, out);
  if (positive) {
    out.kind = Number::Kind::U64;
    out.u = significand;
    return true;
  }
  // A negative integer fits when its negation is negative; minus zero and larger magnitudes are
  // floats.
  std::int64_t neg = static_cast<std::int64_t>(0 - significand);
  // The subtraction wraps modulo 2^64. Magnitude 9223372036854775808 becomes the lowest int64 and
  // stays an integer, one more turns positive and becomes a float, and 0 stays 0, so "-0" reads as
  // -0.0.
  if (neg >= 0) {
    out.kind = Number::Kind::F64;
    out.f = -static_cast<double>(significand);
  } else {
    out.kind = Number::Kind::I64;
    out.i = neg;
  }
  return true;
}

// Each digit past the significand's range raises the exponent by one instead, so the pair keeps
// the number's magnitude but not its digits. The result is a float even without a point or
// exponent.
bool Reader::parse_long_integer(bool positive, std::uint64_t significand, Number& out) {
  std::int32_t exponent = 0;
  for (;;) {
    int c = peek();
    if (is_digit(c)) {
      eat();
      exponent = saturating_add(exponent, 1);
    } else if (c == '.') {
      return parse_decimal(positive, significand, exponent, out);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, significand, exponent, out);
    } else {
      return f64_from_parts(positive, significand, exponent, out);
    }
  }
}

// Fraction digits join the significand and each lowers the exponent by one: 12.5 ends as 125 and
// -1.
bool Reader::parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent_before, Number& out) {
  eat();  // '.'
  std::int32_t exponent_after = 0;
  for (;;) {
    int c = peek();
    if (!is_digit(c)) break;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (overflows_u64(significand, digit)) {
      return parse_decimal_overflow(positive, significand, saturating_add(exponent_before, exponent_after), out);
    }
    eat();
    significand = significand * 10 + digit;
    exponent_after = saturating_add(exponent_after, -1);
  }
  // At least one digit must follow the point.
  if (exponent_after == 0) {
    // Both fail, but with different codes: "1.x" is an invalid number, "1." an early end.
    if (peek() != kEof) return fail_peek(ErrorCode::InvalidNumber);
    return fail_peek(ErrorCode::EofWhileParsingValue);
  }
  std::int32_t exponent = saturating_add(exponent_before, exponent_after);
  int c = peek();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent, out);
  return f64_from_parts(positive, significand, exponent, out);
}

bool Reader::parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent, Number& out) {
  // Further digits cannot change the value beyond its precision: skip them.
  while (is_digit(peek())) eat();
  int c = peek();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent, out);
  return f64_from_parts(positive, significand, exponent, out);
}

bool Reader::parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp, Number& out) {
  eat();  // 'e' or 'E'
  bool positive_exp = true;
  int sign = peek();
  if (sign == '+') {
    eat();
  } else if (sign == '-') {
    eat();
    positive_exp = false;
  }
  if (index_ >= text_.size()) return fail_here(ErrorCode::EofWhileParsingValue);
  char first = text_[index_++];
  if (first < '0' || first > '9') return fail_here(ErrorCode::InvalidNumber);
  std::int32_t exp = first - '0';
  for (;;) {
    int c = peek();
    if (!is_digit(c)) break;
    eat();
    std::int32_t digit = c - '0';
    if (overflows_i32(exp, digit)) return parse_exponent_overflow(positive, significand == 0, positive_exp, out);
    exp = exp * 10 + digit;
  }
  // exp is never negative, so -exp cannot overflow. For 12.5e3 the exponents -1 and 3 give 2, that
  // is 125 * 10^2.
  std::int32_t final_exp = positive_exp ? saturating_add(starting_exp, exp) : saturating_add(starting_exp, -exp);
  return f64_from_parts(positive, significand, final_exp, out);
}

// Decides without the exact exponent: 1e99999999999 fails, while 0e99999999999 and 1e-99999999999
// read as zero with the sign kept. On success the remaining digits are eaten so that the caller
// resumes after the token.
bool Reader::parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp, Number& out) {
  // A huge positive exponent of a non-zero number cannot be represented.
  if (!zero_significand && positive_exp) return fail_here(ErrorCode::NumberOutOfRange);
  while (is_digit(peek())) eat();
  out.kind = Number::Kind::F64;
  out.f = positive ? 0.0 : -0.0;
  return true;
}

bool Reader::f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent, Number& out) {
  // The value is the correctly rounded conversion of the whole token (every digit counts); the
  // parts read so far only tell an overflow from an underflow.
  double f = 0.0;
  // number_start_ and index_ bound the token, so the number must have been eaten to its end before
  // this call.
  const char* first = text_.data() + number_start_;
  const char* last = text_.data() + index_;
  std::from_chars_result r = std::from_chars(first, last, f, std::chars_format::general);
  // The exponent's sign is enough to tell the two apart: a non-zero significand lies between 1 and
  // about 1.8e19, so leaving the range of a double upwards takes a positive exponent and downwards
  // a negative one. 1e400 fails, 1e-400 gives 0.
  if (r.ec == std::errc::result_out_of_range) {
    // Out of range with a value of at least 1 is an overflow; otherwise the number is below the
    // smallest subnormal and reads as zero.
    if (significand != 0 && exponent > 0) return fail_here(ErrorCode::NumberOutOfRange);
    f = 0.0;
  } else if (r.ec != std::errc() || r.ptr != last) {
    // The grammar was checked while reading; fall back to the parts should the conversion refuse.
    f = static_cast<double>(significand);
    for (std::int32_t e = exponent; e > 0; --e) f *= 10.0;
    for (std::int32_t e = exponent; e < 0; ++e) f /= 10.0;
  }
  // An overflow in from_chars has been handled above as an error, so infinity can come only from
  // the multiplications of the fallback.
  if (f == __builtin_inf()) return fail_here(ErrorCode::NumberOutOfRange);
  out.kind = Number::Kind::F64;
  out.f = positive ? f : -f;
  return true;
}

// ---- strings ----------------------------------------------------------------------------------

void Reader::scratch_append(const char* p, std::size_t n) {
  // Leaves before memcpy can be given the null pointer of an unallocated buffer.
  if (n == 0) return;
  Scratch& s = scratch_;
  if (s.cap - s.len < n) {
    // Capacity doubles, but at least to what is needed and never below 8: with cap 8, len 6 and n
    // 5 it becomes 16.
    std::size_t need = s.len + n;
    std::size_t cap = s.cap * 2;
    if (cap < need) cap = need;
    if (cap < 8) cap = 8;
    s.ptr = static_cast<char*>(s.cap == 0 ? support::heap_alloc(cap, 1) : support::heap_resize(s.ptr, s.cap, 1, cap));
    s.cap = cap;
  }
  std::memcpy(s.ptr + s.len, p, n);
  s.len += n;
}

// Appends c in UTF-8; U+00E9 becomes C3 A9. Surrogates are not checked here, so the caller must
// rule them out.
void Reader::scratch_push_code_point(std::uint32_t c) {
  char b[4];
  std::size_t n;
  if (c < 0x80) {
    b[0] = static_cast<char>(c);
    n = 1;
  } else if (c < 0x800) {
    b[0] = static_cast<char>(0xC0 | (c >> 6));
    b[1] = static_cast<char>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (c >> 12));
    b[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (c >> 18));
    b[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (c & 0x3F));
    n = 4;
  }
  scratch_append(b, n);
}

bool Reader::parse_string(std::string_view& out) {
  // The buffer is kept between strings and only its length is reset, so a view of an earlier
  // escaped string may be overwritten.
  scratch_.len = 0;
  std::size_t start = index_;
  bool copied = false;
  for (;;) {
    if (index_ >= text_.size()) return fail_here(ErrorCode::EofWhileParsingString);
    unsigned char c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      if (!copied) {
        out = text_.substr(start, index_ - start);
      } else {
        scratch_append(text_.data() + start, index_ - start);
        out = std::string_view(scratch_.ptr, scratch_.len);
      }
      ++index_;
      return true;
    }
    if (c == '\\') {
      // The run before the backslash is copied first, to keep the bytes in order.
      scratch_append(text_.data() + start, index_ - start);
      copied = true;
      ++index_;
      if (!parse_escape()) return false;
      start = index_;
      continue;
    }
    if (c < 0x20) {
      // Eaten so that the position counts it; a raw line feed is thus reported at column 0 of the
      // next line.
      ++index_;
      return fail_here(ErrorCode::ControlCharacterWhileParsingString);
    }
    ++index_;
  }
}

bool Reader::parse_escape() {
  if (index_ >= text_.size()) return fail_here(ErrorCode::EofWhileParsingString);
  char c = text_[index_++];
  char plain;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': return parse_unicode_escape();
    default: return fail_here(ErrorCode::InvalidEscape);
  }
  scratch_append(&plain, 1);
  return true;
}

bool Reader::decode_hex_escape(std::uint32_t& out) {
  // Fewer than four bytes left is an early end, whatever those bytes are, and the position moves
  // to the end of the text.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return fail_here(ErrorCode::EofWhileParsingString);
  }
  std::uint32_t n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_value(static_cast<unsigned char>(text_[index_]));
    ++index_;
    if (v < 0) return fail_here(ErrorCode::InvalidEscape);
    n = (n << 4) + static_cast<std::uint32_t>(v);
  }
  out = n;
  return true;
}

// Code points above U+FFFF come as two escapes, a value in D800-DBFF then one in DC00-DFFF; either
// one alone fails.
bool Reader::parse_unicode_escape() {
  std::uint32_t n;
  if (!decode_hex_escape(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(ErrorCode::LoneLeadingSurrogateInHexEscape);
  if (n < 0xD800 || n > 0xDBFF) {
    scratch_push_code_point(n);
    return true;
  }
  // A leading surrogate: a trailing one must follow as a second escape.
  if (index_ >= text_.size()) return fail_here(ErrorCode::EofWhileParsingString);
  if (text_[index_] != '\\') {
    ++index_;
    return fail_here(ErrorCode::UnexpectedEndOfHexEscape);
  }
  ++index_;
  if (index_ >= text_.size()) return fail_here(ErrorCode::EofWhileParsingString);
  if (text_[index_] != 'u') {
    ++index_;
    return fail_here(ErrorCode::UnexpectedEndOfHexEscape);
  }
  ++index_;
  std::uint32_t n2;
  if (!decode_hex_escape(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(ErrorCode::LoneLeadingSurrogateInHexEscape);
  // D83D leaves 3D and DE00 leaves 200; joined as two 10-bit halves they are F600, and adding
  // 10000 gives U+1F600, all in hexadecimal.
  scratch_push_code_point((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

}  // namespace nembra_entry::json
