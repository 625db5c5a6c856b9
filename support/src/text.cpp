// Owned text's growth and the low-level formatting routines: integers, hexadecimal, debug strings
// and floating-point numbers.
#include "support/text.h"

#include <charconv>
#include <cstring>

#include "support/heap.h"

namespace support {

void Text::reserve_more(std::size_t extra) {
  if (cap_ - len_ >= extra) return;
  std::size_t need = len_ + extra;
  std::size_t n = cap_ == 0 ? 8 : cap_ * 2;
  if (n < need) n = need;
  ptr_ = static_cast<char*>(cap_ == 0 ? heap_alloc(n, 1) : heap_resize(ptr_, cap_, 1, n));
  cap_ = n;
}

Text& Text::append(std::string_view s) {
  if (s.empty()) return *this;
  reserve_more(s.size());
  std::memcpy(ptr_ + len_, s.data(), s.size());
  len_ += s.size();
  return *this;
}

Text& Text::append(char c) { return append(std::string_view(&c, 1)); }

std::size_t format_u64(char* out, std::uint64_t v) {
  char tmp[20];
  std::size_t n = 0;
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

Text& Text::append_debug_str(std::string_view s) {
  append('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': append("\\\""); break;
      case '\\': append("\\\\"); break;
      case '\n': append("\\n"); break;
      case '\r': append("\\r"); break;
      case '\t': append("\\t"); break;
      case '\0': append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          append("\\u{");
          append_hex(c);
          append('}');
        } else {
          append(static_cast<char>(c));
        }
    }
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
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  char digits[32];
  std::size_t nd = 0;
  for (char c : mant)
    if (c != '.') digits[nd++] = c;
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  if (neg) t.append('-');
  // value = 0.d1d2d3... * 10^(exp+1)
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    t.append("0.");
    for (int i = 0; i < -point; ++i) t.append('0');
    t.append(std::string_view(digits, nd));
  } else if (static_cast<std::size_t>(point) >= nd) {
    t.append(std::string_view(digits, nd));
    for (std::size_t i = nd; i < static_cast<std::size_t>(point); ++i) t.append('0');
    if (keep_point) t.append(".0");
  } else {
    t.append(std::string_view(digits, static_cast<std::size_t>(point)));
    t.append('.');
    t.append(std::string_view(digits + point, nd - static_cast<std::size_t>(point)));
  }
}

Text& Text::append_f64(double v) {
  append_plain_double(*this, v, false);
  return *this;
}

Text& Text::append_f64_point(double v) {
  append_plain_double(*this, v, true);
  return *this;
}

char* Text::release_block() {
  char* p = ptr_;
  ptr_ = nullptr;
  cap_ = len_ = 0;
  return p;
}

}  // namespace support
