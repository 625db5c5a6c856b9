// The CPU stand-in driver: its exports and the semantics the device layer and the host rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cpu_driver/control.h"
#include "stravel/driver/sys.h"

using namespace stravel::driver::sys;

extern "C" {
// Inside the extern "C" block, each row of the table becomes a prototype, so the calls below bind
// to the unmangled names the driver exports. Only name and params are used; slot, line and args
// are dropped.
#define STRAVEL_CU(slot, line, name, params, args) CUresult name params;
#include "stravel/driver/sys/names.def"
}

namespace {

// The switch is generated from the status table, with the # operator turning each identifier into
// its own spelling. Two rows with the same value would be duplicate case labels and fail to
// compile; a value not in the table gives nullptr, which a string comparison against a real name
// reports as a mismatch.
const char* name_of(std::uint32_t status) {
  switch (status) {
#define STRAVEL_STATUS(name, value) \
  case value: return #name;
#include "stravel/driver/sys/status.def"
    default: return nullptr;
  }
}

// A module image is plain text: a fixed first line, a library= line, then whatever key=value lines
// the caller adds. The extra text is appended as it is, so a caller ends its own lines with a
// newline, as in "fuel_budget=10\n".
std::string module_text(const std::string& extra = "") {
  return std::string("nembra-kernel-module\nlibrary=") + NEMBRA_TEST_KERNELS + "\n" + extra;
}

// A driver that is initialised, with the primary context of device 0 current on this thread.
class Driver : public ::testing::Test {
 protected:
  // The order matters: reset drops what an earlier test left behind, cuInit has to succeed before
  // a context can be retained, and the context must be retained before it can be made current.
  // Afterwards the primary context holds exactly one retain, which the refcount test builds on.
  void SetUp() override {
    nembra_cpu_driver_reset();
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    ASSERT_EQ(cuDevicePrimaryCtxRetain(&ctx, 0), CUDA_SUCCESS);
    ASSERT_EQ(cuCtxSetCurrent(ctx), CUDA_SUCCESS);
  }
  // Reset clears everything at once, so tests may leave streams, events and allocations open. It
  // also takes the driver back to its uninitialised state.
  void TearDown() override { nembra_cpu_driver_reset(); }

  // Helpers that return a value cannot use ASSERT, which returns void, so a failure is recorded
  // with EXPECT and the test carries on with the null handle. The driver's last load error goes
  // into the failure message.
  CUmodule load(const std::string& extra = "") {
    CUmodule m = nullptr;
    std::string text = module_text(extra);
    EXPECT_EQ(cuModuleLoadData(&m, text.c_str()), CUDA_SUCCESS) << nembra_cpu_driver_last_load_error();
    return m;
  }
  CUfunction function(CUmodule m, const char* name) {
    CUfunction f = nullptr;
    EXPECT_EQ(cuModuleGetFunction(&f, m, name), CUDA_SUCCESS);
    return f;
  }
  // Returns address 0 if the allocation fails, after recording the failure.
  CUdeviceptr alloc(size_t bytes) {
    CUdeviceptr p = 0;
    EXPECT_EQ(cuMemAlloc_v2(&p, bytes), CUDA_SUCCESS);
    return p;
  }

  // Current only on the thread that ran SetUp; a test that starts host threads must make it
  // current on those threads itself.
  CUcontext ctx = nullptr;
};

TEST(CpuDriverExports, DefinedDriverNamesAreExactlyTheTable) {
  std::set<std::string> table;
// The same table that declared the prototypes is expanded again, this time into inserts. A set
// swallows repeated names, so the size check that follows also catches a row entered twice.
#define STRAVEL_CU(slot, line, name, params, args) table.insert(#name);
#include "stravel/driver/sys/names.def"
  ASSERT_EQ(table.size(), 437u);

  // The built driver file itself is inspected: nm lists the dynamic symbols it defines, leaving
  // out the ones it merely imports.
  std::string cmd = std::string("nm -D --defined-only ") + NEMBRA_CPU_DRIVER_FILE;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> driver_names, others;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    // Each width is one less than its buffer, leaving room for the terminator. Lines that don't
    // have all three fields are skipped.
    char addr[64], kind[8], name[400];
    if (std::sscanf(line, "%63s %7s %399s", addr, kind, name) != 3) continue;
    std::string n = name;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (n.rfind("cu", 0) == 0) driver_names.insert(n);
    else others.insert(n);
  }
  // A non-zero status means the command failed, in which case the collected names would prove
  // nothing.
  ASSERT_EQ(pclose(p), 0);
  // Comparing whole sets catches both directions: a table name the driver lacks and a cu name the
  // table lacks. Other exported names must carry the driver's own control prefix.
  EXPECT_EQ(driver_names, table);
  for (const std::string& n : others) EXPECT_EQ(n.rfind("nembra_cpu_driver_", 0), 0u) << n;
}

TEST(CpuDriverExports, SonameIsTheVersionedName) {
  std::string cmd = std::string("readelf -d ") + NEMBRA_CPU_DRIVER_FILE + " | grep SONAME";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512] = {};
  // With no SONAME entry grep prints nothing, fgets returns null and the test stops before looking
  // at the line.
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  pclose(p);
  EXPECT_NE(std::strstr(line, "[libcuda.so.1]"), nullptr) << line;
}

