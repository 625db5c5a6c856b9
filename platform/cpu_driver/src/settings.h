// The stand-in driver's settings from the environment: the CPU threads that run kernel blocks and
// the device capacity. A value is a whole decimal number in its range, digits only; anything else
// is refused with a message naming the variable and the value as given. The host checks the same
// variables through this parser before any work, so a bad setting ends it there.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace cpu_driver::settings {

inline constexpr const char* kThreadsVariable = "NEMBRA_CPU_DRIVER_THREADS";
inline constexpr const char* kOmpThreadsVariable = "OMP_NUM_THREADS";
inline constexpr const char* kCapacityVariable = "NEMBRA_CPU_DRIVER_CAPACITY";
inline constexpr std::uint64_t kMostThreads = 2147483647;

// Decimal digits only (at least one, leading zeros allowed), value from `least` to `most`.
bool parse_whole(std::string_view text, std::uint64_t least, std::uint64_t most, std::uint64_t& out);

// The thread count the environment asks for: NEMBRA_CPU_DRIVER_THREADS when set, else
// OMP_NUM_THREADS when set (a variable that is not set is not read), else 0 (none asked for).
// False with the message when the variable read is not a whole number from 1 to kMostThreads.
bool threads(std::uint64_t& out, std::string& error);

// The device capacity in bytes the environment asks for: NEMBRA_CPU_DRIVER_CAPACITY from 0 to
// 2^64 - 1, else `fallback` when it is not set. False with the message when it is not a whole
// number in that range.
bool capacity(std::uint64_t fallback, std::uint64_t& out, std::string& error);

// Every setting checked: empty when all are fine, else the first refusal's message.
std::string check();

// What the driver runs with. A refused setting is reported on standard error (once per process)
// and its default used; a thread count above `machine` is capped to it with a note (once).
int driver_threads(int machine);
std::uint64_t driver_capacity(std::uint64_t fallback);

}  // namespace cpu_driver::settings
