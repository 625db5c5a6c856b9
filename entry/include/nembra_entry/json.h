// JSON values and the ordered map of the parsed hyperparameters. Everything here is inline so that
// building and releasing a map is metered (and its heap requests counted) in the code that does it.
//
// A Map keeps its entries sorted by the byte-wise order of the UTF-8 keys; inserting a key that is
// already present keeps the key and replaces the value (the earlier value is released).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "support/heap.h"
#include "support/vec.h"

namespace nembra_entry::json {

// Owned UTF-8 text, allocated with exactly its length (no block when empty).
class Str {
 public:
  Str() noexcept = default;
  explicit Str(std::string_view s) {
    if (s.empty()) return;
    ptr_ = static_cast<char*>(support::heap_alloc(s.size(), 1));
    std::memcpy(ptr_, s.data(), s.size());
    len_ = s.size();
  }
  Str(const Str&) = delete;
  Str& operator=(const Str&) = delete;
  Str(Str&& o) noexcept : ptr_(o.ptr_), len_(o.len_) { o.ptr_ = nullptr; o.len_ = 0; }
  Str& operator=(Str&& o) noexcept {
    if (this != &o) {
      reset();
      ptr_ = o.ptr_; len_ = o.len_;
      o.ptr_ = nullptr; o.len_ = 0;
    }
    return *this;
  }
  ~Str() { reset(); }
  std::string_view view() const { return {ptr_, len_}; }

 private:
  void reset() {
    if (ptr_ != nullptr) support::heap_release(ptr_, len_, 1);
    ptr_ = nullptr;
    len_ = 0;
  }
  char* ptr_ = nullptr;
  std::size_t len_ = 0;
};

// Byte-wise comparison of two keys: <0, 0, >0.
inline int compare_keys(std::string_view a, std::string_view b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

struct Entry;
class Value;

class Map {
 public:
  Map() noexcept = default;
  Map(Map&&) noexcept = default;
  Map& operator=(Map&&) noexcept = default;

  // The value under key, or null.
  const Value* get(std::string_view key) const;
  // Inserts or replaces (the later value wins; the earlier one is released here).
  void insert(Str key, Value value);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Entry* begin() const { return entries_.begin(); }
  const Entry* end() const { return entries_.end(); }

 private:
  // Index of the first entry whose key is not less than key.
  std::size_t lower_bound(std::string_view key) const;
  support::Vec<Entry> entries_;
};

enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

class Value {
 public:
  Value() noexcept : u64_(0) {}
  static Value null() { return Value(); }
  static Value boolean(bool b) { Value v; v.kind_ = Kind::Bool; v.bool_ = b; return v; }
  static Value u64(std::uint64_t x) { Value v; v.kind_ = Kind::U64; v.u64_ = x; return v; }
  static Value i64(std::int64_t x) { Value v; v.kind_ = Kind::I64; v.i64_ = x; return v; }
  static Value f64(double x) { Value v; v.kind_ = Kind::F64; v.f64_ = x; return v; }
  static Value string(Str s) {
    Value v;
    v.kind_ = Kind::String;
    ::new (&v.str_) Str(static_cast<Str&&>(s));
    return v;
  }
  static Value array(support::Vec<Value> a) {
    Value v;
    v.kind_ = Kind::Array;
    ::new (&v.arr_) support::Vec<Value>(static_cast<support::Vec<Value>&&>(a));
    return v;
  }
  static Value object(Map m) {
    Value v;
    v.kind_ = Kind::Object;
    ::new (&v.obj_) Map(static_cast<Map&&>(m));
    return v;
  }

  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  Value(Value&& o) noexcept : u64_(0) { take(o); }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  ~Value() { reset(); }

  Kind kind() const { return kind_; }
  bool as_bool() const { return bool_; }
  std::uint64_t as_u64() const { return u64_; }
  std::int64_t as_i64() const { return i64_; }
  double as_f64() const { return f64_; }
  std::string_view as_string() const { return str_.view(); }
  const support::Vec<Value>& as_array() const { return arr_; }
  const Map& as_object() const { return obj_; }

 private:
  void take(Value& o) noexcept {
    kind_ = o.kind_;
    switch (o.kind_) {
      case Kind::String: ::new (&str_) Str(static_cast<Str&&>(o.str_)); o.str_.~Str(); break;
      case Kind::Array:
        ::new (&arr_) support::Vec<Value>(static_cast<support::Vec<Value>&&>(o.arr_));
        o.arr_.~Vec();
        break;
      case Kind::Object: ::new (&obj_) Map(static_cast<Map&&>(o.obj_)); o.obj_.~Map(); break;
      default: u64_ = o.u64_; break;
    }
    o.kind_ = Kind::Null;
    o.u64_ = 0;
  }
  void reset() noexcept {
    switch (kind_) {
      case Kind::String: str_.~Str(); break;
      case Kind::Array: arr_.~Vec(); break;
      case Kind::Object: obj_.~Map(); break;
      default: break;
    }
    kind_ = Kind::Null;
    u64_ = 0;
  }

  Kind kind_ = Kind::Null;
  union {
    bool bool_;
    std::uint64_t u64_;
    std::int64_t i64_;
    double f64_;
    Str str_;
    support::Vec<Value> arr_;
    Map obj_;
  };
};

struct Entry {
  Str key;
  Value value;
};

inline std::size_t Map::lower_bound(std::string_view key) const {
  std::size_t lo = 0, hi = entries_.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (compare_keys(entries_[mid].key.view(), key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

inline const Value* Map::get(std::string_view key) const {
  std::size_t i = lower_bound(key);
  if (i < entries_.size() && compare_keys(entries_[i].key.view(), key) == 0) return &entries_[i].value;
  return nullptr;
}

inline void Map::insert(Str key, Value value) {
  std::size_t i = lower_bound(key.view());
  if (i < entries_.size() && compare_keys(entries_[i].key.view(), key.view()) == 0) {
    entries_[i].value = static_cast<Value&&>(value);
    return;
  }
  entries_.push(Entry{static_cast<Str&&>(key), static_cast<Value&&>(value)});
  std::size_t last = entries_.size() - 1;
  if (i != last) {
    // Entries are relocated bitwise (as the vector's own growth does).
    alignas(Entry) unsigned char tmp[sizeof(Entry)];
    Entry* base = entries_.data();
    std::memcpy(tmp, static_cast<void*>(base + last), sizeof(Entry));
    std::memmove(static_cast<void*>(base + i + 1), static_cast<void*>(base + i), (last - i) * sizeof(Entry));
    std::memcpy(static_cast<void*>(base + i), tmp, sizeof(Entry));
  }
}

}  // namespace nembra_entry::json
