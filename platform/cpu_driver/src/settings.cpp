// The stand-in driver's settings read from the environment: the strict whole-number parser, the
// thread and capacity variables, and what the driver runs with.
#include "settings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace cpu_driver::settings {
namespace {

// The value as given, quoted, with bytes that would not print shown as \xNN.
std::string shown(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  // Reading the bytes as unsigned keeps `c >> 4` within 0 to 15 for bytes from 0x80 up. A
  // backslash is escaped too, so a \x in the message always stands for an escaped byte; a newline
  // shows as \x0a.
  for (unsigned char c : value) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + "'";
}

std::string refusal(const char* variable, std::string_view value, std::uint64_t least, std::uint64_t most) {
  return std::string(variable) + "=" + shown(value) + " is not a whole number from " + std::to_string(least) + " to " +
         std::to_string(most);
}

// One line on standard error the first time `once` is passed.
void report_once(std::atomic<bool>& once, const std::string& line) {
  // exchange returns the old value, so of several threads arriving together exactly one prints.
  if (!once.exchange(true)) std::fprintf(stderr, "nembra cpu driver: %s\n", line.c_str());
}

// Shared by the refusal and the capping note in driver_threads: whichever comes first silences the
// other.
std::atomic<bool> g_threads_reported{false};
std::atomic<bool> g_capacity_reported{false};

}  // namespace

// `out` is written only on success, so callers may load a default into it first.
bool parse_whole(std::string_view text, std::uint64_t least, std::uint64_t most, std::uint64_t& out) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since v * 10 + d could wrap into the range. With v at
    // 1844674407370955161, a next digit 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  if (v < least || v > most) return false;
  out = v;
  return true;
}

bool threads(std::uint64_t& out, std::string& error) {
  out = 0;
  // Order is precedence. The first variable that is set decides alone: an empty or malformed one
  // is refused, without falling through to the second.
  for (const char* variable : {kThreadsVariable, kOmpThreadsVariable}) {
    const char* value = std::getenv(variable);
    if (value == nullptr) continue;
    if (parse_whole(value, 1, kMostThreads, out)) return true;
    error = refusal(variable, value, 1, kMostThreads);
    return false;
  }
  return true;
}

bool capacity(std::uint64_t fallback, std::uint64_t& out, std::string& error) {
  out = fallback;
  const char* value = std::getenv(kCapacityVariable);
  if (value == nullptr || parse_whole(value, 0, UINT64_MAX, out)) return true;
  out = fallback;
  error = refusal(kCapacityVariable, value, 0, UINT64_MAX);
  return false;
}

std::string check() {
  std::uint64_t ignored;
  std::string error;
  // Threads are checked first, so with two bad settings only the thread message is returned.
  if (!threads(ignored, error) || !capacity(0, ignored, error)) return error;
  return "";
}

int driver_threads(int machine) {
  std::uint64_t asked;
  std::string error;
  if (!threads(asked, error)) {
    report_once(g_threads_reported, error + "; every CPU (" + std::to_string(machine) + ") runs kernel blocks");
    return machine;
  }
  // 0 can only mean that neither variable is set, because the parser refuses values below 1.
  if (asked == 0) return machine;
  if (asked > static_cast<std::uint64_t>(machine)) {
    report_once(g_threads_reported, std::to_string(asked) + " threads asked for, more than the " +
                                        std::to_string(machine) + " CPUs this process may use; " +
                                        std::to_string(machine) + " run kernel blocks");
    return machine;
  }
  // The cast can't overflow: `asked` is at most `machine` here, itself an int.
  return static_cast<int>(asked);
}

std::uint64_t driver_capacity(std::uint64_t fallback) {
  std::uint64_t bytes;
  std::string error;
  if (!capacity(fallback, bytes, error))
    report_once(g_capacity_reported, error + "; the device holds " + std::to_string(fallback) + " bytes");
  // After a refusal `bytes` already holds the fallback, so both outcomes return it.
  return bytes;
}

}  // namespace cpu_driver::settings
