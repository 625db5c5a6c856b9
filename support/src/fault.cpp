// Raising and reporting faults: the one report to standard error, the thrown payload on the host
// heap, and the aborts for a fault during cleanup or where nothing may unwind.
#include "support/fault.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "fault_sites.h"
#include "support/heap.h"
#include "support/metering.h"

namespace support {
namespace {

constinit thread_local std::uint32_t t_fault_count NEMBRA_TLS_IE = 0;
constinit thread_local bool t_writing_report NEMBRA_TLS_IE = false;
constinit std::atomic<std::uint64_t> g_fault_count{0};
constinit std::mutex g_report_lock;

// Loops because write may accept only part of the bytes; EINTR retries, and on another error the
// rest is dropped.
void write_all_fd(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Formats into a fixed 512-byte buffer; what does not fit is written piece by piece.
struct ReportWriter {
  char buf[512];
  std::size_t len = 0;
  bool overflowed = false;
  // With 500 bytes held, a 20-byte piece would need 520, so the 500 go out first and then the
  // piece directly. From then on the buffer stays unused, which keeps the pieces in order.
  void put(std::string_view s) {
    if (!overflowed && len + s.size() <= sizeof buf) {
      std::memcpy(buf + len, s.data(), s.size());
      len += s.size();
      return;
    }
    if (!overflowed) {
      write_all_fd(2, buf, len);
      overflowed = true;
    }
    write_all_fd(2, s.data(), s.size());
  }
  void put_u32(std::uint32_t v) {
    char b[24];
    put(std::string_view(b, format_u64(b, v)));
  }
  void finish() {
    // After an overflow the buffer has already been written, so writing it again would duplicate
    // text.
    if (!overflowed) write_all_fd(2, buf, len);
  }
};

void write_report(const Location& loc, std::string_view message) {
  // Keeps reports of different threads from interleaving.
  std::lock_guard<std::mutex> guard(g_report_lock);
  ReportWriter w;
  w.put("\nthread '");
  w.put("<unnamed>");
  w.put("' panicked at ");
  w.put(loc.file);
  w.put(":");
  w.put_u32(loc.line);
  w.put(":");
  w.put_u32(loc.col);
  w.put(":\n");
  w.put(message);
  w.put("\n");
  w.finish();
}

[[noreturn]] void abort_with_line(const Location& loc, std::string_view message) {
  write_report(loc, message);
  write_stderr("thread caused non-unwinding panic. aborting.\n");
  std::abort();
}

}  // namespace

void write_stderr(std::string_view s) { write_all_fd(2, s.data(), s.size()); }

std::uint32_t thread_fault_count() { return t_fault_count; }

[[noreturn]] static void raise(const Location& loc, FaultPayload* payload) {
  std::string_view message(payload->text, payload->len);
  if (t_writing_report) {
    // A fault while a report is being written: no lock, no second attempt at a full report.
    ReportWriter w;
    w.put("panicked at ");
    w.put(loc.file);
    w.put(":");
    w.put_u32(loc.line);
    w.put(":");
    w.put_u32(loc.col);
    w.put(":\n");
    w.put(message);
    w.put("\nthread panicked while processing panic. aborting.\n");
    w.finish();
    std::abort();
  }
  t_writing_report = true;
  write_report(loc, message);
  t_writing_report = false;
  if (t_fault_count > 0) {
    // A release running while another fault unwinds has faulted.
    abort_with_line(sites::kCleanupPanic, "panic in a destructor during cleanup");
  }
  ++t_fault_count;
  g_fault_count.fetch_add(1, std::memory_order_relaxed);
  throw Fault{payload};
}

static FaultPayload* make_payload(std::string_view message) {
  FaultPayload* p = static_cast<FaultPayload*>(heap_alloc(sizeof(FaultPayload), alignof(FaultPayload)));
  p->len = message.size();
  p->cap = message.size();
  p->text = nullptr;
  // An empty message gets no text block; cap stays 0, which tells release_fault_payload to skip
  // it.
  if (p->cap != 0) {
    p->text = static_cast<char*>(heap_alloc(p->cap, 1));
    std::memcpy(p->text, message.data(), message.size());
  }
  return p;
}

[[noreturn]] void panic(const Location& loc, std::string_view message) { raise(loc, make_payload(message)); }

[[noreturn]] void panic(const Location& loc, Text&& message) {
  // The text was made by the unmetered formatting routines (uncounted); the payload gets its own
  // counted copy so that its release by the barrier balances.
  FaultPayload* p;
  {
    Text owned(std::move(message));
    p = make_payload(owned.view());
  }
  raise(loc, p);
}

FaultPayload* take_fault(Fault& f) {
  // Call once per caught fault: only the thread count is guarded against dropping below zero.
  if (t_fault_count > 0) --t_fault_count;
  g_fault_count.fetch_sub(1, std::memory_order_relaxed);
  FaultPayload* p = f.payload;
  f.payload = nullptr;
  return p;
}

void release_fault_payload(FaultPayload* p) {
  if (p == nullptr) return;
  if (p->cap != 0) heap_release(p->text, p->cap, 1);
  heap_release(p, sizeof(FaultPayload), alignof(FaultPayload));
}

void fault_caught(Fault& f) { release_fault_payload(take_fault(f)); }

std::uint64_t process_fault_count() { return g_fault_count.load(std::memory_order_relaxed); }

[[noreturn]] void abort_cannot_unwind() {
  abort_with_line(sites::kNoUnwindPanic, "panic in a function that cannot unwind");
}

[[noreturn]] void abort_foreign_exception() {
  write_stderr("fatal runtime error: the library cannot catch foreign exceptions\n");
  std::abort();
}

}  // namespace support
