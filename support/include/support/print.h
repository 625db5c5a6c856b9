// Standard output through the library's 1024-byte line buffer. The buffer is allocated by the first
// print and kept for the life of the process. A write refused with EBADF counts as success; any
// other failure is the fault "failed printing to stdout: <error text>".
#pragma once
#include <cstdint>
#include <string_view>

namespace support {

void print(std::string_view s);

// Small formatting conveniences for progress lines; each call is one print.
void print_u64(std::uint64_t v);

// Writes out what the line buffer holds (nothing when it was never allocated).
void flush_stdout();

// The runtime's orderly exit: writes out the line buffer and releases it, flushes the calling
// thread's pending metering (so a spent budget ends the process with 87 instead), then exits.
[[noreturn]] void orderly_exit(int status);

inline constexpr std::size_t kStdoutBufferSize = 1024;

}  // namespace support
