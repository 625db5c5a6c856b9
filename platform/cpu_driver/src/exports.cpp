// The exported entry points: each counts its call, applies injected statuses, enforces
// initialisation, writes the call log, and runs its implementation under the driver's lock.
#include "state.h"

namespace cpu_driver {

// Only this file spells the parameter lists of every entry point, in the binding layer's names.
using namespace stravel::driver::sys;

namespace entry {

// Entry points no file of the driver defines answer CUDA_ERROR_NOT_SUPPORTED through these weak
// definitions (a strong definition elsewhere takes precedence at link time). They match the
// declarations in state.h, which every definition must match too: the driver is built with
// missing declarations as errors, so a definition whose signature drifts from its entry cannot
// silently become an unused overload while the weak one answers in its place.
#define STRAVEL_CU(slot, line, name, params, args) \
  __attribute__((weak)) CUresult name params { return CUDA_ERROR_NOT_SUPPORTED; }
#include "stravel/driver/sys/names.def"

}  // namespace entry

std::size_t entry_slot(const char* name) {
#define STRAVEL_CU(slot, line, entry, params, args) \
  if (std::strcmp(name, #entry) == 0) return slot;
#include "stravel/driver/sys/names.def"
  return kEntryCount;
}

namespace {

// Entry points that answer before cuInit.
bool works_before_init(const char* name) {
  return std::strcmp(name, "cuInit") == 0 || std::strcmp(name, "cuDriverGetVersion") == 0 ||
         std::strcmp(name, "cuGetErrorName") == 0 || std::strcmp(name, "cuGetErrorString") == 0;
}

void log_arg(std::string& out, const void* v) { out += hex(handle_value(v), 1); }
void log_arg(std::string& out, float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, 4);
  out += "f32:" + hex(b, 8);
}
template <class T>
void log_arg(std::string& out, T v) {
  if constexpr (std::is_pointer_v<T>) {
    out += hex(handle_value(reinterpret_cast<const void*>(v)), 1);
  } else if constexpr (std::is_enum_v<T>) {
    out += std::to_string(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else {
    out += "{record}";
  }
}

struct Call {
  const char* name;
  std::size_t slot;
  State& s;
  std::string line;

  // Counts the call, applies an injected status, enforces initialisation. Returns true with
  // `status` set when the call must not run.
  template <class... A>
  bool before(CUresult& status, A... args) {
    ++s.call_counts[slot];
    if (s.logging) {
      line = name;
      line += '(';
      bool first = true;
      ((line += first ? "" : ", ", first = false, log_arg(line, args)), ...);
      line += ')';
    }
    auto it = s.injections.empty() ? s.injections.end() : s.injections.find(name);
    if (it != s.injections.end()) {
      // Every pending injection counts this call, also when an earlier one takes it.
      bool hit = false;
      for (auto inj = it->second.begin(); inj != it->second.end();) {
        if (inj->remaining == 0 && !hit) {
          hit = true;
          status = static_cast<CUresult>(inj->status);
          inj = it->second.erase(inj);
        } else {
          if (inj->remaining > 0) --inj->remaining;
          ++inj;
        }
      }
      if (hit) return true;
    }
    if (!s.initialized && !works_before_init(name)) {
      status = CUDA_ERROR_NOT_INITIALIZED;
      return true;
    }
    return false;
  }

  CUresult after(CUresult status) {
    // Written after the call, so a launch's own line comes first.
    if (s.logging && !line.empty()) s.log += line + " -> " + std::to_string(static_cast<std::uint32_t>(status)) + "\n";
    return status;
  }
};

}  // namespace

// The exported entry points: C symbols, defined here in the driver's namespace.
// `args` is a parenthesised list; prepend the status output to it.
#define STRAVEL_CALL_BEFORE(...) before(status __VA_OPT__(, ) __VA_ARGS__)
#define STRAVEL_CU(slot, line, name, params, args)                  \
  NEMBRA_EXPORT CUresult name params;                               \
  NEMBRA_EXPORT CUresult name params {                              \
    State& s = st();                                                \
    std::lock_guard<std::recursive_mutex> guard(s.mu);              \
    static_assert(slot < kEntryCount);                              \
    Call call{#name, slot, s, {}};                                  \
    CUresult status;                                                \
    if (call.STRAVEL_CALL_BEFORE args) return call.after(status);   \
    return call.after(entry::name args);                            \
  }
#include "stravel/driver/sys/names.def"

}  // namespace cpu_driver
