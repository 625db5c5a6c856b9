// Shared helpers of the device-layer tests: a fixture that resets the CPU stand-in driver, the
// stand-in's call log turned into comparable lines, and module images of the test kernels.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cpu_driver/control.h"
#include "stravel/driver/safe/core.h"
#include "stravel/driver/safe/launch.h"
#include "support/fault.h"

namespace stravel_safe_test {

using namespace stravel::driver::safe;  // NOLINT
namespace result = stravel::driver::result;

// A module image of the stand-in's test kernels; `extra` adds lines such as "omit=..." or
// "fuel_budget=...".
inline std::string module_image(const std::string& extra = "") {
  std::string s = "nembra-kernel-module\nlibrary=" STRAVEL_TEST_KERNELS "\n";
  if (!extra.empty()) s += extra + "\n";
  return s;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// The name of a logged call ("cuEventRecord" of "cuEventRecord(0x.., 0x..) -> 0"); launch lines
// become "launch <kernel>".
inline std::string call_name(const std::string& line) {
  if (line.rfind("launch ", 0) == 0) {
    std::size_t sp = line.find(' ', 7);
    return line.substr(0, sp);
  }
  return line.substr(0, line.find('('));
}

inline std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
  return buf;
}

// Replaces every whole hexadecimal token equal to a known handle by its name.
inline std::string rename_handles(const std::string& line, const std::map<std::uint64_t, std::string>& names) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line.compare(i, 2, "0x") == 0) {
      std::size_t j = i + 2;
      while (j < line.size() && std::isxdigit(static_cast<unsigned char>(line[j]))) ++j;
      std::uint64_t v = std::strtoull(line.substr(i + 2, j - i - 2).c_str(), nullptr, 16);
      auto it = names.find(v);
      out += it != names.end() ? it->second : line.substr(i, j - i);
      i = j;
    } else {
      out += line[i++];
    }
  }
  return out;
}

// Exit and fault paths run in a child process; its standard output (fd 1) or standard error (fd 2)
// is captured.
struct ChildResult {
  int status;  // exit status, or -signal
  std::string out;
};

inline ChildResult in_child(const std::function<void()>& body, int fd = 1) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::fflush(nullptr);  // nothing of the parent's buffered output may reach the child's
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], fd);
    close(fds[0]);
    try {
      body();
    } catch (...) {
      _exit(101);  // a fault unwound out of the body (its report is already written)
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st), out};
}

// Runs `body` in a child with standard error captured. A fault that reaches the top is reported as
// usual and the child exits with `code()`, which may check what the unwinding released; a body that
// does not fault exits 99.
inline ChildResult fault_in_child(const std::function<void()>& body,
                                  const std::function<int()>& code = [] { return 101; }) {
  return in_child(
      [&] {
        try {
          body();
        } catch (support::Fault& f) {
          support::fault_caught(f);
          _exit(code());
        }
        _exit(99);
      },
      2);
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nembra_cpu_driver_reset();
    auto c = CudaContext::create(0);
    ASSERT_TRUE(c.ok()) << c.error().code;
    ctx = c.take();
  }
  void TearDown() override {
    nembra_cpu_driver_log_enable(0);
    ctx.reset();
  }

  void start_log() {
    nembra_cpu_driver_log_clear();
    nembra_cpu_driver_log_enable(1);
  }
  std::vector<std::string> log_lines() { return split_lines(nembra_cpu_driver_log_text()); }
  std::vector<std::string> log_names() {
    std::vector<std::string> out;
    for (auto& l : log_lines()) out.push_back(call_name(l));
    return out;
  }

  ModuleRef load_test_module(const std::string& extra = "") {
    auto m = ctx->load_module(Ptx::source(module_image(extra)));
    EXPECT_TRUE(m.ok()) << nembra_cpu_driver_last_load_error();
    return m.ok() ? m.take() : ModuleRef();
  }

  static nembra_cpu_driver_counts counts() {
    nembra_cpu_driver_counts c{};
    nembra_cpu_driver_get_counts(&c);
    return c;
  }

  ContextRef ctx;
};

}  // namespace stravel_safe_test
