// Kernel text of every Ptx form as owned source text. A FilePath form is the one file the
// library's own code reads.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstring>

#include "stravel/nvrtc/safe.h"

namespace stravel::driver::safe {

namespace {

constexpr const char* kFile = "stravel/src/nvrtc/safe";
constexpr std::string_view kReadFileText = "Unable to read ptx from file.";
constexpr std::string_view kBytesToStrText = "Unable to convert bytes to str.";

// The kind of an I/O failure by its error number, as the runtime names it.
std::string_view io_kind(int err) {
  switch (err) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case ELOOP: return "FilesystemLoop";
    case ENAMETOOLONG: return "InvalidFilename";
    case EINTR: return "Interrupted";
    case ENOMEM: return "OutOfMemory";
    default: return "Uncategorized";
  }
}

[[noreturn]] void panic_expect(std::string_view text, const support::Text& debug, std::uint32_t line) {
  support::Text msg;
  msg.append(text).append(": ").append(debug.view());
  support::panic(support::Location{kFile, line, 14}, std::move(msg));
}

// An operating-system failure: Os { code: <n>, kind: <Kind>, message: "<text>" }.
[[noreturn]] void panic_os_error(int err, std::uint32_t line) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  support::Text debug;
  debug.append("Os { code: ").append_i64(err).append(", kind: ").append(io_kind(err)).append(", message: ");
  debug.append_debug_str(text).append(" }");
  panic_expect(kReadFileText, debug, line);
}

// A failure the runtime makes itself: Error { kind: <Kind>, message: "<text>" }.
[[noreturn]] void panic_simple_error(std::string_view kind, std::string_view message, std::uint32_t line) {
  support::Text debug;
  debug.append("Error { kind: ").append(kind).append(", message: ");
  debug.append_debug_str(message).append(" }");
  panic_expect(kReadFileText, debug, line);
}

support::Text read_file(std::string_view path) {
  if (std::memchr(path.data(), 0, path.size()) != nullptr) {
    panic_simple_error("InvalidInput", "file name contained an unexpected NUL byte", __LINE__);
  }
  support::Text c_path;
  c_path.append(path).append('\0');
  int fd;
  do {
    fd = ::open(c_path.data(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) panic_os_error(errno, __LINE__);
  support::Text out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      panic_os_error(err, __LINE__);
    }
    if (n == 0) break;
    out.append(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  if (!detail::check_utf8(out.view()).ok()) {
    panic_simple_error("InvalidData", "stream did not contain valid UTF-8", __LINE__);
  }
  return out;
}

}  // namespace

support::Text Ptx::to_src() const {
  std::string_view b = bytes();
  switch (tag) {
    case Compiled: {
      // The text ends at the first NUL (NVRTC's terminator); without one, at the buffer's end.
      std::size_t end = b.find('\0');
      if (end != std::string_view::npos) b = b.substr(0, end);
      detail::Utf8Check u = detail::check_utf8(b);
      if (!u.ok()) {
        support::Text debug;
        debug.append("Utf8Error { valid_up_to: ").append_u64(u.valid_up_to).append(", error_len: ");
        if (u.error_len == 0) debug.append("None");
        else debug.append("Some(").append_u64(u.error_len).append(')');
        debug.append(" }");
        panic_expect(kBytesToStrText, debug, __LINE__);
      }
      return support::Text(b);
    }
    case Source:
      return support::Text(b);
    case FilePath:
      break;
  }
  return read_file(b);
}

}  // namespace stravel::driver::safe
