// Standard output through the library's 1024-byte line buffer, and its flush.
#include "support/print.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "fault_sites.h"
#include "support/fault.h"
#include "support/heap.h"
#include "support/metering.h"
#include "support/text.h"

namespace support {
namespace {

struct LineBuffer {
  char* buf = nullptr;  // kStdoutBufferSize bytes once allocated
  std::size_t len = 0;
};

constinit LineBuffer g_stdout;
constinit std::recursive_mutex g_stdout_lock;

[[noreturn]] void print_failed_text(std::string_view reason) {
  Text t;
  t.append("failed printing to ").append("stdout").append(": ").append(reason);
  panic(sites::kPrintFailure, std::move(t));
}

[[noreturn]] void print_failed(int err) {
  char msg[256];
  print_failed_text(strerror_r(err, msg, sizeof msg));
}

// Writes all bytes to fd 1; a closed descriptor swallows the output silently.
void write_out(const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(1, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) return;
      print_failed(errno);
    }
    if (w == 0) print_failed_text("failed to write whole buffer");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void flush_locked() {
  if (g_stdout.len == 0) return;
  std::size_t n = g_stdout.len;
  g_stdout.len = 0;  // a failed write does not leave bytes to be written twice
  write_out(g_stdout.buf, n);
}

void buffer_or_write(std::string_view s) {
  if (g_stdout.len + s.size() > kStdoutBufferSize) flush_locked();
  if (s.size() >= kStdoutBufferSize) {
    write_out(s.data(), s.size());
    return;
  }
  std::memcpy(g_stdout.buf + g_stdout.len, s.data(), s.size());
  g_stdout.len += s.size();
}

}  // namespace

void print(std::string_view s) {
  std::lock_guard<std::recursive_mutex> guard(g_stdout_lock);
  if (g_stdout.buf == nullptr) g_stdout.buf = static_cast<char*>(heap_alloc(kStdoutBufferSize, 1));
  std::size_t nl = s.rfind('\n');
  if (nl == std::string_view::npos) {
    // No line end: a completed line still buffered goes out first, the rest waits.
    if (g_stdout.len > 0 && g_stdout.buf[g_stdout.len - 1] == '\n') flush_locked();
    buffer_or_write(s);
    return;
  }
  // Everything up to the last line end goes out now; the tail stays buffered.
  std::string_view lines = s.substr(0, nl + 1);
  std::string_view tail = s.substr(nl + 1);
  if (g_stdout.len + lines.size() <= kStdoutBufferSize) {
    std::memcpy(g_stdout.buf + g_stdout.len, lines.data(), lines.size());
    g_stdout.len += lines.size();
    flush_locked();
  } else {
    flush_locked();
    write_out(lines.data(), lines.size());
  }
  if (!tail.empty()) buffer_or_write(tail);
}

void print_u64(std::uint64_t v) {
  char b[24];
  print(std::string_view(b, format_u64(b, v)));
}

void flush_stdout() {
  std::lock_guard<std::recursive_mutex> guard(g_stdout_lock);
  if (g_stdout.buf != nullptr) flush_locked();
}

[[noreturn]] void orderly_exit(int status) {
  {
    std::lock_guard<std::recursive_mutex> guard(g_stdout_lock);
    if (g_stdout.buf != nullptr) {
      std::size_t n = g_stdout.len;
      g_stdout.len = 0;
      // Failures are ignored on the way out.
      const char* p = g_stdout.buf;
      while (n > 0) {
        ssize_t w = ::write(1, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        p += w;
        n -= static_cast<std::size_t>(w);
      }
      heap_release(g_stdout.buf, kStdoutBufferSize, 1);
      g_stdout.buf = nullptr;
    }
  }
  __commit_tls();
  std::exit(status);
}

}  // namespace support
