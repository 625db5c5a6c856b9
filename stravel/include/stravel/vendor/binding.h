// The shape every vendor binding shares: a function named like its entry point that completes the
// library's table when needed and calls the entry point's slot with its arguments unchanged.
//
// A table description `T` (one per library, in its sys header) provides
//   static loader::Cell<Lib>& cell();            the library's process-wide cell
//   static void init();                           its one-time initialiser (cold path)
//   [[noreturn]] static void null_slot(size_t);  the fault for a slot left without an address
//   template <size_t Slot, class... A> static void meter(const A&...);   runs before anything else
// Bindings are references to Binding<...>::call, so `loaded::cudaMalloc(&p, n)` is a direct call.
#pragma once
#include <atomic>
#include <cstddef>

#include "stravel/loader_cell.h"

namespace stravel::vendor {

template <class T, std::size_t Slot, auto Member, class F>
struct Binding;

template <class T, std::size_t Slot, auto Member, class R, class... A>
struct Binding<T, Slot, Member, R(A...)> {
  // The common path: the metering step (only cuBLAS has one), one acquire load and comparison, one
  // load of the slot and a tail call. Everything else is on the cold path.
  static R call(A... a) {
    T::template meter<Slot>(a...);
    auto& cell = T::cell();
    if (cell.state.load(std::memory_order_acquire) == loader::kComplete) [[likely]] {
      if (R (*entry)(A...) = cell.lib.*Member) [[likely]]
        return entry(a...);
    }
    return cold(a...);
  }

  // Completes the table (the caller's arguments kept aside meanwhile), then calls the slot, or
  // faults for a slot left without an address.
  [[gnu::noinline, gnu::cold]] static R cold(A... a) {
    auto& cell = T::cell();
    if (cell.state.load(std::memory_order_acquire) != loader::kComplete) T::init();
    R (*entry)(A...) = cell.lib.*Member;
    if (entry == nullptr) T::null_slot(Slot);
    return entry(a...);
  }
};

// Byte-wise ascending order of a table's names (as strcmp compares them), checked at build time.
consteval bool names_ascend(const char* const* names, std::size_t count) {
  auto less = [](const char* a, const char* b) {
    for (;; ++a, ++b) {
      unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
      if (x != y) return x < y;
      if (x == 0) return false;
    }
  };
  for (std::size_t i = 1; i < count; ++i)
    if (!less(names[i - 1], names[i])) return false;
  return true;
}

// Source lines strictly rising with the slot, from `first` to `last`.
consteval bool lines_rise(const std::uint32_t* lines, std::size_t count, std::uint32_t first, std::uint32_t last) {
  for (std::size_t i = 1; i < count; ++i)
    if (lines[i] <= lines[i - 1]) return false;
  return lines[0] == first && lines[count - 1] == last;
}

}  // namespace stravel::vendor
