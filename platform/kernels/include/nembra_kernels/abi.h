// The contract between the CPU stand-in driver and a kernel library.
//
// Module image. cuModuleLoad reads a file, cuModuleLoadData a NUL-terminated text; both hold the
// same text, one "key=value" per line, the first line being exactly "nembra-kernel-module":
//
//   nembra-kernel-module
//   library=/abs/path/to/libnembra_kernels.so   (required: the kernel library the driver dlopens)
//   omit=finalize_kernel,other_kernel           (optional: kernels this module does not contain)
//   fuel_budget=1000000                         (optional: GPU fuel budget of finalize_kernel;
//                                                default kDefaultGpuFuelBudget)
//
// finalize_kernel (the kernel library's metering kernel) charges one unit for every run plus the
// fuel handed to it in its first cell (which it drains to 0) against the module's budget, writes
// the running total into its second cell and sets its third cell to 1 once the total exceeds the
// budget. So with fuel_budget=N and no fuel handed over, the metering step after the (N+1)-th
// metered launch of the module reports the fuel spent.
//
// Anything else (a missing first line, a missing library, an unknown key) makes the load fail with
// CUDA_ERROR_INVALID_IMAGE (200). An unknown kernel name in cuModuleGetFunction gives
// CUDA_ERROR_NOT_FOUND (500).
//
// Kernel library. A shared object that exports nembra_kernels_table(). Each kernel is described by
// its name, its parameter signature and a block function. For one launch the driver decodes
// kernelParams by the signature (every parameter is read during cuLaunchKernel), resolves every Buf
// parameter to the live device allocation that holds it, and calls the block function once per
// block, blocks in parallel, in no particular order. A block function runs all threads of its block
// itself (so it may have barrier-separated phases). Kernels must give the same result for any
// order of blocks and any number of CPU threads.
//
// A block whose work splits into independent pieces may spread them over the launch's CPU threads
// with Launch::tasks (the stand-in's counterpart of a block's threads working side by side); how
// the pieces are spread must not change what they compute.
//
// Every buffer access goes through Span, which checks the index against the allocation; an access
// out of range does nothing (a load returns 0), sets the launch's fault flag, and the launch returns
// CUDA_ERROR_ILLEGAL_ADDRESS (700).
#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace nembra_kernels {

inline constexpr std::uint64_t kDefaultGpuFuelBudget = 1ull << 62;
inline constexpr std::uint32_t kAbiVersion = 2;

enum class Param : std::uint8_t {
  U32,  // 4-byte scalar (also used for i32 and bit patterns)
  F32,  // 4-byte float
  U64,  // 8-byte scalar
  F64,  // 8-byte float
  Buf,  // device address (CUdeviceptr, 8 bytes)
};

struct Dim3 {
  std::uint32_t x, y, z;
};

// A device buffer as the kernel sees it: the host bytes behind the device address passed, and how
// many bytes remain from that address to the end of its allocation (0 when the address lies in no
// live allocation, e.g. null).
struct BufView {
  std::uint8_t* host;
  std::uint64_t dev;
  std::uint64_t bytes;
};

