// Owned text's growth and the low-level formatting routines: integers, hexadecimal, debug strings
// and floating-point numbers.
#include "support/text.h"

#include <charconv>
#include <iterator>
#include <cstring>

#include "support/heap.h"

namespace support {

// Grows by doubling, starting at 8 bytes, or straight to the needed size when doubling is too
// small: capacity 8 holding 6 bytes and asked for 20 more grows to 26, not 16. A capacity of zero
// means there is no block yet, which selects allocation over resizing.
void Text::reserve_more(std::size_t extra) {
  if (cap_ - len_ >= extra) return;
  std::size_t need = len_ + extra;
  std::size_t n = cap_ == 0 ? 8 : cap_ * 2;
  if (n < need) n = need;
  ptr_ = static_cast<char*>(cap_ == 0 ? heap_alloc(n, 1) : heap_resize(ptr_, cap_, 1, n));
  cap_ = n;
}

Text& Text::append(std::string_view s) {
  // Empty input returns before any allocation, so a text that has received no bytes keeps a null
  // pointer, which must not reach memcpy.
  if (s.empty()) return *this;
  reserve_more(s.size());
  // The source must not be a view of this text's own bytes: growing may already have moved the
  // block they were in.
  std::memcpy(ptr_ + len_, s.data(), s.size());
  len_ += s.size();
  return *this;
}

Text& Text::append(char c) { return append(std::string_view(&c, 1)); }

// Writes no terminator and returns the length. The caller must provide room for 20 characters, the
// length of 18446744073709551615.
std::size_t format_u64(char* out, std::uint64_t v) {
  char tmp[20];
  std::size_t n = 0;
  // The digits come out lowest first, hence the reversal below; testing at the end of the loop
  // makes zero print as "0".
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

std::size_t format_i64(char* out, std::int64_t v) {
  if (v < 0) {
    out[0] = '-';
    // Negating in unsigned arithmetic keeps the most negative value defined: -2^63 becomes
    // 9223372036854775808, which a signed negation could not hold.
    return 1 + format_u64(out + 1, 0 - static_cast<std::uint64_t>(v));
  }
  return format_u64(out, static_cast<std::uint64_t>(v));
}

Text& Text::append_u64(std::uint64_t v) {
  char b[24];
  return append(std::string_view(b, format_u64(b, v)));
}

Text& Text::append_i64(std::int64_t v) {
  char b[24];
  return append(std::string_view(b, format_i64(b, v)));
}

// Fills the array from its end, padding with zeros up to min_digits, which must not exceed 16. For
// example, 10 with min_digits 2 gives "0a".
Text& Text::append_hex(std::uint64_t v, int min_digits) {
  char b[16];
  int n = 0;
  do {
    b[15 - n] = "0123456789abcdef"[v & 15];
    v >>= 4;
    ++n;
  } while (v != 0 || n < min_digits);
  return append(std::string_view(b + 16 - n, static_cast<std::size_t>(n)));
}

namespace {

struct CodeRange {
  std::uint32_t first, last;
};

// The code points a quoted text escapes, from Unicode's character database (see the generator).
constexpr CodeRange kNotPrintable[] = {
#include "unicode_nonprintable.inc"
};

// The binary search in is_printable needs sorted ranges. Ranges that merely touch are refused too,
// so neighbours must be merged in the table.
constexpr bool ascending_and_disjoint() {
  for (std::size_t i = 0; i < std::size(kNotPrintable); ++i) {
    if (kNotPrintable[i].first > kNotPrintable[i].last) return false;
    if (i > 0 && kNotPrintable[i - 1].last + 1 >= kNotPrintable[i].first) return false;
  }
  return true;
}
static_assert(ascending_and_disjoint());

// Decodes the well-formed UTF-8 sequence that starts at s[i] into `cp` and returns its length;
// returns 0 when the bytes there are not one (a stray continuation byte, a truncated sequence, an
// overlong form, a surrogate, a code point above U+10FFFF).
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  // 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII. The bytes c3
  // a9 give 3 << 6 | 0x29, which is U+00E9.
  if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2;
    cp = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3;
    cp = lead & 0x0fu;
    // After 0xe0 or 0xf0 a low second byte would be overlong; after 0xed a high one would make a
    // surrogate, and after 0xf4 a value above U+10FFFF.
    if (lead == 0xe0) lo = 0xa0;
    if (lead == 0xed) hi = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4;
    cp = lead & 0x07u;
    if (lead == 0xf0) lo = 0x90;
    if (lead == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return 0;
    cp = (cp << 6) | (b & 0x3fu);
  }
  return len;
}

}  // namespace

bool is_printable(std::uint32_t cp) noexcept {
  std::size_t lo = 0, hi = std::size(kNotPrintable);  // first range whose end is at or above cp
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (kNotPrintable[mid].last < cp) lo = mid + 1;
    else hi = mid;
  }
  return lo == std::size(kNotPrintable) || kNotPrintable[lo].first > cp;
}

