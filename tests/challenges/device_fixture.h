// Shared helpers of the challenge's device tests: a fixture over the CPU stand-in driver, module
// images of the kernel library (through the spy library that keeps the last metric launch's
// partition), read-backs into std::vector, the stand-in's call log and its launch lines.
#pragma once
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cpu_driver/control.h"
#include "nembra_challenges/hypergraph.h"
#include "stravel/driver/safe/core.h"
#include "support/fault.h"

extern "C" std::size_t spy_last_partition(std::uint32_t* out, std::size_t cap);

namespace challenge_test {

using namespace stravel::driver::safe;          // NOLINT
using namespace nembra_challenges;              // NOLINT
using namespace nembra_challenges::hypergraph;  // NOLINT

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

inline std::string u32(std::uint32_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "u32:0x%08x", v);
  return b;
}
inline std::string f32(std::uint32_t bits) {
  char b[32];
  std::snprintf(b, sizeof b, "f32:0x%08x", bits);
  return b;
}

struct LaunchLine {
  std::string kernel, shape;
  std::vector<std::string> args;
};

// "launch <kernel> grid=(..) block=(..) shared=<n> args=[a, b]"
inline LaunchLine parse_launch(const std::string& line) {
  LaunchLine l;
  const std::size_t name_end = line.find(' ', 7);
  l.kernel = line.substr(7, name_end - 7);
  const std::size_t args_at = line.find(" args=[");
  l.shape = line.substr(name_end + 1, args_at - name_end - 1);
  std::string args = line.substr(args_at + 7, line.size() - args_at - 8);
  std::size_t at = 0;
  while (at < args.size()) {
    std::size_t comma = args.find(", ", at);
    if (comma == std::string::npos) comma = args.size();
    l.args.push_back(args.substr(at, comma - at));
    at = comma + 2;
  }
  return l;
}

// Buffer arguments are written "@name" in expectations; names and allocations must correspond one
// to one over the whole trace.
class BufferNames {
 public:
  bool bind(const std::string& name, const std::string& actual, std::string* why) {
    if (actual.rfind("buf:#", 0) != 0 || actual.size() < 3 || actual.substr(actual.size() - 2) != "+0") {
      *why = name + " is not a whole buffer: " + actual;
      return false;
    }
    const std::string id = actual.substr(5, actual.size() - 7);
    auto a = by_name_.find(name);
    auto b = by_id_.find(id);
    if (a == by_name_.end() && b == by_id_.end()) {
      by_name_[name] = id;
      by_id_[id] = name;
      return true;
    }
    if (a != by_name_.end() && b != by_id_.end() && a->second == id) return true;
    *why = name + " bound to allocation #" + id + (b != by_id_.end() ? " (already " + b->second + ")" : "") +
           (a != by_name_.end() ? " but was #" + a->second : "");
    return false;
  }
  std::uint64_t id_of(const std::string& name) const { return std::stoull(by_name_.at(name)); }

 private:
  std::map<std::string, std::string> by_name_, by_id_;
};

// The first argument of a logged call: "name(0xabc, ...) -> s" gives "0xabc".
inline std::string first_arg(const std::string& l) {
  const std::size_t open = l.find('(');
  return l.substr(open + 1, l.find_first_of(",)", open) - open - 1);
}

