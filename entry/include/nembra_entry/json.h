// JSON values and the ordered map of the parsed hyperparameters. Everything here is inline so that
// building and releasing a map is metered (and its heap requests counted) in the code that does it.
//
// A Map is built by appending entries in text order and then finishing it once: finishing sorts the
// entries by the byte-wise order of the UTF-8 keys and keeps one entry per key, the first key with
// the last value (the earlier values are released). Building takes O(n log n) whatever the order
// of the keys in the text.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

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
  ~Map() { release_entries(); }

  // The value under key, or null (on a finished map).
  const Value* get(std::string_view key) const;
  // Adds an entry after the others, in any key order; duplicates are resolved by finish().
  void append(Str key, Value value);
  // Sorts the entries by key and keeps, for a key given more than once, its first key with its
  // last value, releasing the others.
  void finish();

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Entry* begin() const { return entries_.begin(); }
  const Entry* end() const { return entries_.end(); }

 private:
  // Releases the entries last first, as the vector would; once sorted, the key blocks lie all over
  // the heap, so the ones a few entries ahead are fetched early.
  void release_entries();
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
    ::new (&v.str_) Str(std::move(s));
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
    ::new (&v.obj_) Map(std::move(m));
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
      case Kind::String: ::new (&str_) Str(std::move(o.str_)); o.str_.~Str(); break;
      case Kind::Array:
        ::new (&arr_) support::Vec<Value>(static_cast<support::Vec<Value>&&>(o.arr_));
        o.arr_.~Vec();
        break;
      case Kind::Object: ::new (&obj_) Map(std::move(o.obj_)); o.obj_.~Map(); break;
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

inline void Map::release_entries() {
  for (std::size_t i = entries_.size(); i > 0; --i) {
    if (i > 8) __builtin_prefetch(entries_[i - 9].key.view().data());
    entries_.pop();
  }
}

inline void Map::append(Str key, Value value) {
  entries_.push(Entry{std::move(key), std::move(value)});
}

// A key as the sort sees it: its first 8 bytes as a big-endian number (zero-padded), which orders
// most pairs without touching the entry, and its entry's place, where a tie finds the whole key.
struct SortKey {
  std::uint64_t prefix;
  std::size_t pos;
};

inline std::uint64_t key_prefix(std::string_view key) {
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i)
    prefix = (prefix << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
  return prefix;
}

inline void Map::finish() {
  const std::size_t n = entries_.size();
  Entry* e = entries_.data();
  bool ascending = true;
  for (std::size_t i = 1; i < n && ascending; ++i) ascending = compare_keys(e[i - 1].key.view(), e[i].key.view()) < 0;
  if (ascending) return;

  // The entries in key order, equal keys in text order. Only equal prefixes read the keys.
  support::Vec<SortKey> order;
  order.reserve_exact(n);
  for (std::size_t i = 0; i < n; ++i) order.push(SortKey{key_prefix(e[i].key.view()), i});
  std::sort(order.begin(), order.end(), [e](const SortKey& a, const SortKey& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int c = compare_keys(e[a.pos].key.view(), e[b.pos].key.view());
    return c < 0 || (c == 0 && a.pos < b.pos);
  });
  // Whether sorted places i and i + 1 hold equal keys, noted before the entries move (a run of
  // equal keys is then found without reading them again).
  auto same_as_next = [&](std::size_t i) {
    return order[i].prefix == order[i + 1].prefix &&
           compare_keys(e[order[i].pos].key.view(), e[order[i + 1].pos].key.view()) == 0;
  };
  bool any_equal = false;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (same_as_next(i)) {
      order[i].prefix = 1;  // reused as the mark: equal to the next
      any_equal = true;
    } else {
      order[i].prefix = 0;
    }
  }
  order[n - 1].prefix = 0;
  // The entries gathered in that order into a block of their own (relocated bitwise, as the
  // vector's own growth does); the reads ahead are prefetched, as they land all over the old block.
  support::Vec<Entry> sorted;
  sorted.reserve_exact(n);
  Entry* to = sorted.data();
  for (std::size_t k = 0; k < n; ++k) {
    if (k + 16 < n) __builtin_prefetch(e + order[k + 16].pos);
    std::memcpy(static_cast<void*>(to + k), static_cast<const void*>(e + order[k].pos), sizeof(Entry));
  }
  sorted.assume_init_len(n);
  entries_.assume_init_len(0);  // its entries now live in sorted
  entries_ = static_cast<support::Vec<Entry>&&>(sorted);
  e = entries_.data();
  if (!any_equal) return;
  // One entry per run of equal keys, moved down over the entries dropped; every entry left behind
  // is released when it is overwritten or popped.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i;
    while (order[j].prefix != 0) ++j;  // j: the last of the run
    if (j > i) e[i].value = std::move(e[j].value);
    if (kept != i) e[kept] = std::move(e[i]);
    ++kept;
    i = j + 1;
  }
  while (entries_.size() > kept) entries_.pop();
}

}  // namespace nembra_entry::json
