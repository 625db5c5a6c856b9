// Owned byte text on the host heap with the low-level formatting routines. These routines are
// compiled without metering and make no heap accounting: texts they build are not counted. The
// release of a text (destructor, move assignment) is inline instead, so that metered code which
// drops a text lowers the in-use count like any other release it makes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/heap.h"

namespace support {

class Text {
 public:
  Text() noexcept = default;
  explicit Text(std::string_view s) { append(s); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  Text(Text&& o) noexcept : ptr_(o.ptr_), cap_(o.cap_), len_(o.len_) { o.ptr_ = nullptr; o.cap_ = o.len_ = 0; }
  Text& operator=(Text&& o) noexcept {
    if (this != &o) {
      if (cap_ != 0) heap_release(ptr_, cap_, 1);
      ptr_ = o.ptr_; cap_ = o.cap_; len_ = o.len_;
      o.ptr_ = nullptr; o.cap_ = o.len_ = 0;
    }
    return *this;
  }
  ~Text() {
    if (cap_ != 0) heap_release(ptr_, cap_, 1);
  }

  Text& append(std::string_view s);
  Text& append(char c);
  Text& append_u64(std::uint64_t v);
  Text& append_i64(std::int64_t v);
  Text& append_hex(std::uint64_t v, int min_digits = 1);  // lower-case, no prefix
  // The text in double quotes with the runtime's debug escapes, decoded as UTF-8 character by
  // character: \" \\ \n \r \t \0; every other character that is not printable (is_printable) as
  // \u{hex}; printable characters unchanged. A byte that does not begin a well-formed UTF-8
  // sequence (including each byte of a truncated, overlong or surrogate sequence) prints as \xhh,
  // two lower-case hexadecimal digits, and decoding goes on at the next byte.
  Text& append_debug_str(std::string_view s);
  // Shortest decimal text that reads back as the same double, never in exponent form
  // (1e300 prints all its digits); integral values get no fraction ("3", not "3.0").
  Text& append_f64(double v);
  // Same, but an integral finite value keeps a ".0" ("3.0"), as a float should print in messages.
  Text& append_f64_point(double v);

  std::string_view view() const { return {ptr_, len_}; }
  const char* data() const { return ptr_; }
  std::size_t size() const { return len_; }
  std::size_t capacity() const { return cap_; }
  void clear() { len_ = 0; }

  // Hands the block over: the caller releases it with capacity() bytes at alignment 1.
  char* release_block();

 private:
  void reserve_more(std::size_t extra);
  char* ptr_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t len_ = 0;
};

// Whether a quoted text shows the code point as it is. Not printable: the general categories
// control, format, surrogate, private use, line and paragraph separator, space separator other than
// U+0020, and unassigned code points (Unicode's character database, support/src/unicode_nonprintable.inc).
bool is_printable(std::uint32_t cp) noexcept;

// Number to text into a caller buffer; returns the number of bytes written (at most 20).
std::size_t format_u64(char* out, std::uint64_t v);
std::size_t format_i64(char* out, std::int64_t v);

}  // namespace support
