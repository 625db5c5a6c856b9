// Recording stand-ins for the runtime, cuBLAS and cuBLASLt, served through the loader seam: the
// three libraries' files "open" as tags, and every name they are asked for resolves to a recorder
// of this test (or to a catch-all that logs the call and fails with 999). Any other file (the CPU
// stand-in driver) goes to the real dynamic loader.
//
// A recorder logs one line per call, "name(arg, ...)" (pointers in hex, null as "null"), returns
// the status set for its name (0 unless set) and writes its out values whatever status it returns,
// so a layer that read them after a failure would show it.
#pragma once
#include <dlfcn.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "stravel/lib.h"

namespace recording {

struct Served {
  const char* name;
  void* fn;
};

struct State {
  std::vector<std::string> log;
  std::map<std::string, std::uint32_t> status;
  std::map<std::string, int> opens;  // by file name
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

// An address that stands for a fake handle: the tag's text is its hex form in the log.
template <class H>
H fake_handle(std::uintptr_t v) {
  return reinterpret_cast<H>(v);
}
inline std::string hex(std::uintptr_t v) { return arg(reinterpret_cast<const void*>(v)); }

namespace detail {
// The catch-all of a name without a recorder (it ignores its arguments).
inline std::uint32_t unserved() {
  state().log.push_back("unserved");
  return 999;
}

inline bool is_vendor(const char* file) {
  for (const char* base : {"libcudart", "libcublas", "libcublasLt"}) {
    const std::size_t n = std::strlen(base);
    if (std::strncmp(file, base, n) == 0 && std::strcmp(file + n, ".so") == 0) return true;
  }
  return false;
}

inline char tags[3];
inline void* open(const char* file, int mode) {
  if (!is_vendor(file)) return ::dlopen(file, mode);
  ++state().opens[file];
  return &tags[std::strlen(file) % 3];
}
inline bool is_tag(void* lib) { return lib >= static_cast<void*>(&tags[0]) && lib < static_cast<void*>(&tags[3]); }
inline void* sym(void* lib, const char* name) {
  if (!is_tag(lib)) return ::dlsym(lib, name);
  for (const Served& s : state().served)
    if (std::strcmp(s.name, name) == 0) return s.fn;
  return reinterpret_cast<void*>(&unserved);
}
inline char* error() { return ::dlerror(); }
inline int close(void* lib) { return is_tag(lib) ? 0 : ::dlclose(lib); }
}  // namespace detail

// Adds recorders and installs the seam; must run before any vendor table is used (each test file
// calls it from a static initialiser).
inline void install(const std::vector<Served>& served) {
  state().served.insert(state().served.end(), served.begin(), served.end());
  stravel::loader::set_seam(
      stravel::loader::Seam{&detail::open, &detail::sym, &detail::error, &detail::close});
}

inline int opens(const char* file) {
  auto it = state().opens.find(file);
  return it == state().opens.end() ? 0 : it->second;
}

}  // namespace recording
