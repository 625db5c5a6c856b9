// The stand-in driver's settings: which texts are whole numbers in range, which variable is read,
// and what the driver runs with when a setting is refused or asks for more threads than the
// machine has.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "settings.h"

namespace {

namespace settings = cpu_driver::settings;

// Sets (or, with nullptr, unsets) the three variables for one case and puts them back after it.
class Environment {
 public:
  // All three variables are written for every case, so a row that leaves one null runs with it
  // unset even when the shell that started the tests had exported it.
  Environment(const char* threads, const char* omp, const char* capacity) {
    put(settings::kThreadsVariable, threads);
    put(settings::kOmpThreadsVariable, omp);
    put(settings::kCapacityVariable, capacity);
  }
  ~Environment() {
    for (const char* v : {settings::kThreadsVariable, settings::kOmpThreadsVariable, settings::kCapacityVariable})
      unsetenv(v);
  }

 private:
  // Null and empty text differ: null removes the variable, while "" sets it to an empty value,
  // which counts as set and is refused.
  static void put(const char* name, const char* value) {
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }
};

// Leading zeros do not count towards overflow: 42 characters that spell 2^64 - 1 pass, while the
// 20 characters of 2^64 fail.
TEST(DriverSettings, OnlyDigitsInRangeAreAWholeNumber) {
  const struct {
    const char* text;
    // Both ends are inclusive: "0" passes with a least of 0 and fails with a least of 1.
    std::uint64_t least, most;
    bool whole;
    std::uint64_t value;
  } cases[] = {
      {"4", 1, 10, true, 4},
      {"0004", 1, 10, true, 4},
      {"18446744073709551615", 0, UINT64_MAX, true, UINT64_MAX},
      {"000000000000000000000018446744073709551615", 0, UINT64_MAX, true, UINT64_MAX},
      {"0", 0, 10, true, 0},
      {"0", 1, 10, false, 0},
      {"11", 1, 10, false, 0},
      {"18446744073709551616", 0, UINT64_MAX, false, 0},
      {"", 0, 10, false, 0},
      {"-1", 0, 10, false, 0},
      {"+1", 0, 10, false, 0},
      {" 1", 0, 10, false, 0},
      {"1 ", 0, 10, false, 0},
      {"4abc", 0, 10, false, 0},
      {"2.5", 0, 10, false, 0},
      {"1e9", 0, UINT64_MAX, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects 12345, so finding it afterwards shows that a refused text left the output
    // untouched.
    std::uint64_t v = 12345;
    EXPECT_EQ(settings::parse_whole(c.text, c.least, c.most, v), c.whole);
    EXPECT_EQ(v, c.whole ? c.value : 12345u);
  }
}

// NEMBRA_CPU_DRIVER_THREADS when set, else OMP_NUM_THREADS; a variable not read is not checked.
TEST(DriverSettings, TheFirstThreadVariableSetIsTheOneRead) {
  const struct {
    const char* threads;
    const char* omp;
    const char* capacity;
    // Matched as a prefix of the message, so a row may stop at "is not" and leave out the range.
    std::string refusal;  // empty: accepted
    // A refused thread setting gives all 8 CPUs and a request for 64 is capped to 8, while a
    // refused capacity leaves the thread count at 1.
    int runs_with;        // on a machine of 8 CPUs
  } cases[] = {
      {nullptr, nullptr, nullptr, "", 8},
      {"3", "2.5", nullptr, "", 3},
      {nullptr, "2", nullptr, "", 2},
      {nullptr, "2.5", nullptr, "OMP_NUM_THREADS='2.5' is not a whole number from 1 to 2147483647", 8},
      {"abc", "2", nullptr, "NEMBRA_CPU_DRIVER_THREADS='abc' is not a whole number from 1 to 2147483647", 8},
      {"", nullptr, nullptr, "NEMBRA_CPU_DRIVER_THREADS='' is not a whole number from 1 to 2147483647", 8},
      {"0", nullptr, nullptr, "NEMBRA_CPU_DRIVER_THREADS='0' is not", 8},
      {"-1", nullptr, nullptr, "NEMBRA_CPU_DRIVER_THREADS='-1' is not", 8},
      {"4abc", nullptr, nullptr, "NEMBRA_CPU_DRIVER_THREADS='4abc' is not", 8},
      {"64", nullptr, nullptr, "", 8},
      {"1", nullptr, "-1", "NEMBRA_CPU_DRIVER_CAPACITY='-1' is not a whole number from 0 to 18446744073709551615", 1},
      {"1", nullptr, "1e9", "NEMBRA_CPU_DRIVER_CAPACITY='1e9' is not", 1},
      {"1", nullptr, "\x01\xff", "NEMBRA_CPU_DRIVER_CAPACITY='\\x01\\xff' is not", 1},
  };
  for (const auto& c : cases) {
    // A null pointer cannot be made into a std::string, so unset variables are shown as "-".
    SCOPED_TRACE(std::string(c.threads ? c.threads : "-") + " / " + (c.omp ? c.omp : "-") + " / " +
                 (c.capacity ? c.capacity : "-"));
    // Must outlive both calls below, since each depends on the variables it sets.
    Environment env(c.threads, c.omp, c.capacity);
    const std::string refusal = settings::check();
    if (c.refusal.empty()) EXPECT_EQ(refusal, "");
    else EXPECT_EQ(refusal.rfind(c.refusal, 0), 0u) << refusal;
    // Asked for even after a refusal, because the driver must still get a usable count.
    EXPECT_EQ(settings::driver_threads(8), c.runs_with);
  }
}

TEST(DriverSettings, TheCapacityIsTheBytesGivenOrTheDefault) {
  const struct {
    const char* capacity;
    // 64 is the default passed in below, expected for unset and refused texts alike; "0" is a
    // valid capacity and stays 0.
    std::uint64_t bytes;
  } cases[] = {
      {nullptr, 64}, {"0", 0},    {"1000", 1000}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 64},
      {"-1", 64},    {"abc", 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity ? c.capacity : "unset");
    Environment env(nullptr, nullptr, c.capacity);
    EXPECT_EQ(settings::driver_capacity(64), c.bytes);
  }
}

}  // namespace
