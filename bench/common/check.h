// Benchmarks stop at the first failing driver call: a figure measured after a failure means nothing.
#pragma once
#include <cstdio>
#include <cstdlib>

#define CHECK(call)                                                 \
  do {                                                              \
    unsigned r_ = static_cast<unsigned>(call);                      \
    if (r_ != 0) {                                                  \
      std::fprintf(stderr, "%s failed: %u\n", #call, r_);           \
      std::exit(1);                                                 \
    }                                                               \
  } while (0)
