// Recording fakes of the cuRAND and NVRTC entry points that the result and safe layers call.
// Every call is logged with its arguments (handles by name: generators G1, G2, ..., programs
// P1, ..., streams by the names given to name_handle), and fail(name, status) makes the next
// call of that entry point return the status without doing anything.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <map>
#include <string>
#include <vector>

#include "stravel/curand/result.h"
#include "stravel/curand/sys.h"
#include "stravel/nvrtc/result.h"
#include "stravel/nvrtc/sys.h"

namespace rand_rtc_fake {

using Generator = stravel::curand::result::Generator;
using ProgramHandle = stravel::nvrtc::result::ProgramHandle;

// The one record behind the fakes: they append to the logs and take pending statuses from it, and
// the helpers below read or set it for a test. Assigning a fresh State, as reset_fakes does,
// restarts the numbering at G1 and P1 and drops names, logs, counts and pending failures together.
struct State {
  std::vector<std::string> curand_log, nvrtc_log;
  std::map<std::string, std::vector<int>> failures;  // pending statuses per entry point
  std::map<std::string, int> calls;
  std::map<const void*, std::string> names;
  int generators_made = 0, generators_destroyed = 0;
  int programs_made = 0, programs_destroyed = 0;
  // The explicit length keeps the NUL: twelve characters of text and the terminator make 13 bytes,
  // which is the size nvrtcGetPTXSize reports. Built from the literal alone, the string would stop
  // at the NUL and hold 12.
  std::string ptx = std::string(".version 8.0\0", 13);
  std::string log = std::string("\0", 1);
};

// A local static of an inline function is one object for the whole program, so a test and the
// fakes it sets off share the same state.
inline State& state() {
  static State s;
  return s;
}

// A registered name keeps the logged text the same from run to run; a pointer without one is
// logged as its address, which can change between runs.
inline std::string name_of(const void* p) {
  if (p == nullptr) return "0x0";
  auto it = state().names.find(p);
  if (it != state().names.end()) return it->second;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// A null pointer gives null without quotes, so it differs from the text "null". Only quotes and
// backslashes are escaped: a"b becomes "a\"b", while a newline passes through as it is.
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
  State& s = state();
  // Counted before the pending status is looked up, so a call that is made to fail counts too.
  ++s.calls[name];
  auto it = s.failures.find(name);
  if (it == s.failures.end() || it->second.empty()) return 0;
  // Statuses leave in the order fail() queued them, one per call: after fail(x, 3) and fail(x, 4),
  // three calls of x give 3, 4 and 0.
  int status = it->second.front();
  it->second.erase(it->second.begin());
  return status;
}

inline void fail(const std::string& name, int status) { state().failures[name].push_back(status); }
inline void name_handle(const void* p, const std::string& name) { state().names[p] = name; }
inline int count_calls(const std::string& name) { return state().calls[name]; }
inline std::vector<std::string> curand_calls() { return state().curand_log; }
inline std::vector<std::string> nvrtc_calls() { return state().nvrtc_log; }
inline void clear_curand_calls() { state().curand_log.clear(); }
inline void clear_nvrtc_calls() { state().nvrtc_log.clear(); }
// A destroy that was made to fail is not subtracted, so its generator still counts as live.
inline int live_generators() { return state().generators_made - state().generators_destroyed; }
inline int destroyed_programs() { return state().programs_destroyed; }
inline void set_ptx(const std::string& bytes) { state().ptx = bytes; }
inline void set_log(const std::string& bytes) { state().log = bytes; }

// Distinct addresses for fake handles.
inline char g_handles[64];

// --- cuRAND ----------------------------------------------------------------------------------

inline int fake_create_generator(Generator* g, int kind) {
  // Logged before the status is decided, as in the other fakes, so a failing call still appears in
  // the log.
  state().curand_log.push_back("curandCreateGenerator(" + std::to_string(kind) + ")");
  if (int s = enter("curandCreateGenerator")) return s;
  // A failed create returns above, so it uses up no number and leaves *g unwritten. Generators
  // take g_handles from index 1 and programs from index 33, which keeps the addresses distinct for
  // up to 31 of each between two resets.
  int n = ++state().generators_made;
  *g = reinterpret_cast<Generator>(&g_handles[n]);
  name_handle(*g, "G" + std::to_string(n));
  return 0;
}
inline int fake_destroy_generator(Generator g) {
  state().curand_log.push_back("curandDestroyGenerator(" + name_of(g) + ")");
  if (int s = enter("curandDestroyGenerator")) return s;
  ++state().generators_destroyed;
  return 0;
}
inline int fake_set_stream(Generator g, void* stream) {
  state().curand_log.push_back("curandSetStream(" + name_of(g) + ", " + name_of(stream) + ")");
  return enter("curandSetStream");
}
inline int fake_set_seed(Generator g, unsigned long long seed) {
  state().curand_log.push_back("curandSetPseudoRandomGeneratorSeed(" + name_of(g) + ", " + std::to_string(seed) + ")");
  return enter("curandSetPseudoRandomGeneratorSeed");
}
inline int fake_set_offset(Generator g, unsigned long long offset) {
  state().curand_log.push_back("curandSetGeneratorOffset(" + name_of(g) + ", " + std::to_string(offset) + ")");
  return enter("curandSetGeneratorOffset");
}

// --- NVRTC -----------------------------------------------------------------------------------

inline int fake_create_program(ProgramHandle* p, const char* src, const char* name, int n, const char* const* headers,
                               const char* const* includes) {
  // The header and include arrays are logged only as given or null; their elements are not read.
  state().nvrtc_log.push_back("nvrtcCreateProgram(" + quoted(src) + ", " + quoted(name) + ", " + std::to_string(n) +
                              ", " + (headers ? "headers" : "null") + ", " + (includes ? "includes" : "null") + ")");
  if (int s = enter("nvrtcCreateProgram")) return s;
  int k = ++state().programs_made;
  *p = reinterpret_cast<ProgramHandle>(&g_handles[32 + k]);
  name_handle(*p, "P" + std::to_string(k));
  return 0;
}
inline int fake_destroy_program(ProgramHandle* p) {
  state().nvrtc_log.push_back("nvrtcDestroyProgram(" + name_of(*p) + ")");
  // On failure the handle is left in place and the program is not counted as destroyed; only a
  // success clears the caller's pointer.
  if (int s = enter("nvrtcDestroyProgram")) return s;
  ++state().programs_destroyed;
  *p = nullptr;
  return 0;
}
inline int fake_compile_program(ProgramHandle p, int n, const char* const* options) {
  std::string line = "nvrtcCompileProgram(" + name_of(p) + ", " + std::to_string(n) + ", [";
  // With n = 0 the options pointer is not touched and the list prints as []; two options print as
  // ["-DA=1", "-DB=2"].
  for (int i = 0; i < n; ++i) line += (i ? ", " : "") + quoted(options[i]);
  state().nvrtc_log.push_back(line + "])");
  return enter("nvrtcCompileProgram");
}
inline int fake_ptx_size(ProgramHandle p, std::size_t* n) {
  state().nvrtc_log.push_back("nvrtcGetPTXSize(" + name_of(p) + ")");
  if (int s = enter("nvrtcGetPTXSize")) return s;
  *n = state().ptx.size();
  return 0;
}
inline int fake_ptx(ProgramHandle p, char* out) {
  state().nvrtc_log.push_back("nvrtcGetPTX(" + name_of(p) + ")");
  if (int s = enter("nvrtcGetPTX")) return s;
  // Copies the whole stored text, NUL bytes included, with no bound of its own: the caller's
  // buffer must hold the size fake_ptx_size gave, and set_ptx must not lengthen the text in
  // between.
  std::memcpy(out, state().ptx.data(), state().ptx.size());
  return 0;
}
inline int fake_log_size(ProgramHandle p, std::size_t* n) {
  state().nvrtc_log.push_back("nvrtcGetProgramLogSize(" + name_of(p) + ")");
  if (int s = enter("nvrtcGetProgramLogSize")) return s;
  *n = state().log.size();
  return 0;
}
inline int fake_log(ProgramHandle p, char* out) {
  state().nvrtc_log.push_back("nvrtcGetProgramLog(" + name_of(p) + ")");
  if (int s = enter("nvrtcGetProgramLog")) return s;
  std::memcpy(out, state().log.data(), state().log.size());
  return 0;
}

// Fills the slots of both tables that have no fake, so a stray NVRTC call also shows up in
// curand_calls() and not in nvrtc_calls().
inline int fake_unexpected() {
  state().curand_log.push_back("unexpected call");
  return 999;
}

// The slot of entry point `name` in a table (every slot is one function address).
template <class Lib, std::size_t N>
void set_slot(Lib& lib, const char* const (&names)[N], std::string_view name, void* fn) {
  for (std::size_t i = 0; i < N; ++i) {
    if (name == names[i]) {
      // Treats the table as an array of pointers, so its members must stand in the same order as
      // the names: the name at index 2 sets the third pointer.
      reinterpret_cast<void**>(&lib)[i] = fn;
      return;
    }
  }
  // A name missing from the table stops the test program at once, so a misspelt entry point cannot
  // go unnoticed.
  std::abort();
}

// Fills both tables with the fakes (no library file is opened) and forgets every earlier call.
inline void reset_fakes() {
  state() = State();
  namespace cl = stravel::curand::sys::loaded;
  namespace nl = stravel::nvrtc::sys::loaded;
  // Every slot gets the catch-all first and the known entry points replace it afterwards; in the
  // other order the catch-all would overwrite the fakes.
  for (const char* n : cl::kSlotNames) set_slot(cl::LIB.lib, cl::kSlotNames, n, reinterpret_cast<void*>(&fake_unexpected));
  for (const char* n : nl::kSlotNames) set_slot(nl::LIB.lib, nl::kSlotNames, n, reinterpret_cast<void*>(&fake_unexpected));
  auto c = [&](const char* n, auto fn) { set_slot(cl::LIB.lib, cl::kSlotNames, n, reinterpret_cast<void*>(fn)); };
  auto v = [&](const char* n, auto fn) { set_slot(nl::LIB.lib, nl::kSlotNames, n, reinterpret_cast<void*>(fn)); };
  c("curandCreateGenerator", &fake_create_generator);
  c("curandDestroyGenerator", &fake_destroy_generator);
  c("curandSetGeneratorOffset", &fake_set_offset);
  c("curandSetPseudoRandomGeneratorSeed", &fake_set_seed);
  c("curandSetStream", &fake_set_stream);
  v("nvrtcCompileProgram", &fake_compile_program);
  v("nvrtcCreateProgram", &fake_create_program);
  v("nvrtcDestroyProgram", &fake_destroy_program);
  v("nvrtcGetPTX", &fake_ptx);
  v("nvrtcGetPTXSize", &fake_ptx_size);
  v("nvrtcGetProgramLog", &fake_log);
  v("nvrtcGetProgramLogSize", &fake_log_size);
  // Marks the tables as loaded once their slots are filled. The release order makes those slots
  // visible to a thread that reads this state with acquire.
  cl::LIB.state.store(stravel::loader::kComplete, std::memory_order_release);
  nl::LIB.state.store(stravel::loader::kComplete, std::memory_order_release);
}

}  // namespace rand_rtc_fake