template <class T>
class Span {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Span(std::uint8_t* p, std::uint64_t n, std::atomic<std::uint32_t>* fault) : p_(p), n_(n), fault_(fault) {}
  std::uint64_t size() const { return n_; }
  bool in_range(std::uint64_t i) const { return i < n_; }
  T load(std::uint64_t i) const {
    T v{};
    if (i < n_) std::memcpy(&v, p_ + i * sizeof(T), sizeof(T));
    else bad();
    return v;
  }
  void store(std::uint64_t i, T v) const {
    if (i < n_) std::memcpy(p_ + i * sizeof(T), &v, sizeof(T));
    else bad();
  }
  // Relaxed atomic read-modify-writes for integer T (entries are naturally aligned: allocations
  // are 256-byte aligned and kernels index whole elements).
  T atomic_add(std::uint64_t i, T v) const {
    if (i >= n_) { bad(); return T{}; }
    return __atomic_fetch_add(ptr(i), v, __ATOMIC_RELAXED);
  }
  T atomic_min(std::uint64_t i, T v) const {
    if (i >= n_) { bad(); return T{}; }
    return __atomic_fetch_min(ptr(i), v, __ATOMIC_RELAXED);
  }
  T atomic_max(std::uint64_t i, T v) const {
    if (i >= n_) { bad(); return T{}; }
    return __atomic_fetch_max(ptr(i), v, __ATOMIC_RELAXED);
  }
  T atomic_or(std::uint64_t i, T v) const {
    if (i >= n_) { bad(); return T{}; }
    return __atomic_fetch_or(ptr(i), v, __ATOMIC_RELAXED);
  }
  bool atomic_cas(std::uint64_t i, T& expected, T desired) const {
    if (i >= n_) { bad(); return false; }
    return __atomic_compare_exchange_n(ptr(i), &expected, desired, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  }

 private:
  T* ptr(std::uint64_t i) const { return reinterpret_cast<T*>(p_ + i * sizeof(T)); }
  void bad() const { fault_->store(1, std::memory_order_relaxed); }
  std::uint8_t* p_;
  std::uint64_t n_;
  std::atomic<std::uint32_t>* fault_;
};

// Per-loaded-module state: zeroed at load, kept until unload, shared by every launch of the module.
struct ModuleState {
  std::uint64_t fuel_budget;               // from the image (or the default)
  std::atomic<std::uint64_t> fuel_spent;   // finalize_kernel's running total
  std::uint64_t user[14];                  // free for kernels, zeroed at load
};

// Runs independent pieces of one block's work on the CPU threads of the launch: body(ctx, i) once
// for every i below count, in any order and on any thread; returns when all have returned. A piece
// may call it again (pieces nest). Without a runner (run null) the pieces run in order here.
struct Tasks {
  void* self = nullptr;
  void (*run)(void* self, std::uint64_t count, void* ctx, void (*body)(void* ctx, std::uint64_t i)) = nullptr;

  template <class F>
  void for_each(std::uint64_t count, F&& f) const {
    if (run == nullptr || count <= 1) {
      for (std::uint64_t i = 0; i < count; ++i) f(i);
      return;
    }
    using Body = std::remove_reference_t<F>;
    run(self, count, const_cast<void*>(static_cast<const void*>(&f)),
        [](void* c, std::uint64_t i) { (*static_cast<Body*>(c))(i); });
  }
};

struct Launch {
  Dim3 grid;
  Dim3 block;
  std::uint32_t shared_bytes;
  std::uint32_t num_params;
  const std::uint64_t* raw;  // each parameter's bytes, zero-extended into 8 bytes
  const BufView* bufs;       // per parameter; meaningful for Buf parameters only
  std::atomic<std::uint32_t>* fault;
  ModuleState* module;
  Tasks tasks;

  std::uint32_t u32(std::uint32_t i) const { return static_cast<std::uint32_t>(raw[i]); }
  std::int32_t i32(std::uint32_t i) const { return static_cast<std::int32_t>(static_cast<std::uint32_t>(raw[i])); }
  std::uint64_t u64(std::uint32_t i) const { return raw[i]; }
  float f32(std::uint32_t i) const {
    std::uint32_t b = static_cast<std::uint32_t>(raw[i]);
    float f;
    std::memcpy(&f, &b, 4);
    return f;
  }
  double f64(std::uint32_t i) const {
    double d;
    std::memcpy(&d, &raw[i], 8);
    return d;
  }
  template <class T>
  Span<T> buf(std::uint32_t i) const {
    return Span<T>(bufs[i].host, bufs[i].bytes / sizeof(T), fault);
  }
  std::uint64_t threads_per_block() const { return std::uint64_t(block.x) * block.y * block.z; }
  std::uint64_t num_blocks() const { return std::uint64_t(grid.x) * grid.y * grid.z; }
};

// Runs one block (bx, by, bz) of a launch: every thread of the block, in the kernel's own order.
using BlockFn = void (*)(const Launch& launch, std::uint32_t bx, std::uint32_t by, std::uint32_t bz);

struct KernelDesc {
  const char* name;
  const Param* params;
  std::uint32_t num_params;
  BlockFn run;
};

struct KernelTable {
  std::uint32_t abi_version;  // kAbiVersion
  std::uint32_t count;
  const KernelDesc* kernels;
};

}  // namespace nembra_kernels

// Exported by every kernel library.
extern "C" const nembra_kernels::KernelTable* nembra_kernels_table(void);
