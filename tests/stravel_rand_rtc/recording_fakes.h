// Recording overrides for the generated cuRAND and NVRTC fakes (fake_vendor.h of the vendor tests):
// the entry points the result and safe layers call log each call with its arguments (handles by
// name: generators G1, G2, ..., programs P1, ..., streams by the names given to name_handle), and
// fail(name, status) makes the next call of that entry point return the status doing nothing.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "fake_vendor.h"
#include "stravel/curand/sys.h"
#include "stravel/nvrtc/sys.h"

namespace rand_rtc_fake {


// One struct holds the state of both fakes, so a single assignment in reset_fakes clears it. The
// made and destroyed counters move after enter has returned 0, so failed calls leave them alone.
struct State {
  // The two libraries log separately, so the relative order of a cuRAND call and an NVRTC call is
  // not recorded.
  std::vector<std::string> curand_log, nvrtc_log;
  std::map<std::string, std::vector<int>> failures;  // pending statuses per entry point
  std::map<std::string, int> calls;
  // An entry outlives the destruction of its handle, so a later call with a stale handle is still
  // logged by name.
  std::map<const void*, std::string> names;
  int generators_made = 0, generators_destroyed = 0;
  int programs_made = 0, programs_destroyed = 0;
  // The explicit length 13 keeps the terminating NUL inside the string: twelve visible characters
  // plus one. The size query therefore reports a size that counts the terminator.
  std::string ptx = std::string(".version 8.0\0", 13);
  // An empty log is one NUL, so its reported size is 1 and not 0.
  std::string log = std::string("\0", 1);
};

// A static local of an inline function is one object for the whole program, built on first use, so
// all test sources share it.
inline State& state() {
  static State s;
  return s;
}

// A handle without a name prints as its address, which can change between runs; a test comparing
// log lines has to name its streams first.
inline std::string name_of(const void* p) {
  if (p == nullptr) return "0x0";
  auto it = state().names.find(p);
  if (it != state().names.end()) return it->second;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// Null prints as a bare word and an empty string as two quotes, so a log line tells them apart.
// The input a"b comes out as "a\"b".
inline std::string quoted(const char* s) {
  if (s == nullptr) return "null";
  std::string out = "\"";
  for (const char* c = s; *c; ++c) {
    if (*c == '"' || *c == '\\') out += '\\';
    out += *c;
  }
  return out + "\"";
}

// The status of this call of `name`: a pending failure, else 0.
inline int enter(const char* name) {
  // The fakes write their log line before coming here, and the count rises before the failure
  // check, so a failing call is both logged and counted.
  State& s = state();
  ++s.calls[name];
  auto it = s.failures.find(name);
  if (it == s.failures.end() || it->second.empty()) return 0;
  int status = it->second.front();
  // The emptied queue stays in the map, which is why the check above tests for an empty vector as
  // well as a missing key.
  it->second.erase(it->second.begin());
  return status;
}

// Statuses queue up per entry point, one for each call: after fail(x, 1) and fail(x, 2) the next
// two calls return 1 and 2, and the third succeeds. A queued 0 lets one call through.
inline void fail(const std::string& name, int status) { state().failures[name].push_back(status); }
inline void name_handle(const void* p, const std::string& name) { state().names[p] = name; }
inline int count_calls(const std::string& name) { return state().calls[name]; }
// The log is returned as a copy, so calls made afterwards do not change what a test already holds.
inline std::vector<std::string> curand_calls() { return state().curand_log; }
inline std::vector<std::string> nvrtc_calls() { return state().nvrtc_log; }
inline void clear_curand_calls() { state().curand_log.clear(); }
inline void clear_nvrtc_calls() { state().nvrtc_log.clear(); }
inline int live_generators() { return state().generators_made - state().generators_destroyed; }
inline int destroyed_programs() { return state().programs_destroyed; }
// The bytes are served exactly as given, with no terminator added; a text that needs one must
// carry it, like the default.
inline void set_ptx(const std::string& bytes) { state().ptx = bytes; }
inline void set_log(const std::string& bytes) { state().log = bytes; }

// Distinct addresses for fake handles.
inline char g_handles[64];

// --- cuRAND ----------------------------------------------------------------------------------

inline curandStatus_t curand_status(int s) { return static_cast<curandStatus_t>(s); }

// The handle is the address of a slot in g_handles and serves purely as an identity. Generators
// take slots from 1 up and programs from 33 up, with no reuse after a destroy, so addresses stay
// distinct for up to 32 generators and 31 programs between resets.
inline curandStatus_t fake_create_generator(curandGenerator_t* g, curandRngType_t kind) {
  state().curand_log.push_back("curandCreateGenerator(" + std::to_string(kind) + ")");
  // A failure leaves *g unwritten and uses up no number, so the next successful generator gets the
  // name this one would have had.
  if (int s = enter("curandCreateGenerator")) return curand_status(s);
  int n = ++state().generators_made;
  *g = reinterpret_cast<curandGenerator_t>(&g_handles[n]);
  name_handle(*g, "G" + std::to_string(n));
  return CURAND_STATUS_SUCCESS;
}
inline curandStatus_t fake_destroy_generator(curandGenerator_t g) {
  state().curand_log.push_back("curandDestroyGenerator(" + name_of(g) + ")");
  // A generator whose destroy failed still counts in live_generators.
  if (int s = enter("curandDestroyGenerator")) return curand_status(s);
  ++state().generators_destroyed;
  return CURAND_STATUS_SUCCESS;
}
inline curandStatus_t fake_set_stream(curandGenerator_t g, cudaStream_t stream) {
  state().curand_log.push_back("curandSetStream(" + name_of(g) + ", " + name_of(stream) + ")");
  return curand_status(enter("curandSetStream"));
}
inline curandStatus_t fake_set_seed(curandGenerator_t g, unsigned long long seed) {
  state().curand_log.push_back("curandSetPseudoRandomGeneratorSeed(" + name_of(g) + ", " + std::to_string(seed) + ")");
  return curand_status(enter("curandSetPseudoRandomGeneratorSeed"));
}
inline curandStatus_t fake_set_offset(curandGenerator_t g, unsigned long long offset) {
  state().curand_log.push_back("curandSetGeneratorOffset(" + name_of(g) + ", " + std::to_string(offset) + ")");
  return curand_status(enter("curandSetGeneratorOffset"));
}

// --- NVRTC -----------------------------------------------------------------------------------

inline nvrtcResult nvrtc_status(int s) { return static_cast<nvrtcResult>(s); }

// The header and include arrays are logged as present or null, without their contents; n is the
// count as passed.
inline nvrtcResult fake_create_program(nvrtcProgram* p, const char* src, const char* name, int n,
                                       const char* const* headers, const char* const* includes) {
  state().nvrtc_log.push_back("nvrtcCreateProgram(" + quoted(src) + ", " + quoted(name) + ", " + std::to_string(n) +
                              ", " + (headers ? "headers" : "null") + ", " + (includes ? "includes" : "null") + ")");
  if (int s = enter("nvrtcCreateProgram")) return nvrtc_status(s);
  int k = ++state().programs_made;
  *p = reinterpret_cast<nvrtcProgram>(&g_handles[32 + k]);
  name_handle(*p, "P" + std::to_string(k));
  return NVRTC_SUCCESS;
}
inline nvrtcResult fake_destroy_program(nvrtcProgram* p) {
  // The name has to be looked up before the handle is set to null below, or the line would show
  // 0x0.
  state().nvrtc_log.push_back("nvrtcDestroyProgram(" + name_of(*p) + ")");
  if (int s = enter("nvrtcDestroyProgram")) return nvrtc_status(s);
  ++state().programs_destroyed;
  *p = nullptr;
  return NVRTC_SUCCESS;
}
inline nvrtcResult fake_compile_program(nvrtcProgram p, int n, const char* const* options) {
  std::string line = "nvrtcCompileProgram(" + name_of(p) + ", " + std::to_string(n) + ", [";
  // With n equal to 0 the options pointer is not read and the list prints as [].
  for (int i = 0; i < n; ++i) line += (i ? ", " : "") + quoted(options[i]);
  state().nvrtc_log.push_back(line + "])");
  return nvrtc_status(enter("nvrtcCompileProgram"));
}
// A size query and its fill, answering `bytes`.
inline nvrtcResult fake_size(const char* name, nvrtcProgram p, std::size_t* n, const std::string& bytes) {
  state().nvrtc_log.push_back(std::string(name) + "(" + name_of(p) + ")");
  if (int s = enter(name)) return nvrtc_status(s);
  *n = bytes.size();
  return NVRTC_SUCCESS;
}
inline nvrtcResult fake_fill(const char* name, nvrtcProgram p, char* out, const std::string& bytes) {
  state().nvrtc_log.push_back(std::string(name) + "(" + name_of(p) + ")");
  if (int s = enter(name)) return nvrtc_status(s);
  // Exactly the stored bytes are copied, so the caller's buffer must hold the size that the
  // matching size query reported.
  std::memcpy(out, bytes.data(), bytes.size());
  return NVRTC_SUCCESS;
}
// The text is read at each call, so set_ptx takes effect without installing the override again.
inline nvrtcResult fake_ptx_size(nvrtcProgram p, std::size_t* n) { return fake_size("nvrtcGetPTXSize", p, n, state().ptx); }
inline nvrtcResult fake_ptx(nvrtcProgram p, char* out) { return fake_fill("nvrtcGetPTX", p, out, state().ptx); }
inline nvrtcResult fake_log_size(nvrtcProgram p, std::size_t* n) {
  return fake_size("nvrtcGetProgramLogSize", p, n, state().log);
}
inline nvrtcResult fake_log(nvrtcProgram p, char* out) { return fake_fill("nvrtcGetProgramLog", p, out, state().log); }

// Installs an override whose type is exactly the entry point's prototype.
#define RAND_RTC_OVERRIDE(lib, name, fn)                                                        \
  do {                                                                                          \
    static_assert(std::is_same_v<decltype(fn), ::stravel::lib::sys::proto::name>);             \
    if (nembra_fake_##lib##_set_override(#name, reinterpret_cast<void*>(&fn)) != 0) std::abort(); \
  } while (0)

// Back to fresh fakes with the recording overrides installed; every earlier call is forgotten.
inline void reset_fakes() {
  // Stream names and queued failures are dropped here too, so name_handle and fail have to come
  // after this call.
  state() = State();
  nembra_fake_curand_reset();
  nembra_fake_nvrtc_reset();
  // The overrides go in after both fakes were reset. A signature mismatch stops the build, and a
  // refused installation aborts the program, so no entry point silently goes unrecorded.
  RAND_RTC_OVERRIDE(curand, curandCreateGenerator, fake_create_generator);
  RAND_RTC_OVERRIDE(curand, curandDestroyGenerator, fake_destroy_generator);
  RAND_RTC_OVERRIDE(curand, curandSetGeneratorOffset, fake_set_offset);
  RAND_RTC_OVERRIDE(curand, curandSetPseudoRandomGeneratorSeed, fake_set_seed);
  RAND_RTC_OVERRIDE(curand, curandSetStream, fake_set_stream);
  RAND_RTC_OVERRIDE(nvrtc, nvrtcCompileProgram, fake_compile_program);
  RAND_RTC_OVERRIDE(nvrtc, nvrtcCreateProgram, fake_create_program);
  RAND_RTC_OVERRIDE(nvrtc, nvrtcDestroyProgram, fake_destroy_program);
  RAND_RTC_OVERRIDE(nvrtc, nvrtcGetPTX, fake_ptx);
  RAND_RTC_OVERRIDE(nvrtc, nvrtcGetPTXSize, fake_ptx_size);
  RAND_RTC_OVERRIDE(nvrtc, nvrtcGetProgramLog, fake_log);
  RAND_RTC_OVERRIDE(nvrtc, nvrtcGetProgramLogSize, fake_log_size);
}

}  // namespace rand_rtc_fake
