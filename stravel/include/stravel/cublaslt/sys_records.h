// The cuBLASLt bindings' one record with a default (all bytes zero, see stravel::zeroed): a buffer
// base address and a signed 32-bit size.
#pragma once
#include <cstdint>

#include "stravel/driver/sys_records.h"

namespace stravel::cublaslt::sys {

struct __sbuf {
  unsigned char* base;
  std::int32_t size;
};
static_assert(sizeof(__sbuf) == 16);

}  // namespace stravel::cublaslt::sys
