// The one-time cells of the CUDA runtime, cuBLAS, cuBLASLt, cuRAND and NVRTC tables. cuRAND and
// NVRTC are bound inside their initialisers; the other three only search and open their file.
#include <dlfcn.h>

#include "stravel/lib.h"

namespace stravel {

namespace curand::sys::loaded {

// Constant initialisation means the cell is ready before any dynamic initialiser runs, so a table
// may be requested that early.
constinit LibCell LIB{};

// The position of a name is its slot number, and init also computes the reported line from it.
// Inserting or moving a name shifts both for everything after it.
const char* const kSlotNames[kSlotCount] = {
    "curandCreateGenerator",          "curandCreateGeneratorHost",
    "curandCreatePoissonDistribution", "curandDestroyDistribution",
    "curandDestroyGenerator",         "curandGenerate",
    "curandGenerateLogNormal",        "curandGenerateLogNormalDouble",
    "curandGenerateLongLong",         "curandGenerateNormal",
    "curandGenerateNormalDouble",     "curandGeneratePoisson",
    "curandGeneratePoissonMethod",    "curandGenerateSeeds",
    "curandGenerateUniform",          "curandGenerateUniformDouble",
    "curandGetDirectionVectors32",    "curandGetDirectionVectors64",
    "curandGetProperty",              "curandGetScrambleConstants32",
    "curandGetScrambleConstants64",   "curandGetVersion",
    "curandSetGeneratorOffset",       "curandSetGeneratorOrdering",
    "curandSetPseudoRandomGeneratorSeed", "curandSetQuasiRandomGeneratorDimensions",
    "curandSetStream",
};

namespace {
// Runs under run_once, so no other thread is writing LIB at the same time.
void init(void*) {
  constexpr std::string_view bases[] = {"curand"};
  void* library = loader::open_first_candidate(bases, 1);
  // Closes the file if a lookup below panics; the next attempt then searches and opens it afresh.
  loader::CloseOnUnwind guard(library);
  // Filled as a local so that LIB is not touched until every name is bound. A faulted attempt
  // leaves no half-filled table behind.
  Lib lib;
  for (std::size_t i = 0; i < kSlotCount; ++i) {
    // The location is computed, four lines per entry: index 0 gives 588 and curandSetStream at
    // index 26 gives 692.
    lib.slots[i] = loader::bind_symbol(
        library, kSlotNames[i], support::Location{"stravel/src/curand/sys/mod", static_cast<std::uint32_t>(588 + 4 * i), 18});
  }
  lib.library = library;
  // From here on the table's handle stands for the open file, so the guard must no longer close
  // it.
  guard.release();
  LIB.lib = lib;
}
}  // namespace

// Later calls find the state complete and return after one atomic load.
void culib_init() { loader::run_once(LIB.state, &init, nullptr); }

}  // namespace curand::sys::loaded

namespace nvrtc::sys::loaded {

constinit LibCell LIB{};

// Must stay in step with kLines below, entry by entry. The order is byte-wise, with upper case
// before lower, which is why nvrtcGetLTOIRSize precedes nvrtcGetLoweredName.
const char* const kSlotNames[kSlotCount] = {
    "nvrtcAddNameExpression", "nvrtcCompileProgram",    "nvrtcCreateProgram",
    "nvrtcDestroyProgram",    "nvrtcGetCUBIN",          "nvrtcGetCUBINSize",
    "nvrtcGetErrorString",    "nvrtcGetLTOIR",          "nvrtcGetLTOIRSize",
    "nvrtcGetLoweredName",    "nvrtcGetNVVM",           "nvrtcGetNVVMSize",
    "nvrtcGetNumSupportedArchs", "nvrtcGetOptiXIR",     "nvrtcGetOptiXIRSize",
    "nvrtcGetPTX",            "nvrtcGetPTXSize",        "nvrtcGetProgramLog",
    "nvrtcGetProgramLogSize", "nvrtcGetSupportedArchs", "nvrtcVersion",
};

namespace {
// Listed by hand because the steps are uneven and no formula fits: index 6 has 542 and index 7 has
// 557. The values are used only for the location of a fault.
constexpr std::uint32_t kLines[kSlotCount] = {518, 522, 526, 530, 534, 538, 542, 557, 572, 576, 580,
                                              584, 588, 603, 618, 637, 641, 645, 649, 653, 667};
// Follows the same order as the cuRAND initialiser: open, guard, bind into a local, release the
// guard, then store. Only the source of the line numbers differs.
void init(void*) {
  constexpr std::string_view bases[] = {"nvrtc"};
  void* library = loader::open_first_candidate(bases, 1);
  loader::CloseOnUnwind guard(library);
  Lib lib;
  for (std::size_t i = 0; i < kSlotCount; ++i) {
    lib.slots[i] = loader::bind_symbol(library, kSlotNames[i], support::Location{"stravel/src/nvrtc/sys/mod", kLines[i], 18});
  }
  lib.library = library;
  guard.release();
  LIB.lib = lib;
}
}  // namespace

void culib_init() { loader::run_once(LIB.state, &init, nullptr); }

}  // namespace nvrtc::sys::loaded

// TODO: bind the CUDA runtime (303 names), cuBLAS (505) and cuBLASLt (44) tables by their name
// lists; these cells search and open their file by base name and keep only its handle.
#define STRAVEL_HANDLE_ONLY_CELL(ns, base)                              \
  namespace ns::sys::loaded {                                           \
  constinit LibCell LIB{};                                              \
  namespace {                                                           \
  void init(void*) {                                                    \
    constexpr std::string_view bases[] = {base};                        \
    LIB.lib.library = loader::open_first_candidate(bases, 1);           \
  }                                                                     \
  }                                                                     \
  void culib_init() { loader::run_once(LIB.state, &init, nullptr); }    \
  }
// Each use makes a separate cell with its own state, so one of these libraries can fail to open
// without affecting the others. There is no guard in the initialiser because nothing after the
// open can fault. The base cudart is searched as libcudart.so first.
STRAVEL_HANDLE_ONLY_CELL(runtime, "cudart")
STRAVEL_HANDLE_ONLY_CELL(cublas, "cublas")
STRAVEL_HANDLE_ONLY_CELL(cublaslt, "cublasLt")
#undef STRAVEL_HANDLE_ONLY_CELL

}  // namespace stravel