// Per launch in the log (from a driver reset on, with event tracking and a second stream), one
// letter per buffer argument: 'w' when the launch recorded that buffer's write event afterwards
// (the buffer was passed for writing), 'r' when it recorded another event (passed for reading),
// '?' when the records do not match the arguments. A buffer's write event is the one recorded
// right after the fill or copy that made it; allocation ids count successful allocations.
inline std::vector<std::string> buffer_kinds(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> write_event;  // allocation id -> its write event
  int made = 0;
  std::string filling, recording;
  std::vector<std::string> out, bufs, records;
  bool in_launch = false;
  for (const std::string& l : lines) {
    if (l.rfind("cuMemAllocAsync(", 0) == 0 && l.size() > 5 && l.substr(l.size() - 5) == " -> 0") {
      filling = std::to_string(++made);
    } else if (!filling.empty() && (l.rfind("cuMemsetD8Async(", 0) == 0 || l.rfind("cuMemcpyHtoDAsync_v2(", 0) == 0 ||
                                    l.rfind("cuMemcpyDtoDAsync_v2(", 0) == 0)) {
      recording = filling;
      filling.clear();
    } else if (l.rfind("cuEventRecord(", 0) == 0 && !recording.empty()) {
      write_event[recording] = first_arg(l);
      recording.clear();
    } else if (l.rfind("launch ", 0) == 0) {
      in_launch = true;
      bufs.clear();
      records.clear();
      for (const std::string& a : parse_launch(l).args)
        if (a.rfind("buf:#", 0) == 0) bufs.push_back(a.substr(5, a.size() - 7));
    } else if (in_launch && l.rfind("cuEventRecord(", 0) == 0) {
      records.push_back(first_arg(l));
    } else if (in_launch && l.rfind("cuStreamSynchronize(", 0) == 0) {
      in_launch = false;
      std::string kinds;
      for (std::size_t i = 0; i < bufs.size(); ++i) {
        if (records.size() != bufs.size() || write_event.count(bufs[i]) == 0) kinds += '?';
        else kinds += records[i] == write_event[bufs[i]] ? 'w' : 'r';
      }
      out.push_back(kinds);
    }
  }
  return out;
}

struct Seed {
  std::uint8_t bytes[32];
};
inline Seed seed_of(std::uint8_t b) {
  Seed s;
  for (int i = 0; i < 32; ++i) s.bytes[i] = static_cast<std::uint8_t>(b * 31 + i);
  return s;
}

class ChallengeDeviceTest : public ::testing::Test {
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

  ModuleRef load(const std::string& extra = "") {
    std::string image = "nembra-kernel-module\nlibrary=" NEMBRA_SPY_KERNELS_LIB "\n";
    if (!extra.empty()) image += extra + "\n";
    auto m = ctx->load_module(Ptx::source(image));
    EXPECT_TRUE(m.ok()) << (m.ok() ? 0 : m.error().code) << " " << nembra_cpu_driver_last_load_error();
    return m.ok() ? m.take() : ModuleRef();
  }

  void start_log() {
    nembra_cpu_driver_log_clear();
    nembra_cpu_driver_log_enable(1);
  }
  std::vector<std::string> log_lines() { return split_lines(nembra_cpu_driver_log_text()); }

  static nembra_cpu_driver_counts counts() {
    nembra_cpu_driver_counts c{};
    nembra_cpu_driver_get_counts(&c);
    return c;
  }

  template <class T>
  static std::vector<T> read(CudaStream& s, const CudaSlice<T>& b) {
    auto v = s.memcpy_dtov(b);
    EXPECT_TRUE(v.ok());
    if (!v.ok()) return {};
    return std::vector<T>(v.value().begin(), v.value().end());
  }

  static std::vector<std::uint32_t> last_metric_partition() {
    std::vector<std::uint32_t> out(spy_last_partition(nullptr, 0));
    spy_last_partition(out.data(), out.size());
    return out;
  }

  // Generation with fresh references; a fault is caught and reported as `faulted`.
  Outcome<Challenge> generate(const Seed& seed, std::uint32_t m, const ModuleRef& module, const StreamRef& stream,
                              bool* faulted = nullptr) {
    if (faulted != nullptr) *faulted = false;
    try {
      return Challenge::generate_instance(seed.bytes, Track{m}, module.clone(), stream.clone());
    } catch (support::Fault& f) {
      support::fault_caught(f);
      if (faulted != nullptr) *faulted = true;
      return ErrorReport::msg("fault");
    }
  }

  ContextRef ctx;
};

}  // namespace challenge_test
