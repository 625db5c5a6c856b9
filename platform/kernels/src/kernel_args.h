// Argument kinds of a kernel contract list: the parameter each kind takes in a kernel's signature,
// the type a kernel sees, and how it is read from a launch.
#pragma once
#include <cstdint>

#include "nembra_kernels/abi.h"

namespace nembra_kernels::arg {

struct U32 {
  using type = std::uint32_t;
  static constexpr Param param = Param::U32;
  static type read(const Launch& l, std::uint32_t i) { return l.u32(i); }
};

// A 4-byte scalar the kernel reads as signed.
struct I32 {
  using type = std::int32_t;
  static constexpr Param param = Param::U32;
  static type read(const Launch& l, std::uint32_t i) { return l.i32(i); }
};

template <class T>
struct Buf {
  using type = Span<T>;
  static constexpr Param param = Param::Buf;
  static type read(const Launch& l, std::uint32_t i) { return l.buf<T>(i); }
};

using BufU32 = Buf<std::uint32_t>;
using BufI32 = Buf<std::int32_t>;
using BufU64 = Buf<std::uint64_t>;

}  // namespace nembra_kernels::arg
