// Growable array on the host heap. Growth happens on a push that finds the array full: the first
// growth makes room for 4 entries (8 for 1-byte entries, 1 for entries above 1024 bytes), each
// later growth doubles the capacity. The first block comes from allocate, later ones from resize,
// so every growth is exactly one heap request. Elements are relocated bitwise by resize, so T must
// be trivially relocatable (true for every type the library stores: scalars, pointers, owning
// handles without self-references).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "support/heap.h"

namespace support {

template <class T>
class Vec {
 public:
  Vec() noexcept = default;
  Vec(const Vec&) = delete;
  Vec& operator=(const Vec&) = delete;
  Vec(Vec&& o) noexcept : ptr_(o.ptr_), cap_(o.cap_), len_(o.len_) { o.ptr_ = nullptr; o.cap_ = o.len_ = 0; }
  Vec& operator=(Vec&& o) noexcept {
    if (this != &o) {
      reset();
      ptr_ = o.ptr_; cap_ = o.cap_; len_ = o.len_;
      o.ptr_ = nullptr; o.cap_ = o.len_ = 0;
    }
    return *this;
  }
  ~Vec() { reset(); }

  // A vector of n value-initialised entries in one allocation of exactly n entries.
  static Vec filled(std::size_t n, const T& v = T()) {
    Vec out;
    out.reserve_exact(n);
    for (std::size_t i = 0; i < n; ++i) ::new (out.ptr_ + i) T(v);
    out.len_ = n;
    return out;
  }

  static constexpr std::size_t min_capacity() {
    return sizeof(T) == 1 ? 8 : (sizeof(T) <= 1024 ? 4 : 1);
  }

  void push(T v) {
    if (len_ == cap_) grow();
    ::new (ptr_ + len_) T(std::move(v));
    ++len_;
  }

  template <class... Args>
  T& emplace(Args&&... args) {
    if (len_ == cap_) grow();
    T* p = ::new (ptr_ + len_) T(std::forward<Args>(args)...);
    ++len_;
    return *p;
  }

  void pop() { ptr_[--len_].~T(); }

  // Makes the capacity exactly n when it is smaller (one heap request), never shrinks.
  void reserve_exact(std::size_t n) {
    if (n <= cap_) return;
    set_capacity(n);
  }

  void clear() {
    while (len_ > 0) pop();
  }

  T* data() { return ptr_; }
  const T* data() const { return ptr_; }
  std::size_t size() const { return len_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return len_ == 0; }
  T& operator[](std::size_t i) { return ptr_[i]; }
  const T& operator[](std::size_t i) const { return ptr_[i]; }
  T& back() { return ptr_[len_ - 1]; }
  T* begin() { return ptr_; }
  T* end() { return ptr_ + len_; }
  const T* begin() const { return ptr_; }
  const T* end() const { return ptr_ + len_; }

  // Sets the length to n <= capacity() without constructing entries: for trivially copyable T
  // whose first n entries the caller has just written in place (a device read-back).
  void assume_init_len(std::size_t n) { len_ = n; }

  // Hands the block over: the caller releases it with capacity() * sizeof(T) bytes.
  T* release_block() {
    T* p = ptr_;
    ptr_ = nullptr; cap_ = len_ = 0;
    return p;
  }

 private:
  void grow() { set_capacity(cap_ == 0 ? min_capacity() : cap_ * 2); }

  void set_capacity(std::size_t n) {
    if (cap_ == 0) {
      ptr_ = static_cast<T*>(heap_alloc(n * sizeof(T), alignof(T)));
    } else {
      ptr_ = static_cast<T*>(heap_resize(ptr_, cap_ * sizeof(T), alignof(T), n * sizeof(T)));
    }
    cap_ = n;
  }

  void reset() {
    clear();
    if (cap_ != 0) heap_release(ptr_, cap_ * sizeof(T), alignof(T));
    ptr_ = nullptr;
    cap_ = 0;
  }

  T* ptr_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t len_ = 0;
};

}  // namespace support
