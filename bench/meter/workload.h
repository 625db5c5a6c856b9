// A CPU-bound workload built twice, with and without the meter pass, into two namespaces.
#pragma once
#include <cstddef>
#include <cstdint>

#define METER_BENCH_DECLARE(ns)                                                   \
  namespace ns {                                                                  \
  /* Sorts a[0..n) ascending; returns a checksum of the sorted order. */          \
  std::uint64_t sort_ints(std::int32_t* a, std::size_t n);                        \
  /* Parses whitespace-separated numbers and words; returns a checksum. */        \
  std::uint64_t parse_text(const char* text, std::size_t len);                    \
  }

METER_BENCH_DECLARE(meter_bench_metered)
METER_BENCH_DECLARE(meter_bench_plain)