TEST(CpuDriverInit, EverythingButInitAndTextsAnswersNotInitialized) {
  nembra_cpu_driver_reset();
  int n = -1;
  CUdeviceptr p = 0;
  CUcontext c = nullptr;
  EXPECT_EQ(cuDeviceGetCount(&n), CUDA_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(cuMemAlloc_v2(&p, 16), CUDA_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(cuDevicePrimaryCtxRetain(&c, 0), CUDA_ERROR_NOT_INITIALIZED);
  // The handle is null as well, yet the answer is about initialisation: that check comes before
  // the argument is looked at and before the call is reported as unsupported.
  EXPECT_EQ(cuArrayDestroy(nullptr), CUDA_ERROR_NOT_INITIALIZED);
  const char* name = nullptr;
  // Status texts need no initialised driver, so a failed cuInit can still be described.
  EXPECT_EQ(cuGetErrorName(CUDA_ERROR_OUT_OF_MEMORY, &name), CUDA_SUCCESS);
  EXPECT_STREQ(name, "CUDA_ERROR_OUT_OF_MEMORY");
  // Non-zero flags are refused, and the refusal does not stop the correct call after it from
  // succeeding.
  EXPECT_EQ(cuInit(1), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuInit(0), CUDA_SUCCESS);
  EXPECT_EQ(cuDeviceGetCount(&n), CUDA_SUCCESS);
  EXPECT_EQ(n, 1);
}

// Each case starts from the fixture's state (initialised, context current) and returns the status
// of the call under test.
struct Case {
  const char* what;
  CUresult expected;
  // Most cases call the driver's C functions directly and ignore the argument; those that need a
  // module use it to reach the fixture's load.
  std::function<CUresult(Driver&)> run;
};

// The helpers are protected in Driver, so a lambda given a Driver& could not call them. The
// using-declarations make them public here, and casting the reference down to this class is valid
// because the object passed is the running test, which derives from it.
class CoreSemantics : public Driver {
 public:
  using Driver::alloc;
  using Driver::function;
  using Driver::load;
};

// Each row runs on a freshly reset driver and returns the status of its last step. When an earlier
// step goes wrong, a case returns CUDA_ERROR_UNKNOWN, which no row expects, so a broken setup
// cannot pass for the expected error.
TEST_F(CoreSemantics, Table) {
  const Case cases[] = {
      {"allocation without a current context", CUDA_ERROR_INVALID_CONTEXT,
       [](Driver&) {
         // Undoes the fixture's last step; the context stays retained but is no longer current on
         // this thread.
         cuCtxSetCurrent(nullptr);
         CUdeviceptr p;
         return cuMemAlloc_v2(&p, 64);
       }},
      {"zero-byte allocation", CUDA_ERROR_INVALID_VALUE,
       [](Driver&) {
         CUdeviceptr p;
         return cuMemAlloc_v2(&p, 0);
       }},
      {"allocation over capacity", CUDA_ERROR_OUT_OF_MEMORY,
       [](Driver&) {
         // The capacity is 1048576 bytes and each request 614400. The first fits; together they
         // would need 1228800, so the second must fail.
         nembra_cpu_driver_set_capacity(1 << 20);
         CUdeviceptr a, b;
         if (cuMemAlloc_v2(&a, 600 << 10) != CUDA_SUCCESS) return CUDA_ERROR_UNKNOWN;
         return cuMemAlloc_v2(&b, 600 << 10);
       }},
      {"memory info after the capacity is lowered below the live bytes", CUDA_SUCCESS,
       [](Driver&) {
         CUdeviceptr a;
         if (cuMemAlloc_v2(&a, 1 << 20) != CUDA_SUCCESS) return CUDA_ERROR_UNKNOWN;
         // 1 MiB is live under a capacity of 512 KiB. Free memory has to be reported as 0, since
         // an unsigned total minus live would wrap to a huge number. The starting values 1 and 0
         // differ from the expected ones, so outputs left unwritten are noticed.
         nembra_cpu_driver_set_capacity(1 << 19);
         size_t free = 1, total = 0;
         CUresult r = cuMemGetInfo_v2(&free, &total);
         return free == 0 && total == (1 << 19) ? r : CUDA_ERROR_UNKNOWN;
       }},
      {"double free", CUDA_ERROR_INVALID_VALUE,
       [](Driver& d) {
         CUdeviceptr p;
         cuMemAlloc_v2(&p, 64);
         if (cuMemFree_v2(p) != CUDA_SUCCESS) return CUDA_ERROR_UNKNOWN;
         return cuMemFree_v2(p);
       }},
      {"free of an address inside an allocation", CUDA_ERROR_INVALID_VALUE,
       [](Driver&) {
         CUdeviceptr p;
         cuMemAlloc_v2(&p, 64);
         // Only the address an allocation returned can free it, even though p + 8 lies within its
         // 64 bytes.
         return cuMemFree_v2(p + 8);
       }},
      {"stream-ordered free of an ordinary allocation", CUDA_SUCCESS,
       [](Driver&) {
         CUdeviceptr p;
         cuMemAlloc_v2(&p, 64);
         return cuMemFreeAsync(p, nullptr);
       }},
      {"stream-ordered allocation without memory pools", CUDA_ERROR_NOT_SUPPORTED,
       [](Driver&) {
         nembra_cpu_driver_set_memory_pools_supported(0);
         CUdeviceptr p;
         return cuMemAllocAsync(&p, 64, nullptr);
       }},
      {"copy past the end of an allocation", CUDA_ERROR_INVALID_VALUE,
       [](Driver&) {
         CUdeviceptr p;
         cuMemAlloc_v2(&p, 64);
         // The host buffer really holds 65 bytes, so the device range, one byte too short, is the
         // only thing wrong with the copy.
         char buf[65] = {};
         return cuMemcpyHtoD_v2(p, buf, 65);
       }},
      {"copy into a freed range", CUDA_ERROR_INVALID_VALUE,
       [](Driver&) {
         CUdeviceptr p;
         cuMemAlloc_v2(&p, 64);
         cuMemFree_v2(p);
         CUdeviceptr q;
         cuMemAlloc_v2(&q, 64);  // never handed the freed range again
         char buf[8] = {};
         // If the second allocation reused the address, the stale pointer would be valid again and
         // the copy would quietly write into the new owner's memory.
         return q == p ? CUDA_ERROR_UNKNOWN : cuMemcpyHtoDAsync_v2(p, buf, 8, nullptr);
       }},
      {"copy into a freed managed range", CUDA_ERROR_INVALID_VALUE,
       [](Driver&) {
         std::set<CUdeviceptr> freed;
         for (int i = 0; i < 16; ++i) {  // the host heap readily hands a freed block out again
           CUdeviceptr p;
           cuMemAllocManaged(&p, 64, CU_MEM_ATTACH_GLOBAL);
           // Sixteen rounds of allocate and free must give sixteen different addresses; a repeat
           // would let a stale managed pointer pass as live.
           if (freed.count(p)) return CUDA_ERROR_UNKNOWN;
           cuMemFree_v2(p);
           freed.insert(p);
         }
         char buf[8] = {};
         return cuMemcpyHtoDAsync_v2(*freed.begin(), buf, 8, nullptr);
       }},
      {"fill spanning two allocations", CUDA_ERROR_INVALID_VALUE,
       [](Driver&) {
         CUdeviceptr a, b;
         cuMemAlloc_v2(&a, 256);
         cuMemAlloc_v2(&b, 256);
         // The 512 bytes are the two sizes added together. A fill has to stay within one
         // allocation, so it is refused even if b happens to start right where a ends.
         return cuMemsetD8Async(a, 0, 512, nullptr);
       }},
      {"double event destroy", CUDA_ERROR_INVALID_HANDLE,
       [](Driver&) {
         CUevent e;
         cuEventCreate(&e, CU_EVENT_DISABLE_TIMING);
         if (cuEventDestroy_v2(e) != CUDA_SUCCESS) return CUDA_ERROR_UNKNOWN;
         return cuEventDestroy_v2(e);
       }},
      {"wait on a never-recorded event", CUDA_SUCCESS,
       [](Driver&) {
         CUevent e;
         CUstream s;
         cuEventCreate(&e, 0);
         cuStreamCreate(&s, CU_STREAM_NON_BLOCKING);
         // An event that was never recorded has nothing to wait for, so the wait succeeds at once.
         return cuStreamWaitEvent(s, e, 0);
       }},
      {"double stream destroy", CUDA_ERROR_INVALID_HANDLE,
       [](Driver&) {
         CUstream s;
         cuStreamCreate(&s, 0);
         cuStreamDestroy_v2(s);
         return cuStreamDestroy_v2(s);
       }},
      {"an event handle used as a stream", CUDA_ERROR_INVALID_HANDLE,
       [](Driver&) {
         CUevent e;
         cuEventCreate(&e, 0);
         // The handle is live but of the wrong kind, so the check must look at what a handle
         // refers to and not just whether it is known.
         return cuStreamSynchronize(reinterpret_cast<CUstream>(e));
       }},
      {"unknown kernel name", CUDA_ERROR_NOT_FOUND,
       [](Driver& d) {
         CUmodule m = static_cast<CoreSemantics&>(d).load();
         CUfunction f;
         return cuModuleGetFunction(&f, m, "no_such_kernel");
       }},
      {"kernel the image omits", CUDA_ERROR_NOT_FOUND,
       [](Driver& d) {
         // omit takes a comma-separated list of kernels to hide. The library does contain
         // finalize_kernel, as the budget test below launches it, so the image's list is what
         // makes the lookup fail.
         CUmodule m = static_cast<CoreSemantics&>(d).load("omit=noop,finalize_kernel\n");
         CUfunction f;
         return cuModuleGetFunction(&f, m, "finalize_kernel");
       }},
      {"image without its first line", CUDA_ERROR_INVALID_IMAGE,
       [](Driver&) {
         CUmodule m;
         // The library path does not exist either, but the answer is an invalid image: the first
         // line is judged before the library is opened.
         return cuModuleLoadData(&m, "library=/nonexistent.so\n");
       }},
      {"image with an unknown key", CUDA_ERROR_INVALID_IMAGE,
       [](Driver&) {
         CUmodule m;
         std::string t = module_text("colour=blue\n");
         return cuModuleLoadData(&m, t.c_str());
       }},
      {"image naming a kernel library that does not exist", CUDA_ERROR_FILE_NOT_FOUND,
       [](Driver&) {
         CUmodule m;
         return cuModuleLoadData(&m, "nembra-kernel-module\nlibrary=/nonexistent/kernels.so\n");
       }},
      {"module file that does not exist", CUDA_ERROR_FILE_NOT_FOUND,
       [](Driver&) {
         CUmodule m;
         return cuModuleLoad(&m, "/nonexistent/module.txt");
       }},
      {"double module unload", CUDA_ERROR_INVALID_HANDLE,
       [](Driver& d) {
         CUmodule m = static_cast<CoreSemantics&>(d).load();
         cuModuleUnload(m);
         return cuModuleUnload(m);
       }},
      {"device ordinal out of range", CUDA_ERROR_INVALID_DEVICE,
       [](Driver&) {
         CUdevice dev;
         // The driver starts with one device, so 0 is the only valid ordinal.
         return cuDeviceGet(&dev, 1);
       }},
      {"an entry point the stand-in does not implement", CUDA_ERROR_NOT_SUPPORTED,
       [](Driver&) {
         CUarray a;
         return cuArrayCreate_v2(&a, nullptr);
       }},
      {"error text of an unknown status", CUDA_ERROR_INVALID_VALUE,
       [](Driver&) {
         // The starting text shows that the call writes null on failure; a pointer left alone
         // would turn the result into CUDA_ERROR_UNKNOWN.
         const char* text = "untouched";
         CUresult r = cuGetErrorString(static_cast<CUresult>(77), &text);
         return text == nullptr ? r : CUDA_ERROR_UNKNOWN;
       }},
      {"error name of the system's own out-of-fuel status", CUDA_ERROR_INVALID_VALUE,
       [](Driver&) {
         const char* text = "untouched";
         CUresult r = cuGetErrorName(NEMBRA_ERROR_OUT_OF_FUEL, &text);
         return text == nullptr ? r : CUDA_ERROR_UNKNOWN;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    // gtest has already run SetUp once before the body, so the pair is called by hand before every
    // row. This undoes lowered capacities, disabled memory pools and a cleared current context
    // from the row before.
    SetUp();
    EXPECT_EQ(c.run(*this), c.expected);
  }
}

TEST_F(Driver, EveryStatusItReturnsHasANameAndAText) {
  for (CUresult r : {CUDA_SUCCESS, CUDA_ERROR_INVALID_VALUE, CUDA_ERROR_OUT_OF_MEMORY, CUDA_ERROR_NOT_INITIALIZED,
                     CUDA_ERROR_INVALID_DEVICE, CUDA_ERROR_INVALID_IMAGE, CUDA_ERROR_INVALID_CONTEXT,
                     CUDA_ERROR_FILE_NOT_FOUND, CUDA_ERROR_INVALID_HANDLE, CUDA_ERROR_NOT_FOUND, CUDA_ERROR_NOT_READY,
                     CUDA_ERROR_ILLEGAL_ADDRESS, CUDA_ERROR_NOT_SUPPORTED, CUDA_ERROR_UNKNOWN,
                     CUDA_ERROR_STREAM_CAPTURE_WRONG_THREAD}) {
    const char* name = nullptr;
    const char* text = nullptr;
    ASSERT_EQ(cuGetErrorName(r, &name), CUDA_SUCCESS) << r;
    ASSERT_EQ(cuGetErrorString(r, &text), CUDA_SUCCESS) << r;
    EXPECT_STREQ(name, name_of(r));
    EXPECT_GT(std::strlen(text), 0u);
  }
  const char* text = nullptr;
  cuGetErrorString(CUDA_ERROR_STREAM_CAPTURE_WRONG_THREAD, &text);
  // The text follows from the name: drop CUDA_ERROR_, lower the case and turn underscores into
  // spaces.
  EXPECT_STREQ(text, "stream capture wrong thread");
}

TEST_F(Driver, PrimaryContextIsOneRefcountedHandlePerDevice) {
  CUcontext again = nullptr;
  ASSERT_EQ(cuDevicePrimaryCtxRetain(&again, 0), CUDA_SUCCESS);
  EXPECT_EQ(again, ctx);
  nembra_cpu_driver_counts c;
  nembra_cpu_driver_get_counts(&c);
  // One retain from SetUp and one from this test.
  EXPECT_EQ(c.context_retains, 2u);
  EXPECT_EQ(cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
  EXPECT_EQ(cuDevicePrimaryCtxRelease_v2(0), CUDA_SUCCESS);
  // The two releases match the two retains; a third finds nothing to release and must not push the
  // count below zero.
  EXPECT_EQ(cuDevicePrimaryCtxRelease_v2(0), CUDA_ERROR_INVALID_CONTEXT);
  // A released context can no longer be made current, and allocation finds no context.
  EXPECT_EQ(cuCtxSetCurrent(ctx), CUDA_ERROR_INVALID_CONTEXT);
  CUdeviceptr p;
  EXPECT_EQ(cuMemAlloc_v2(&p, 8), CUDA_ERROR_INVALID_CONTEXT);
}

TEST_F(Driver, CurrentContextIsPerThread) {
  // A value that is neither null nor the real context, so the null seen below must have been
  // written by the call on the new thread. Joining before the check keeps the two threads from
  // touching it at once.
  CUcontext seen = reinterpret_cast<CUcontext>(1);
  std::thread([&] { cuCtxGetCurrent(&seen); }).join();
  EXPECT_EQ(seen, nullptr);
  cuCtxGetCurrent(&seen);
  EXPECT_EQ(seen, ctx);
}

TEST_F(Driver, DeviceAttributes) {
  int v = 0;
  ASSERT_EQ(cuDeviceGetAttribute(&v, CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK, 0), CUDA_SUCCESS);
  EXPECT_EQ(v, 1024);
  ASSERT_EQ(cuDeviceGetAttribute(&v, CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED, 0), CUDA_SUCCESS);
  EXPECT_EQ(v, 1);
  // The same switch that makes cuMemAllocAsync unsupported also changes the attribute, so a caller
  // that asks first gets a matching answer.
  nembra_cpu_driver_set_memory_pools_supported(0);
  ASSERT_EQ(cuDeviceGetAttribute(&v, CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED, 0), CUDA_SUCCESS);
  EXPECT_EQ(v, 0);
  nembra_cpu_driver_set_device_count(3);
  int n = 0;
  ASSERT_EQ(cuDeviceGetCount(&n), CUDA_SUCCESS);
  EXPECT_EQ(n, 3);
  // With three devices the valid ordinals are 0 to 2, so 3 is the first one out of range.
  EXPECT_EQ(cuDeviceGetAttribute(&v, CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK, 3), CUDA_ERROR_INVALID_DEVICE);
}

TEST_F(Driver, CopiesAndFillsRoundTrip) {
  CUdeviceptr a = alloc(64), b = alloc(64);
  std::vector<std::uint32_t> in(16), out(16, 0);
  // Word i has the byte i in all four places, for example 0x03030303 for i = 3, so a copy shifted
  // by whole words shows up.
  for (int i = 0; i < 16; ++i) in[i] = 0x01010101u * i;
  ASSERT_EQ(cuMemcpyHtoDAsync_v2(a, in.data(), 64, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuMemcpyDtoDAsync_v2(b, a, 64, nullptr), CUDA_SUCCESS);
  // The offset is in bytes but the count is in 32-bit elements: b + 8 is word 2, and two elements
  // cover words 2 and 3. The byte fill after it covers bytes 60 to 63, which is word 15.
  ASSERT_EQ(cuMemsetD32Async(b + 8, 0xdeadbeef, 2, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuMemsetD8Async(b + 60, 0x7f, 4, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuMemcpyDtoHAsync_v2(out.data(), b, 64, nullptr), CUDA_SUCCESS);  // complete on return
  std::vector<std::uint32_t> want = in;
  want[2] = want[3] = 0xdeadbeef;
  want[15] = 0x7f7f7f7f;
  EXPECT_EQ(out, want);
  // Zero-byte operations succeed without touching anything.
  EXPECT_EQ(cuMemcpyDtoHAsync_v2(nullptr, 0, 0, nullptr), CUDA_SUCCESS);
  // A misaligned 32-bit fill is refused.
  EXPECT_EQ(cuMemsetD32Async(a + 2, 0, 1, nullptr), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(Driver, DeviceAddressesAreNotHostAddresses) {
  CUdeviceptr p = alloc(64);
  EXPECT_GE(p, 0x0001000000000000ull);  // above every user-space host address
  EXPECT_EQ(p % 256, 0u);
  EXPECT_EQ(nembra_cpu_driver_allocation_id(p + 63), nembra_cpu_driver_allocation_id(p));
  // The id covers exactly the 64 bytes asked for. The next byte belongs to no allocation, even
  // though addresses are aligned to 256.
  EXPECT_EQ(nembra_cpu_driver_allocation_id(p + 64), 0u);
  // The read runs in a child process that is expected to die. volatile stops the compiler from
  // dropping a read whose value is unused.
  EXPECT_DEATH({ (void)*reinterpret_cast<volatile std::uint8_t*>(static_cast<std::uintptr_t>(p)); }, "");
}

TEST_F(Driver, FillKernelIsIndependentOfTheThreadCount) {
  CUmodule m = load();
  CUfunction fill = function(m, "fill");
  const std::uint64_t n = 100000;
  CUdeviceptr d = alloc(n * 4);
  auto run = [&](int threads, std::uint32_t value) {
    nembra_cpu_driver_set_threads(threads);
    std::uint64_t count = n;
    // An array of pointers to the arguments, in the kernel's parameter order. The arguments are
    // locals, which is enough because they are read during the launch call.
    void* params[] = {&d, &value, &count};
    // Rounding up gives (100000 + 255) / 256 = 391 blocks, or 100096 threads. The last block
    // reaches 96 elements past the buffer, so the count argument has to stop it.
    EXPECT_EQ(cuLaunchKernel(fill, (n + 255) / 256, 1, 1, 256, 1, 1, 0, nullptr, params, nullptr), CUDA_SUCCESS);
    std::vector<std::uint32_t> out(n);
    EXPECT_EQ(cuMemcpyDtoH_v2(out.data(), d, n * 4), CUDA_SUCCESS);
    return out;
  };
  std::vector<std::uint32_t> one = run(1, 7);
  std::vector<std::uint32_t> many = run(8, 7);
  EXPECT_EQ(one, many);
  // Equal results alone could both be wrong, so the values are checked as well.
  EXPECT_EQ(one, std::vector<std::uint32_t>(n, 7));
}

TEST_F(Driver, BlocksRunOnSeveralThreads) {
  CUfunction which = function(load(), "which_thread");
  const unsigned blocks = 2048;
  CUdeviceptr d = alloc(blocks * 8);
  nembra_cpu_driver_set_threads(4);
  void* params[] = {&d};
  ASSERT_EQ(cuLaunchKernel(which, blocks, 1, 1, 32, 1, 1, 0, nullptr, params, nullptr), CUDA_SUCCESS);
  std::vector<std::uint64_t> tids(blocks);
  ASSERT_EQ(cuMemcpyDtoH_v2(tids.data(), d, blocks * 8), CUDA_SUCCESS);
  std::set<std::uint64_t> distinct(tids.begin(), tids.end());
  EXPECT_EQ(distinct.count(0), 0u);  // every block ran
  // More than one is all that can be asked: scheduling does not promise that each of the four
  // threads gets a block.
  EXPECT_GT(distinct.size(), 1u);
}

// A block's own pieces of work spread over the launch's threads (nested pieces too), and stay on
// the calling thread when the driver runs one thread.
TEST_F(Driver, BlockTasksRunOnTheLaunchThreads) {
  CUfunction tasks = function(load(), "task_threads");
  const std::uint64_t pieces = 256;
  CUdeviceptr d = alloc(2 * pieces * 8);
  for (int threads : {4, 1}) {
    SCOPED_TRACE(threads);
    nembra_cpu_driver_set_threads(threads);
    // 4 * 256 words of 4 bytes are the same 4096 bytes as the 2 * 256 thread ids of 8 bytes.
    // Without the clear, the second round would still hold ids from the first, and a piece that
    // never ran would go unseen.
    ASSERT_EQ(cuMemsetD32_v2(d, 0, 4 * pieces), CUDA_SUCCESS);
    std::uint64_t n = pieces;
    void* params[] = {&d, &n};
    ASSERT_EQ(cuLaunchKernel(tasks, 1, 1, 1, 32, 1, 1, 0, nullptr, params, nullptr), CUDA_SUCCESS);
    std::vector<std::uint64_t> tids(2 * pieces);
    ASSERT_EQ(cuMemcpyDtoH_v2(tids.data(), d, tids.size() * 8), CUDA_SUCCESS);
    std::set<std::uint64_t> distinct(tids.begin(), tids.end());
    EXPECT_EQ(distinct.count(0), 0u);  // every piece ran
    // With one thread the set must hold just the caller's id, so not even a nested piece may move
    // to another thread.
    if (threads == 1) EXPECT_EQ(distinct, std::set<std::uint64_t>{std::uint64_t(gettid())});
    else EXPECT_GT(distinct.size(), 1u);
  }
  nembra_cpu_driver_set_threads(0);
}

// Host threads launching the same function at once share its measured costs and the driver's
// reused launch buffers; each must still get exactly its own grid's result, on small grids (run
// inline) and large ones (run in parallel) alike.
TEST_F(Driver, ConcurrentHostThreadsLaunchIndependently) {
  CUfunction fill = function(load(), "fill");
  nembra_cpu_driver_set_threads(4);
  // In blocks of 256 these make grids of 1, 12 and 782 blocks.
  const std::uint64_t sizes[] = {100, 3000, 200000};
  std::vector<std::thread> hosts;
  // The host threads add their failures to one atomic counter, which is checked once after they
  // have all been joined.
  std::atomic<int> wrong{0};
  for (std::uint32_t t = 0; t < 4; ++t) {
    hosts.emplace_back([&, t] {
      // The current context belongs to a thread, so without this the allocation below would fail
      // with an invalid context.
      if (cuCtxSetCurrent(ctx) != CUDA_SUCCESS) return void(++wrong);
      CUdeviceptr d = 0;
      if (cuMemAlloc_v2(&d, sizes[2] * 4) != CUDA_SUCCESS) return void(++wrong);
      std::vector<std::uint32_t> out(sizes[2]);
      for (std::uint32_t round = 0; round < 30; ++round) {
        // Thread and round together pick the size, so threads in the same round use different
        // ones: in round 0 threads 0 to 3 take 100, 3000, 200000 and 100.
        std::uint64_t n = sizes[(round + t) % 3];
        // Differs for every thread and round, for example 2005 for thread 2 in round 5, so a value
        // from another launch can be told apart.
        std::uint32_t value = 1000 * t + round;
        void* params[] = {&d, &value, &n};
        // The whole buffer is cleared first, not just n elements, because an earlier round may
        // have filled more than this one will.
        if (cuMemsetD32_v2(d, 0, sizes[2]) != CUDA_SUCCESS ||
            cuLaunchKernel(fill, unsigned((n + 255) / 256), 1, 1, 256, 1, 1, 0, nullptr, params, nullptr) !=
                CUDA_SUCCESS ||
            cuMemcpyDtoH_v2(out.data(), d, sizes[2] * 4) != CUDA_SUCCESS) {
          ++wrong;
          continue;
        }
        for (std::uint64_t i = 0; i < sizes[2]; ++i) {
          // Past n the cleared zeros must still be there; anything else means that the launch ran
          // with another grid or count.
          if (out[i] != (i < n ? value : 0u)) {
            ++wrong;
            break;
          }
        }
      }
      cuMemFree_v2(d);
    });
  }
  // The threads use ctx, sizes and wrong by reference, so they must finish before the test
  // returns.
  for (std::thread& h : hosts) h.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Driver, OneThreadRunsEveryBlockOnTheCallingThread) {
  CUfunction which = function(load(), "which_thread");
  const unsigned blocks = 64;
  CUdeviceptr d = alloc(blocks * 8);
  nembra_cpu_driver_set_threads(1);
  EXPECT_EQ(nembra_cpu_driver_threads(), 1);
  void* params[] = {&d};
  ASSERT_EQ(cuLaunchKernel(which, blocks, 1, 1, 256, 1, 1, 0, nullptr, params, nullptr), CUDA_SUCCESS);
  std::vector<std::uint64_t> tids(blocks);
  ASSERT_EQ(cuMemcpyDtoH_v2(tids.data(), d, blocks * 8), CUDA_SUCCESS);
  EXPECT_EQ(std::set<std::uint64_t>(tids.begin(), tids.end()), std::set<std::uint64_t>{std::uint64_t(gettid())});
  nembra_cpu_driver_set_threads(0);  // back to the default
  EXPECT_GE(nembra_cpu_driver_threads(), 1);
}

// The radix passes of the kernel library, many blocks on several threads: the scatter's blocks
// share one set of prefix sums made during the launch, so this is where they meet concurrently.
TEST_F(Driver, RadixPassesSortStablyOnAnyThreadCount) {
  CUmodule m = nullptr;
  // The radix kernels come from the kernel library and not from the test kernels that load()
  // names, so the image text is put together here.
  const std::string text = std::string("nembra-kernel-module\nlibrary=") + NEMBRA_KERNELS_LIB + "\n";
  ASSERT_EQ(cuModuleLoadData(&m, text.c_str()), CUDA_SUCCESS) << nembra_cpu_driver_last_load_error();
  CUfunction histogram = function(m, "radix_histogram_chunked"), scatter = function(m, "radix_prefix_and_scatter");
  // 300077 keys make 1173 rows: 1172 full ones and a last one with 45 keys, so a partly filled
  // block is covered too.
  const std::uint32_t n = 300000 + 77, rows = (n + 255) / 256;
  std::vector<std::uint32_t> keys(n);
  // A fixed seed gives the same keys on every run.
  std::uint64_t x = 12345;
  for (auto& k : keys) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    k = static_cast<std::uint32_t>(x >> 40) & 0xFFFFFF;  // three digits, many equal keys in the low ones
    // Roughly a seventh of the keys become equal, which makes a loss of stability visible in the
    // sorted indices.
    if (k % 7 == 0) k = 0x123456;
  }
  std::vector<std::uint32_t> expect(n);
  for (std::uint32_t i = 0; i < n; ++i) expect[i] = i;
  // Ties keep their index order, so there is exactly one correct answer to compare with.
  std::stable_sort(expect.begin(), expect.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });

  CUdeviceptr k[2] = {alloc(n * 4), alloc(n * 4)}, v[2] = {alloc(n * 4), alloc(n * 4)};
  // Each row has 256 counters of 4 bytes, one for each value of an 8-bit digit, hence 1024 bytes
  // per row.
  CUdeviceptr hist = alloc(rows * 1024), offs = alloc(rows * 1024), scratch = alloc(4);
  for (int threads : {1, 6, 15, 6}) {
    SCOPED_TRACE(threads);
    nembra_cpu_driver_set_threads(threads);
    std::vector<std::uint32_t> index(n);
    // The payload is each key's original position. Keys and payload are uploaded again for each
    // thread count because the second pass writes its output over buffer 0.
    for (std::uint32_t i = 0; i < n; ++i) index[i] = i;
    ASSERT_EQ(cuMemcpyHtoD_v2(k[0], keys.data(), n * 4), CUDA_SUCCESS);
    ASSERT_EQ(cuMemcpyHtoD_v2(v[0], index.data(), n * 4), CUDA_SUCCESS);
    std::uint32_t num = n, row_count = rows;
    // The digits are sorted from the lowest up, with shifts 0, 8 and 16. This works only if each
    // pass is stable, since a later pass must keep the order the earlier ones made among equal
    // digits.
    for (std::uint32_t pass = 0; pass < 3; ++pass) {
      std::uint32_t shift = 8 * pass;
      // Input and output swap places on each pass: 0 to 1, 1 to 0, then 0 to 1. After three passes
      // the result is in buffer 1, which is why v[1] is read back below.
      CUdeviceptr kin = k[pass % 2], vin = v[pass % 2], kout = k[1 - pass % 2], vout = v[1 - pass % 2];
      // Cleared before each pass, so the total read back afterwards belongs to that pass alone.
      ASSERT_EQ(cuMemsetD32_v2(scratch, 0, 1), CUDA_SUCCESS);
      // The histogram must be launched first, as the scatter takes its hist buffer as input for
      // the same keys and shift.
      void* hp[] = {&num, &row_count, &kin, &shift, &hist};
      ASSERT_EQ(cuLaunchKernel(histogram, rows, 1, 1, 256, 1, 1, 0, nullptr, hp, nullptr), CUDA_SUCCESS);
      void* sp[] = {&num, &row_count, &kin, &vin, &shift, &hist, &offs, &kout, &vout, &scratch};
      ASSERT_EQ(cuLaunchKernel(scatter, rows, 1, 1, 256, 1, 1, 0, nullptr, sp, nullptr), CUDA_SUCCESS);
      std::uint32_t moved = 0;
      ASSERT_EQ(cuMemcpyDtoH_v2(&moved, scratch, 4), CUDA_SUCCESS);
      EXPECT_EQ(moved, n) << pass;
    }
    std::vector<std::uint32_t> got(n);
    ASSERT_EQ(cuMemcpyDtoH_v2(got.data(), v[1], n * 4), CUDA_SUCCESS);
    EXPECT_TRUE(got == expect);
  }
}

// Large allocations take no memory until touched, and a zero fill of them gives pages back, so a
// device far larger than the machine's memory can be allocated and cleared.
TEST_F(Driver, LargeAllocationsCostNothingUntilTouched) {
  auto resident_mib = [] {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    // The second field of statm is resident pages. The product is formed before the shift, so
    // 25600 pages of 4096 bytes give 100 MiB.
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) >> 20;
  };
  size_t free = 0, total = 0;
  ASSERT_EQ(cuMemGetInfo_v2(&free, &total), CUDA_SUCCESS);
  EXPECT_GE(total, 32ull << 30);
  const std::uint64_t bytes = 24ull << 30;
  const std::uint64_t before = resident_mib();
  CUdeviceptr big = alloc(bytes);
  ASSERT_NE(big, 0u);
  ASSERT_EQ(cuMemsetD8_v2(big, 0, bytes), CUDA_SUCCESS);
  // Clearing 24 GiB may add less than 256 MiB of resident memory, which rules out a fill that
  // writes to every page.
  EXPECT_LT(resident_mib(), before + 256);

  // Touched bytes, then a zero fill that starts and ends inside pages: what lies outside the fill
  // keeps its value, everything inside reads zero.
  const std::uint64_t spots[] = {0, 4095, 4096, 5000, 1ull << 30, bytes - 4097, bytes - 1};
  for (std::uint64_t at : spots) ASSERT_EQ(cuMemsetD8_v2(big + at, 0x5C, 1), CUDA_SUCCESS);
  const std::uint64_t from = 4095, to = bytes - 4097;  // fills [from + 1, to)
  // The length leaves out both ends, so the marks at 0, 4095, bytes - 4097 and bytes - 1 survive
  // while those at 4096, 5000 and 1 GiB are cleared.
  ASSERT_EQ(cuMemsetD8_v2(big + from + 1, 0, to - from - 1), CUDA_SUCCESS);
  for (std::uint64_t at : spots) {
    // Starts as neither 0x5C nor 0, so a copy that wrote nothing cannot pass.
    std::uint8_t b = 0xFF;
    ASSERT_EQ(cuMemcpyDtoH_v2(&b, big + at, 1), CUDA_SUCCESS);
    EXPECT_EQ(b, at <= from || at >= to ? 0x5C : 0) << at;
  }
  EXPECT_EQ(cuMemFree_v2(big), CUDA_SUCCESS);
  std::uint8_t b;
  EXPECT_EQ(cuMemcpyDtoH_v2(&b, big, 1), CUDA_ERROR_INVALID_VALUE);  // freed ranges stay invalid
}

TEST_F(Driver, LaunchValidatesItsShape) {
  CUmodule m = load();
  CUfunction noop = function(m, "noop");
  struct Shape {
    unsigned g[3], b[3];
    void** extra;
    CUresult want;
  };
  void* extra_list[] = {nullptr};
  // The limit of 1024 threads applies to the product of the block's sides as well: 512 x 2 x 2 is
  // refused because it makes 2048, though no side is over 1024. A zero on any axis is refused for
  // grid and block alike.
  const Shape shapes[] = {
      {{1, 1, 1}, {1, 1, 1}, nullptr, CUDA_SUCCESS},
      {{1, 1, 1}, {1024, 1, 1}, nullptr, CUDA_SUCCESS},
      {{0, 1, 1}, {1, 1, 1}, nullptr, CUDA_ERROR_INVALID_VALUE},
      {{1, 1, 0}, {1, 1, 1}, nullptr, CUDA_ERROR_INVALID_VALUE},
      {{1, 1, 1}, {1, 0, 1}, nullptr, CUDA_ERROR_INVALID_VALUE},
      {{1, 1, 1}, {1025, 1, 1}, nullptr, CUDA_ERROR_INVALID_VALUE},
      {{1, 1, 1}, {512, 2, 2}, nullptr, CUDA_ERROR_INVALID_VALUE},
      {{1, 1, 1}, {1, 1, 1}, extra_list, CUDA_ERROR_INVALID_VALUE},
  };
  for (const Shape& s : shapes) {
    EXPECT_EQ(cuLaunchKernel(noop, s.g[0], s.g[1], s.g[2], s.b[0], s.b[1], s.b[2], 0, nullptr, nullptr, s.extra),
              s.want)
        << s.g[0] << "," << s.g[1] << "," << s.g[2] << " x " << s.b[0] << "," << s.b[1] << "," << s.b[2];
  }
  cuModuleUnload(m);
  // Unloading a module also ends the function handles taken from it.
  EXPECT_EQ(cuLaunchKernel(noop, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr), CUDA_ERROR_INVALID_HANDLE);
}

TEST_F(Driver, OutOfRangeKernelAccessIsAnIllegalAddress) {
  CUfunction oob = function(load(), "oob");
  CUdeviceptr d = alloc(16);
  // The 16-byte buffer holds four 4-byte elements. Index 3 is the last one, and index 4 starts
  // exactly at the end.
  for (std::uint64_t index : {3ull, 4ull}) {
    void* params[] = {&d, &index};
    EXPECT_EQ(cuLaunchKernel(oob, 1, 1, 1, 1, 1, 1, 0, nullptr, params, nullptr),
              index < 4 ? CUDA_SUCCESS : CUDA_ERROR_ILLEGAL_ADDRESS);
  }
  CUdeviceptr none = 0;
  std::uint64_t zero = 0;
  void* params[] = {&none, &zero};
  // A null buffer has no valid element, not even index 0. The bad access comes back as a status,
  // and the process goes on.
  EXPECT_EQ(cuLaunchKernel(oob, 1, 1, 1, 1, 1, 1, 0, nullptr, params, nullptr), CUDA_ERROR_ILLEGAL_ADDRESS);
}

TEST_F(Driver, ParametersAreReadDuringTheCallAndLogged) {
  CUfunction echo = function(load(), "arg_echo");
  CUdeviceptr out = alloc(13 * 8), probe = alloc(1000);
  std::uint32_t a = 0x11223344;
  float b = -1.5f;
  std::uint64_t c = 0x0102030405060708ull;
  double dd = 2.25;
  // Points 40 bytes into a 1000-byte allocation, which leaves the 960 bytes expected in the sixth
  // slot below.
  CUdeviceptr probe_at = probe + 40;
  void* params[] = {&out, &a, &b, &c, &dd, &probe_at};
  nembra_cpu_driver_log_enable(1);
  ASSERT_EQ(cuLaunchKernel(echo, 2, 3, 1, 4, 1, 1, 128, nullptr, params, nullptr), CUDA_SUCCESS);
  a = 0;  // changing the argument afterwards changes nothing
  std::uint64_t got[13];
  ASSERT_EQ(cuMemcpyDtoH_v2(got, out, sizeof got), CUDA_SUCCESS);
  std::uint32_t bbits;
  // The bits are compared, not the numbers: -1.5f is 0xbfc00000, the same value the log line
  // shows.
  std::memcpy(&bbits, &b, 4);
  std::uint64_t dbits;
  std::memcpy(&dbits, &dd, 8);
  // The six argument results come first, then the grid, the block and the shared memory size. The
  // first entry is spelled out because a has been set to 0 by now.
  const std::uint64_t want[13] = {0x11223344, bbits, c, dbits, probe_at, 960, 2, 3, 1, 4, 1, 1, 128};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(got[i], want[i]) << i;

  std::string log = nembra_cpu_driver_log_text();
  // The log names a buffer by allocation number and offset instead of its address: out is #1, and
  // probe_at is #2 plus 40.
  std::string launch = "launch arg_echo grid=(2,3,1) block=(4,1,1) shared=128 args=[buf:#1+0, u32:0x11223344, "
                       "f32:0xbfc00000, u64:0x0102030405060708, f64:0x4002000000000000, buf:#2+40]\n";
  // The launch line must come directly before the line of the call it belongs to, and the next
  // check wants that call's result followed at once by the copy.
  EXPECT_NE(log.find(launch + "cuLaunchKernel("), std::string::npos) << log;
  EXPECT_NE(log.find(") -> 0\ncuMemcpyDtoH_v2("), std::string::npos) << log;
}

TEST_F(Driver, InjectedFaultHitsTheKthCallOnly) {
  nembra_cpu_driver_inject("cuMemAlloc_v2", 2, CUDA_ERROR_OUT_OF_MEMORY);
  CUdeviceptr p;
  EXPECT_EQ(cuMemAlloc_v2(&p, 8), CUDA_SUCCESS);
  EXPECT_EQ(cuMemAlloc_v2(&p, 8), CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(cuMemAlloc_v2(&p, 8), CUDA_SUCCESS);
  // The call that was made to fail is counted too, while the live allocations below come to 2
  // because it allocated nothing.
  EXPECT_EQ(nembra_cpu_driver_call_count("cuMemAlloc_v2"), 3u);
  nembra_cpu_driver_counts c;
  nembra_cpu_driver_get_counts(&c);
  EXPECT_EQ(c.allocations, 2u);
}

TEST_F(Driver, PendingInjectionsEachHitTheirOwnCall) {
  // Counted from the moment each is made: 1st and 2nd, then 2nd and 4th of the calls after that.
  const struct {
    std::uint64_t first_k, second_k;
    std::vector<CUresult> want;
  } cases[] = {
      {1, 2, {CUDA_ERROR_OUT_OF_MEMORY, CUDA_ERROR_INVALID_VALUE, CUDA_SUCCESS}},
      {4, 2, {CUDA_SUCCESS, CUDA_ERROR_INVALID_VALUE, CUDA_SUCCESS, CUDA_ERROR_OUT_OF_MEMORY, CUDA_SUCCESS}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_k);
    nembra_cpu_driver_inject("cuStreamSynchronize", c.first_k, CUDA_ERROR_OUT_OF_MEMORY);
    // Both injections are made before the first call, so they count the same calls.
    nembra_cpu_driver_inject("cuStreamSynchronize", c.second_k, CUDA_ERROR_INVALID_VALUE);
    std::vector<CUresult> got;
    for (std::size_t i = 0; i < c.want.size(); ++i) got.push_back(cuStreamSynchronize(nullptr));
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(Driver, LiveCountsFollowCreationAndRelease) {
  CUstream s;
  CUevent e;
  ASSERT_EQ(cuStreamCreate(&s, 0), CUDA_SUCCESS);
  ASSERT_EQ(cuEventCreate(&e, 0), CUDA_SUCCESS);
  CUmodule m = load();
  CUdeviceptr p = alloc(100);
  nembra_cpu_driver_counts c;
  nembra_cpu_driver_get_counts(&c);
  EXPECT_EQ(c.streams, 1u);
  EXPECT_EQ(c.events, 1u);
  EXPECT_EQ(c.modules, 1u);
  EXPECT_EQ(c.allocations, 1u);
  // Counts the 100 bytes asked for, not a size rounded up for alignment.
  EXPECT_EQ(c.allocated_bytes, 100u);
  EXPECT_EQ(cuStreamDestroy_v2(s), CUDA_SUCCESS);
  EXPECT_EQ(cuEventDestroy_v2(e), CUDA_SUCCESS);
  EXPECT_EQ(cuModuleUnload(m), CUDA_SUCCESS);
  EXPECT_EQ(cuMemFreeAsync(p, nullptr), CUDA_SUCCESS);
  nembra_cpu_driver_get_counts(&c);
  // One sum stands for five checks, as every count must be back at zero.
  EXPECT_EQ(c.streams + c.events + c.modules + c.allocations + c.allocated_bytes, 0u);
}

TEST_F(Driver, ModuleFromFileAndFinalizeKernelBudget) {
  std::string path = ::testing::TempDir() + "cpu_driver_module.txt";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // module is loaded from it.
  std::ofstream(path) << module_text("fuel_budget=10\n");
  CUmodule m = nullptr;
  ASSERT_EQ(cuModuleLoad(&m, path.c_str()), CUDA_SUCCESS) << nembra_cpu_driver_last_load_error();
  CUfunction fin = function(m, "finalize_kernel");
  // Three 8-byte cells in a row, in the same order as the fields of Report, so a single 24-byte
  // copy reads them all.
  CUdeviceptr cells = alloc(24);
  CUdeviceptr charged = cells, total = cells + 8, status = cells + 16;
  struct Report {
    std::uint64_t charged, total, status;
  } reports[2];
  for (Report& report : reports) {
    // The six units are handed over again for each run because the kernel leaves the charged cell
    // at 0. The total is not reset here, so the second run adds to the first.
    std::uint64_t six = 6, zero = 0;
    cuMemcpyHtoD_v2(charged, &six, 8);
    cuMemcpyHtoD_v2(status, &zero, 8);
    void* params[] = {&charged, &total, &status};
    ASSERT_EQ(cuLaunchKernel(fin, 1, 1, 1, 1, 1, 1, 0, nullptr, params, nullptr), CUDA_SUCCESS);
    cuMemcpyDtoH_v2(&report, cells, 24);
  }
  // One unit per run plus the six handed over: 7 of 10, then 14 of 10.
  EXPECT_EQ(reports[0].charged, 0u);
  EXPECT_EQ(reports[0].total, 7u);
  EXPECT_EQ(reports[0].status, 0u);
  EXPECT_EQ(reports[1].total, 14u);
  // The status changes once the total passes the budget: 7 of 10 leaves it at 0, 14 sets it to 1.
  EXPECT_EQ(reports[1].status, 1u);
}

}  // namespace

namespace {

TEST_F(Driver, CapturedWorkRunsOnlyWhenTheGraphIsLaunched) {
  CUfunction fill = function(load(), "fill");
  CUstream s;
  ASSERT_EQ(cuStreamCreate(&s, CU_STREAM_NON_BLOCKING), CUDA_SUCCESS);
  CUdeviceptr d = alloc(64);
  // Done before the capture starts, so this fill runs right away and supplies the zeros expected
  // in words 8 to 11.
  ASSERT_EQ(cuMemsetD8Async(d, 0, 64, s), CUDA_SUCCESS);
  std::uint32_t host_in[4] = {1, 2, 3, 4}, host_out[16] = {};

  ASSERT_EQ(cuStreamBeginCapture_v2(s, CU_STREAM_CAPTURE_MODE_GLOBAL), CUDA_SUCCESS);
  CUstreamCaptureStatus status;
  ASSERT_EQ(cuStreamIsCapturing(s, &status), CUDA_SUCCESS);
  EXPECT_EQ(status, CU_STREAM_CAPTURE_STATUS_ACTIVE);
  std::uint32_t value = 9;
  std::uint64_t n = 8;
  void* params[] = {&d, &value, &n};
  ASSERT_EQ(cuLaunchKernel(fill, 1, 1, 1, 8, 1, 1, 0, s, params, nullptr), CUDA_SUCCESS);
  value = 5;  // parameters were read at capture
  // Byte 48 is word 12, so the four host words land in words 12 to 15.
  ASSERT_EQ(cuMemcpyHtoDAsync_v2(d + 48, host_in, 16, s), CUDA_SUCCESS);
  ASSERT_EQ(cuMemcpyDtoHAsync_v2(host_out, d, 64, s), CUDA_SUCCESS);
  CUgraph g = nullptr;
  ASSERT_EQ(cuStreamEndCapture(s, &g), CUDA_SUCCESS);
  EXPECT_EQ(host_out[0], 0u);  // nothing ran yet
  size_t nodes = 0;
  // With a null array the call only reports how many nodes there are: the launch and the two
  // copies.
  ASSERT_EQ(cuGraphGetNodes(g, nullptr, &nodes), CUDA_SUCCESS);
  EXPECT_EQ(nodes, 3u);

  CUgraphExec exec = nullptr;
  ASSERT_EQ(cuGraphInstantiateWithFlags(&exec, g, 0), CUDA_SUCCESS);
  host_in[0] = 100;  // a host source is read when the graph runs
  ASSERT_EQ(cuGraphLaunch(exec, s), CUDA_SUCCESS);
  // Words 0 to 7 hold 9, the value at capture, and not the later 5. Word 12 holds 100, because the
  // host source was changed before the graph ran.
  std::uint32_t want[16] = {9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 0, 100, 2, 3, 4};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(host_out[i], want[i]) << i;
  EXPECT_EQ(cuGraphExecDestroy(exec), CUDA_SUCCESS);
  EXPECT_EQ(cuGraphExecDestroy(exec), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(cuGraphDestroy(g), CUDA_SUCCESS);
}

TEST_F(Driver, CaptureRulesAndInvalidation) {
  CUstream s;
  ASSERT_EQ(cuStreamCreate(&s, 0), CUDA_SUCCESS);
  // A null stream means the default stream, which cannot be captured.
  EXPECT_EQ(cuStreamBeginCapture_v2(nullptr, CU_STREAM_CAPTURE_MODE_GLOBAL), CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED);
  // Not null to begin with, so the null checked at the end must have been written by the failed
  // cuStreamEndCapture.
  CUgraph g = reinterpret_cast<CUgraph>(1);
  EXPECT_EQ(cuStreamEndCapture(s, &g), CUDA_ERROR_ILLEGAL_STATE);
  ASSERT_EQ(cuStreamBeginCapture_v2(s, CU_STREAM_CAPTURE_MODE_RELAXED), CUDA_SUCCESS);
  EXPECT_EQ(cuStreamBeginCapture_v2(s, CU_STREAM_CAPTURE_MODE_RELAXED), CUDA_ERROR_ILLEGAL_STATE);
  // Synchronising a capturing stream cannot be captured and spoils the capture.
  EXPECT_EQ(cuStreamSynchronize(s), CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED);
  CUstreamCaptureStatus status;
  cuStreamIsCapturing(s, &status);
  EXPECT_EQ(status, CU_STREAM_CAPTURE_STATUS_INVALIDATED);
  // Ending a spoiled capture reports the error and gives no graph, but it does end the capture:
  // the status goes back to none and the stream can be synchronised again.
  EXPECT_EQ(cuStreamEndCapture(s, &g), CUDA_ERROR_STREAM_CAPTURE_INVALIDATED);
  EXPECT_EQ(g, nullptr);
  cuStreamIsCapturing(s, &status);
  EXPECT_EQ(status, CU_STREAM_CAPTURE_STATUS_NONE);
  EXPECT_EQ(cuStreamSynchronize(s), CUDA_SUCCESS);
}

TEST_F(Driver, ExternalMemoryMapsTheDescriptorsBytes) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // The duplicate keeps the temporary file alive after fclose closes the original descriptor and
  // the file loses its name.
  int fd = dup(fileno(f));
  std::fclose(f);
  ASSERT_EQ(ftruncate(fd, 8192), 0);
  // The text sits at the start of the second 4096 bytes, so it is found at d only if the mapping
  // respects the offset.
  ASSERT_EQ(pwrite(fd, "abcdefgh", 8, 4096), 8);
  CUDA_EXTERNAL_MEMORY_HANDLE_DESC desc{};
  desc.type = CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD;
  desc.handle.fd = fd;
  desc.size = 8192;
  CUexternalMemory ext = nullptr;
  desc.size = 8192 + 4096;  // more than the descriptor's file holds: refused, not mapped
  EXPECT_EQ(cuImportExternalMemory(&ext, &desc), CUDA_ERROR_INVALID_VALUE);
  desc.size = 8192;
  ASSERT_EQ(cuImportExternalMemory(&ext, &desc), CUDA_SUCCESS);
  CUDA_EXTERNAL_MEMORY_BUFFER_DESC buf{};
  buf.offset = 4096;
  buf.size = 4096;
  CUdeviceptr d = 0;
  ASSERT_EQ(cuExternalMemoryGetMappedBuffer(&d, ext, &buf), CUDA_SUCCESS);
  // One byte more than is copied, left at zero to end the string.
  char got[9] = {};
  ASSERT_EQ(cuMemcpyDtoH_v2(got, d, 8), CUDA_SUCCESS);
  EXPECT_STREQ(got, "abcdefgh");
  EXPECT_EQ(cuMemcpyDtoH_v2(got, d + 4090, 8), CUDA_ERROR_INVALID_VALUE);  // past the mapped range
  // 4096 + 4097 is 8193, one byte more than the imported size.
  buf.size = 4097;
  CUdeviceptr too_long = 0;
  EXPECT_EQ(cuExternalMemoryGetMappedBuffer(&too_long, ext, &buf), CUDA_ERROR_INVALID_VALUE);
  // The mapped buffer is freed as an ordinary allocation, before the external memory it came from
  // is destroyed. The counts at the end show that neither remains.
  EXPECT_EQ(cuMemFree_v2(d), CUDA_SUCCESS);
  EXPECT_EQ(cuDestroyExternalMemory(ext), CUDA_SUCCESS);
  EXPECT_EQ(cuDestroyExternalMemory(ext), CUDA_ERROR_INVALID_HANDLE);
  nembra_cpu_driver_counts c;
  nembra_cpu_driver_get_counts(&c);
  EXPECT_EQ(c.external_memories + c.allocations, 0u);
}

}  // namespace
