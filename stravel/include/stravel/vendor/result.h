// What the vendor libraries' result layers share: "a T or an error value" (Result<T, E>), the
// borrowed text a vendor library hands out (CStr), and the printed form of an error value on a
// standard stream, which is its display form whatever width, fill or flags the stream holds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/text.h"

namespace stravel::vendor {

// A NUL-terminated text owned by a vendor library (valid while the library stays loaded, which is
// for the rest of the process): its address and its length counted up to and including the NUL.
// A null address (the library answered with none) has length 0 and reads as an empty text.
struct CStr {
  const char* ptr;
  std::size_t len;

  static CStr borrow(const char* p) {
    if (p == nullptr) return CStr{nullptr, 0};
    return CStr{p, std::char_traits<char>::length(p) + 1};
  }
  std::string_view view() const { return ptr == nullptr ? std::string_view() : std::string_view(ptr, len - 1); }
};

// "A T or an E". E is a plain value (a status); move-only when T is. Test ok() before value().
template <class T, class E>
class [[nodiscard]] Result {
  static_assert(std::is_trivially_copyable_v<E>);

 public:
  Result(T&& v) : ok_(true) { ::new (&value_) T(std::move(v)); }  // NOLINT: implicit on purpose
  Result(const T& v) requires std::is_trivially_copyable_v<T> : ok_(true) { ::new (&value_) T(v); }  // NOLINT
  Result(E e) : ok_(false) { err_ = e; }  // NOLINT
  Result(Result&& o) : ok_(o.ok_) {
    if (ok_) ::new (&value_) T(std::move(o.value_));
    else err_ = o.err_;
  }
  Result& operator=(Result&& o) {
    if (this != &o) {
      if (ok_) value_.~T();
      ok_ = o.ok_;
      if (ok_) ::new (&value_) T(std::move(o.value_));
      else err_ = o.err_;
    }
    return *this;
  }
  Result(const Result&) = delete;
  // A release that may fault (a destroy whose failure is a fault) unwinds out of the holder too.
  ~Result() noexcept(noexcept(std::declval<T&>().~T())) {
    if (ok_) value_.~T();
  }

  bool ok() const { return ok_; }
  bool is_err() const { return !ok_; }
  E error() const { return err_; }
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  // Moves the value out (the Result keeps a moved-from T).
  T take() { return std::move(value_); }

 private:
  bool ok_;
  union {
    T value_;
    E err_;
  };
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E e) : ok_(false), err_(e) {}  // NOLINT
  bool ok() const { return ok_; }
  bool is_err() const { return !ok_; }
  E error() const { return err_; }

 private:
  bool ok_ = true;
  E err_{};
};

// A vendor status's debug form: its name, or `<type>(<n>)` for a value the library's table lacks.
inline void append_status_debug(support::Text& out, const char* name, std::string_view type, std::uint32_t status) {
  if (name != nullptr) {
    out.append(name);
  } else {
    out.append(type).append('(').append_u64(status).append(')');
  }
}

// The debug form of an error value that holds only a status: `<type>(<status>)`, or the same as a
// multi-line tuple when `alternate`; `status_debug` writes the status.
inline void append_status_tuple(support::Text& out, std::string_view type, bool alternate,
                                void (*status_debug)(support::Text&, std::uint32_t), std::uint32_t status) {
  out.append(type).append(alternate ? "(\n    " : "(");
  status_debug(out, status);
  out.append(alternate ? ",\n)" : ")");
}

// The printed form of an error value on a standard stream: its display form, written unformatted
// (so the stream's width, fill, precision and flags change nothing); the width is used up as a
// formatted insertion would use it.
template <class OStream, class E>
OStream& print_display(OStream& os, const E& e) {
  support::Text t;
  e.display_fmt(t);
  os.width(0);
  os.write(t.data(), static_cast<std::streamsize>(t.size()));
  return os;
}

}  // namespace stravel::vendor