Text& Text::append_debug_str(std::string_view s) {
  append('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(s, i, cp);
    if (len == 0) {
      // One bad byte is escaped at a time and decoding resumes at the next, so valid text after it
      // still shows normally.
      append("\\x");
      append_hex(static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
      case '"': append("\\\""); break;
      case '\\': append("\\\\"); break;
      case '\n': append("\\n"); break;
      case '\r': append("\\r"); break;
      case '\t': append("\\t"); break;
      case 0: append("\\0"); break;
      default:
        if (is_printable(cp)) {
          append(s.substr(i, len));
        } else {
          append("\\u{");
          append_hex(cp);
          append('}');
        }
    }
    i += len;
  }
  append('"');
  return *this;
}

// Shortest round-trip digits, then laid out without exponent.
static void append_plain_double(Text& t, double v, bool keep_point) {
  if (v != v) { t.append("NaN"); return; }
  if (v == __builtin_inf()) { t.append("inf"); return; }
  if (v == -__builtin_inf()) { t.append("-inf"); return; }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') { neg = true; sci.remove_prefix(1); }
  std::size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = 0;
  // from_chars does not accept a leading plus sign, so it is stepped over; a minus sign is left
  // for it to read.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  char digits[32];
  std::size_t nd = 0;
  for (char c : mant)
    if (c != '.') digits[nd++] = c;
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  if (neg) t.append('-');
  // value = 0.d1d2d3... * 10^(exp+1)
  int point = exp + 1;  // digits before the decimal point
  // 0.00125 has digits 125 and point -2, giving "0.", two zeros, then "125".
  if (point <= 0) {
    t.append("0.");
    for (int i = 0; i < -point; ++i) t.append('0');
    t.append(std::string_view(digits, nd));
  } else if (static_cast<std::size_t>(point) >= nd) {
    // 1500 has digits 15 and point 4, so two zeros are added, and ".0" if asked for.
    t.append(std::string_view(digits, nd));
    for (std::size_t i = nd; i < static_cast<std::size_t>(point); ++i) t.append('0');
    if (keep_point) t.append(".0");
  } else {
    // 12.5 has digits 125 and point 2, so the digits split into "12" and "5".
    t.append(std::string_view(digits, static_cast<std::size_t>(point)));
    t.append('.');
    t.append(std::string_view(digits + point, nd - static_cast<std::size_t>(point)));
  }
}

Text& Text::append_f64(double v) {
  append_plain_double(*this, v, false);
  return *this;
}

// Differs from append_f64 for finite whole numbers alone: 300 gives "300.0" instead of "300". NaN
// and the infinities get no point.
Text& Text::append_f64_point(double v) {
  append_plain_double(*this, v, true);
  return *this;
}

// Ownership of the block passes to the caller, who must read the capacity beforehand if it is
// needed for the release, since it is zeroed here. The text is left empty and can be appended to
// again.
char* Text::release_block() {
  char* p = ptr_;
  ptr_ = nullptr;
  cap_ = len_ = 0;
  return p;
}

}  // namespace support
