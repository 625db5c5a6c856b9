// Recorders for the runtime, cuBLAS and cuBLASLt: overrides of single names of the generated fake
// libraries (a name without one answers the fake's configured status).
//
// A recorder logs one line per call, "name(arg, ...)" (pointers in hex, null as "null"), returns
// the status set for its name (0 unless set) and writes its out values whatever status it returns,
// so a layer that read them after a failure would show it.
#pragma once
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "fake_vendor.h"

namespace recording {

struct Served {
  const char* name;
  void* fn;
  int (*set_override)(const char* name, void* fn);  // the fake library's override hook
};

struct State {
  std::vector<std::string> log;
  std::map<std::string, std::uint32_t> status;
  std::vector<Served> served;  // every test file's recorders
};

inline State& state() {
  static State s;
  return s;
}

inline void reset() {
  state().log.clear();
  state().status.clear();
}

inline std::uint32_t status_of(const char* name) {
  auto it = state().status.find(name);
  return it == state().status.end() ? 0 : it->second;
}
inline void fail(const char* name, std::uint32_t status) { state().status[name] = status; }

inline std::string arg(const void* p) {
  if (p == nullptr) return "null";
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(p));
  return buf;
}
inline std::string arg(const std::string& text) { return text; }
inline std::string arg(const char* text) { return text; }  // texts are written as they are
template <class T>
std::string arg(T v) {
  if constexpr (std::is_pointer_v<T>) {
    return arg(static_cast<const void*>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<long long>(v));
  } else if constexpr (std::is_signed_v<T>) {
    return std::to_string(static_cast<long long>(v));
  } else {
    return std::to_string(static_cast<unsigned long long>(v));
  }
}

// Logs name(args...) and answers the status set for the name.
template <class R = std::uint32_t, class... A>
R call(const char* name, const A&... a) {
  std::string line = std::string(name) + "(";
  bool first = true;
  ((line += (first ? "" : ", ") + arg(a), first = false), ...);
  state().log.push_back(line + ")");
  return static_cast<R>(status_of(name));
}

// A fake handle's value as the log writes it.
inline std::string hex(std::uintptr_t v) { return arg(reinterpret_cast<const void*>(v)); }

// Installs the recorders as overrides of the generated fakes (idempotent; each test's set-up runs
// it, since a fake's reset drops its overrides).
inline void install() {
  for (const Served& s : state().served) s.set_override(s.name, s.fn);
}

// Adds recorders (each test file calls it from a static initialiser).
inline bool add(const std::vector<Served>& served) {
  state().served.insert(state().served.end(), served.begin(), served.end());
  return true;
}

}  // namespace recording
