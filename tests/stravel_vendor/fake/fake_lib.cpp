// One fake vendor library, made from the library's name list (see fake_vendor.h). Built once per
// library with FAKE_ID (runtime, cublas, cublaslt, curand, nvrtc) defined.
//
// Every exported name is a one-instruction trampoline through this library's table of typed
// implementations, so a call reaches Fake<slot, prototype>::call with its arguments untouched.
#include <cstdint>
#include <cstring>
#include <type_traits>

// Stringizing takes two steps so that FAKE_ID is replaced by its value first; a direct # would
// yield the text FAKE_ID itself in the include paths.
#define FAKE_STR2(x) #x
#define FAKE_STR(x) FAKE_STR2(x)
#define FAKE_CAT3(a, b, c) a##b##c
// Passing id on to a second macro expands it before pasting, so with cublas FAKE_API(FAKE_ID,
// _calls) becomes nembra_fake_cublas_calls.
#define FAKE_API(id, what) FAKE_CAT3(nembra_fake_, id, what)
#define FAKE_HEADER FAKE_STR(stravel/FAKE_ID/sys.h)
#define FAKE_NAMES FAKE_STR(stravel/FAKE_ID/sys/names.def)

#include FAKE_HEADER
#include "fake_vendor.h"

namespace {

namespace proto = ::stravel::FAKE_ID::sys::proto;
constexpr std::size_t kCount = ::stravel::FAKE_ID::sys::loaded::kSlotCount;
const char* const* const kNames = ::stravel::FAKE_ID::sys::loaded::kSlotNames;

// These three arrays share the slot index of kNames. Static storage starts them at zero: status 0,
// no calls, no override.
std::uint32_t g_status[kCount];
std::uint64_t g_calls[kCount];
void* g_override[kCount];

template <std::size_t Slot, class F>
struct Fake;
template <std::size_t Slot, class R, class... A>
struct Fake<Slot, R(A...)> {
  static R call(A... a) {
    // Counting comes before the override check, so overridden calls are counted too.
    __atomic_fetch_add(&g_calls[Slot], 1, __ATOMIC_RELAXED);
    // The pointer is loaded once, so a reset running meanwhile cannot turn it null between test
    // and call. Acquire pairs with the release store in the setter, and the cast requires fn to
    // have exactly this prototype.
    if (void* o = __atomic_load_n(&g_override[Slot], __ATOMIC_ACQUIRE)) return reinterpret_cast<R (*)(A...)>(o)(a...);
    if constexpr (std::is_void_v<R>) {
      return;
    } else if constexpr (std::is_pointer_v<R>) {
      return nullptr;
    } else if constexpr (std::is_integral_v<R> || std::is_enum_v<R>) {
      return static_cast<R>(__atomic_load_n(&g_status[Slot], __ATOMIC_RELAXED));
    } else {
      return R{};
    }
  }
};

// Binary search over the half-open range [lo, hi), giving the slot or -1 for a null or unknown
// name. It relies on the list being sorted as strcmp compares.
int slot_of(const char* name) {
  if (name == nullptr) return -1;
  std::size_t lo = 0, hi = kCount;  // the names ascend byte-wise
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    int c = std::strcmp(kNames[mid], name);
    if (c == 0) return static_cast<int>(mid);
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  return -1;
}

}  // namespace

#define FAKE_IMPL FAKE_API(FAKE_ID, _impl)
// The assembly below refers to this table by its plain symbol, hence the C linkage. Hidden
// visibility binds it within this library, so it can be addressed relative to the program counter.
extern "C" __attribute__((visibility("hidden"))) void* const FAKE_IMPL[kCount] = {
#define STRAVEL_ENTRY(slot, line, name) reinterpret_cast<void*>(&Fake<slot, proto::name>::call),
#include FAKE_NAMES
};

#if defined(__x86_64__)
// Slot 3 jumps through the pointer at table + 24. A jump instead of a call leaves registers and
// stack as the caller set them, and the implementation returns straight to the caller.
#define STRAVEL_ENTRY(slot, line, name)                                                                   \
  __asm__(".text\n.globl " #name "\n.type " #name ", @function\n.p2align 4\n" #name ":\n\tjmp *" FAKE_STR( \
      FAKE_IMPL) "+" #slot "*8(%rip)\n.size " #name ", .-" #name "\n");
#elif defined(__aarch64__)
// adrp yields the 4 KiB page of the table entry and the load adds the low 12 bits. x16 is a
// scratch register that carries no argument.
#define STRAVEL_ENTRY(slot, line, name)                                                               \
  __asm__(".text\n.globl " #name "\n.type " #name ", %function\n.p2align 2\n" #name                  \
          ":\n\tadrp x16, " FAKE_STR(FAKE_IMPL) "+" #slot "*8\n\tldr x16, [x16, :lo12:" FAKE_STR(   \
              FAKE_IMPL) "+" #slot "*8]\n\tbr x16\n.size " #name ", .-" #name "\n");
#else
#error "the fake vendor libraries need a trampoline for this architecture"
#endif
#include FAKE_NAMES

extern "C" {

__attribute__((visibility("default"))) int FAKE_API(FAKE_ID, _set_status)(const char* name, std::uint32_t status) {
  int s = slot_of(name);
  if (s < 0) return -1;
  __atomic_store_n(&g_status[s], status, __ATOMIC_RELAXED);
  return 0;
}

__attribute__((visibility("default"))) int FAKE_API(FAKE_ID, _set_override)(const char* name, void* fn) {
  int s = slot_of(name);
  if (s < 0) return -1;
  // A null fn removes the override, and the entry point answers with its status again.
  __atomic_store_n(&g_override[s], fn, __ATOMIC_RELEASE);
  return 0;
}

__attribute__((visibility("default"))) std::uint64_t FAKE_API(FAKE_ID, _calls)(const char* name) {
  int s = slot_of(name);
  return s < 0 ? UINT64_MAX : __atomic_load_n(&g_calls[s], __ATOMIC_RELAXED);
}

__attribute__((visibility("default"))) std::uint64_t FAKE_API(FAKE_ID, _total_calls)() {
  std::uint64_t n = 0;
  // The counters are read one by one, so the sum is exact only while no other thread is calling
  // in.
  for (std::size_t i = 0; i < kCount; ++i) n += __atomic_load_n(&g_calls[i], __ATOMIC_RELAXED);
  return n;
}

__attribute__((visibility("default"))) void FAKE_API(FAKE_ID, _reset)() {
  for (std::size_t i = 0; i < kCount; ++i) {
    __atomic_store_n(&g_status[i], 0, __ATOMIC_RELAXED);
    __atomic_store_n(&g_calls[i], 0, __ATOMIC_RELAXED);
    __atomic_store_n(&g_override[i], nullptr, __ATOMIC_RELEASE);
  }
}

}  // extern "C"
