// The benchmark's CPU-bound workload, compiled once per namespace (metered and plain).
#include "workload.h"

namespace WORKLOAD_NS {
namespace {

// Sorts the half-open range [lo, hi) in place; an empty or one-element range is left alone.
void insertion_sort(std::int32_t* a, std::size_t lo, std::size_t hi) {
  for (std::size_t i = lo + 1; i < hi; ++i) {
    std::int32_t v = a[i];
    std::size_t j = i;
    while (j > lo && a[j - 1] > v) {
      a[j] = a[j - 1];
      --j;
    }
    a[j] = v;
  }
}

std::int32_t median3(std::int32_t x, std::int32_t y, std::int32_t z) {
  if (x < y) return y < z ? y : (x < z ? z : x);
  return x < z ? x : (y < z ? z : y);
}

// Quicksort with a median-of-three pivot and Hoare partitioning; small ranges by insertion sort.
void quick_sort(std::int32_t* a, std::size_t lo, std::size_t hi) {
  while (hi - lo > 24) {
    // The pivot is a value from the range, so both scans below stop without bounds checks.
    std::int32_t pivot = median3(a[lo], a[lo + (hi - lo) / 2], a[hi - 1]);
    std::size_t i = lo, j = hi - 1;
    for (;;) {
      while (a[i] < pivot) ++i;
      while (a[j] > pivot) --j;
      if (i >= j) break;
      std::int32_t t = a[i];
      a[i] = a[j];
      a[j] = t;
      // Stepping past the swapped pair keeps runs equal to the pivot from looping forever.
      ++i;
      --j;
    }
    // Now [lo, mid) holds values <= pivot and [mid, hi) values >= pivot, neither side empty.
    std::size_t mid = j + 1;
    // Recursing only into the smaller side keeps the stack depth logarithmic, even for lopsided
    // splits.
    if (mid - lo < hi - mid) {
      quick_sort(a, lo, mid);
      lo = mid;
    } else {
      quick_sort(a, mid, hi);
      hi = mid;
    }
  }
  insertion_sort(a, lo, hi);
}

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::uint64_t sort_ints(std::int32_t* a, std::size_t n) {
  quick_sort(a, 0, n);
  std::uint64_t h = 0;
  // Order-sensitive, modulo 2^64: sorted {1, 2} gives 1 * 31 + 2 = 33.
  for (std::size_t i = 0; i < n; ++i) h = h * 31 + static_cast<std::uint32_t>(a[i]);
  return h;
}

std::uint64_t parse_text(const char* text, std::size_t len) {
  std::uint64_t sum = 0, words = 0, word_hash = 0;
  std::size_t i = 0;
  while (i < len) {
    while (i < len && is_space(text[i])) ++i;
    if (i >= len) break;
    bool neg = false;
    // A minus counts as a sign only directly before a digit; "-x" is a word, while "12ab" yields
    // 12, then "ab".
    if (text[i] == '-' && i + 1 < len && is_digit(text[i + 1])) {
      neg = true;
      ++i;
    }
    if (is_digit(text[i])) {
      std::uint64_t v = 0;
      while (i < len && is_digit(text[i])) v = v * 10 + static_cast<std::uint64_t>(text[i++] - '0');
      // Unsigned two's complement negation, so "12 -5" sums to 7.
      sum += neg ? ~v + 1 : v;
    } else {
      std::uint64_t h = 1469598103934665603ull;
      while (i < len && !is_space(text[i])) h = (h ^ static_cast<unsigned char>(text[i++])) * 1099511628211ull;
      // XOR ignores word order and cancels equal pairs; the word count still registers them.
      word_hash ^= h;
      ++words;
    }
  }
  return sum * 1000003u + words * 7919u + word_hash;
}

}  // namespace WORKLOAD_NS
